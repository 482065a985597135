// The click dispatcher and the UI side of playback, headless: a real temporary
// data folder, fake ports, a scripted sound server, and the threads the clicks
// would start run by the test when it chooses.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "app/app.h"
#include "app/clicks.h"
#include "app/fakes.h"
#include "app/playback.h"
#include "caf/caf.h"
#include "caf/peaks.h"
#include "capture/fake_audio_host.h"
#include "capture/take_shared.h"
#include "draw/frame_view.h"
#include "json/json.h"
#include "log/log.h"
#include "model/settings.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "support/temp_env.h"
#include "usage/usage.h"

namespace zib {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr double kRate = 48000;
constexpr double kClip_s = 2.0;

UiElement of(UiKind kind, std::size_t index = 0) {
  return UiElement::indexed(kind, index);
}

struct Clicks : ::testing::Test {
  test::TempEnv env;
  test::FakePorts fakes;
  test::FakeLoop loop;
  testing::FakeAudioHost host;  // outlives the players of `app`
  AppState app = new_app(loop.proxy(), fakes.ports());

  void SetUp() override {
    host.sink = testing::fake_device("speakers", "Speakers", 2, kRate);
    app.playback.audio_host = &host;
  }

  // A two-second clip with its master and peaks files, trimmed to 0.25..0.75
  // (0.5 s to 1.5 s), appended to the library.
  Recording& add_clip(std::string title) {
    Recording r;
    r.id = fmt::format("C11C0000-0000-4000-8000-{:012}", app.library.records.size() + 1);
    r.title = std::move(title);
    r.created_at = "2026-12-01T10:00:00Z";
    r.duration = kClip_s;
    r.in_f = 0.25;
    r.out_f = 0.75;
    r.master_file = r.id + ".caf";
    r.peaks_file = r.id + ".peaks";
    std::vector<float> samples(std::size_t(kClip_s * kRate) * 2, 0.25f);
    auto writer = create_caf_writer(recordings_dir() / r.master_file, kRate);
    EXPECT_TRUE(writer.has_value());
    EXPECT_TRUE(write_caf_frames(*writer, samples).has_value());
    EXPECT_TRUE(finish_caf_writer(std::move(*writer)).has_value());
    EXPECT_TRUE(write_peaks_file(peaks_dir() / *r.peaks_file, compute_peaks(samples, kRate)));
    app.library.records.push_back(std::move(r));
    if (!app.selected) app.selected = 0;
    return app.library.records.back();
  }
  void open_window() {
    app.settings.completed_first_run = true;
    show_main_window(app, loop);
    ASSERT_TRUE(app.main_window);
  }
  void click(UiElement e) { activate_element(app, loop, std::move(e)); }
  void advance(std::chrono::nanoseconds d) { fakes.clock->advance(d); }
  platform::Instant now() { return fakes.clock->now(); }
  // Runs the threads started so far (loaders, chord timers), then the events
  // they posted, in order.
  void run_threads() {
    auto bodies = std::move(fakes.spawner->bodies);
    fakes.spawner->bodies.clear();
    for (auto& body : bodies) body();
    while (auto e = loop.queue().pop())
      if (auto* event = dynamic_cast<AppEvent*>(e.get()))
        handle_app_event(app, loop, std::move(*event));
  }
  // A player as if loaded, with no output stream behind it.
  void install_player(double position_s) {
    auto player = std::make_unique<Player>();
    player->rate = kRate;
    player->device_name = "speakers";
    player->cells->position = std::uint64_t(position_s * kRate);
    app.playback.player = std::move(player);
  }
  // Where the current player started, in seconds.
  double player_start_s() {
    EXPECT_TRUE(app.playback.player);
    if (!app.playback.player) return -1;
    return double(app.playback.player->cells->loop_start.load()) / app.playback.player->rate;
  }
  std::size_t threads_started() { return fakes.spawner->names.size(); }
};

TEST_F(Clicks, ASecondClickOnTheSameRowWithin450msStartsRenaming) {
  add_clip("Clip 1");
  add_clip("Clip 2");
  struct Case {
    std::size_t first, second;
    std::chrono::milliseconds gap;
    bool renames;
  };
  for (const Case c :
       {Case{1, 1, 449ms, true}, Case{1, 1, 450ms, false}, Case{0, 1, 10ms, false}}) {
    SCOPED_TRACE(fmt::format("rows {} and {}, {} ms", c.first, c.second, c.gap.count()));
    app.panes.rename_index.reset();
    app.playback.last_row_click.reset();
    advance(1s);
    click(of(UiKind::Row, c.first));
    EXPECT_FALSE(app.panes.rename_index);
    advance(c.gap);
    click(of(UiKind::Row, c.second));
    EXPECT_EQ(app.selected, c.second);
    ASSERT_EQ(app.panes.rename_index.has_value(), c.renames);
    if (c.renames) {
      EXPECT_EQ(*app.panes.rename_index, c.second);
      EXPECT_EQ(app.panes.rename_field.text, "Clip 2");
      EXPECT_EQ(app.panes.rename_field.cursor, 6u);
      EXPECT_EQ(app.panes.rename_field.anchor, 0u);
    }
  }
  // A row of an earlier frame that no longer exists selects nothing.
  click(of(UiKind::Row, 7));
  EXPECT_EQ(app.selected, 1u);
}

TEST_F(Clicks, SelectingAnotherRowStopsPlaybackAndScrollsItIntoView) {
  for (int i = 0; i < 20; ++i) add_clip(fmt::format("Clip {}", i + 1));
  open_window();
  install_player(0.7);
  app.playback.paused_at = 0.2;
  app.panes.zoom_range = {{0.1, 0.4}};
  click(of(UiKind::Row, 15));
  EXPECT_FALSE(app.playback.player);
  EXPECT_FALSE(app.playback.paused_at);
  EXPECT_FALSE(app.panes.zoom_range);
  // 568 px of the 760-px window show rows: row 15 ends at 768 px.
  EXPECT_EQ(app.list_scroll, 768 - 568);
  click(of(UiKind::Row, 2));
  EXPECT_EQ(app.list_scroll, 96);
}

TEST_F(Clicks, PlayPausesResumesAndTwoQuickPressesRestartAtTheTrimStart) {
  add_clip("Clip 1");
  click(of(UiKind::Play));
  ASSERT_EQ(threads_started(), 1u);
  EXPECT_TRUE(app.playback.pending_load);
  run_threads();
  EXPECT_FALSE(app.playback.pending_load);
  EXPECT_DOUBLE_EQ(player_start_s(), 0.5);
  EXPECT_EQ(app.playback.player->device_name, "speakers");

  // A press a second later pauses where it is.
  app.playback.player->cells->position = std::uint64_t(1.0 * kRate);
  advance(1s);
  click(of(UiKind::Play));
  EXPECT_FALSE(app.playback.player);
  EXPECT_EQ(app.playback.paused_at, 1.0);
  EXPECT_EQ(threads_started(), 1u);

  // The next press resumes from there.
  advance(1s);
  click(of(UiKind::Play));
  run_threads();
  EXPECT_DOUBLE_EQ(player_start_s(), 1.0);
  EXPECT_FALSE(app.playback.paused_at);

  // Pressed again within 0.3 s while playing: from the trim start.
  advance(299ms);
  click(of(UiKind::Play));
  run_threads();
  EXPECT_DOUBLE_EQ(player_start_s(), 0.5);
  // At 0.3 s it is a pause again.
  advance(300ms);
  click(of(UiKind::Play));
  EXPECT_FALSE(app.playback.player);
  EXPECT_TRUE(app.playback.paused_at);
}

TEST_F(Clicks, APressWhileTheStartIsLoadingCancelsIt) {
  add_clip("Clip 1");
  click(of(UiKind::Play));
  advance(1s);
  click(of(UiKind::Play));
  EXPECT_FALSE(app.playback.pending_load);
  EXPECT_EQ(threads_started(), 1u);
  // The cancelled load still arrives; its player is dropped, not kept.
  run_threads();
  EXPECT_FALSE(app.playback.player);
  EXPECT_EQ(host.opened, 1);
  EXPECT_EQ(host.dropped, 1);
}

TEST_F(Clicks, OnlyTheNewestOfTwoQuickRequestsPlays) {
  Recording& clip = add_clip("Clip 1");
  play_clip_range(app, clip, 0.1, 0.5);
  play_clip_range(app, clip, 0.3, 0.5);
  run_threads();
  EXPECT_DOUBLE_EQ(player_start_s(), 0.3);
  EXPECT_EQ(host.opened, 2);
  EXPECT_EQ(host.dropped, 1);
  // The opened audio is kept for the next start of the same clip.
  ASSERT_TRUE(app.playback.player_cache);
  EXPECT_EQ(app.playback.player_cache->clip_id, clip.id);
}

TEST_F(Clicks, ASeekWithinTenMillisecondsOfTheTrimEndPlaysFromTheTrimStart) {
  add_clip("Clip 1");
  open_window();
  const PaneLayout layout = pane_layout(1200, 760, false);
  const double x0 = layout.pane_left + 40;
  const double width = 5.0 * double(timeline_columns(layout));
  const auto pointer_at = [&](double p) { app.pointer_x = x0 - 2.5 + p * width; };

  // Stopped: the click only sets where the next Play starts.
  pointer_at(0.5);
  click(of(UiKind::Waveform));
  EXPECT_DOUBLE_EQ(*app.playback.paused_at, 1.0);
  EXPECT_EQ(threads_started(), 0u);
  click(of(UiKind::Play));
  run_threads();
  EXPECT_DOUBLE_EQ(player_start_s(), 1.0);

  // Playing: past the trim end the seek clamps to it and restarts at once from the trim start.
  advance(1s);
  pointer_at(0.9);
  click(of(UiKind::WaveChord));
  EXPECT_FALSE(app.playback.player);
  run_threads();
  EXPECT_DOUBLE_EQ(player_start_s(), 0.5);

  // Stopped, just inside the last 10 ms: the next Play starts at the trim start too.
  app.playback.player.reset();
  pointer_at(0.75 - 0.004 / kClip_s);
  click(of(UiKind::Waveform));
  EXPECT_NEAR(*app.playback.paused_at, 1.5 - 0.004, 1e-3);
  advance(1s);
  click(of(UiKind::Play));
  run_threads();
  EXPECT_DOUBLE_EQ(player_start_s(), 0.5);
}

TEST_F(Clicks, ResumingAPausedChordSpanKeepsItsPlaceBeforeTheTrimStart) {
  add_clip("Clip 1");
  install_player(0.2);
  app.playback.playing_chord = 0;
  click(of(UiKind::Play));
  EXPECT_EQ(app.playback.paused_at, 0.2);
  advance(1s);
  click(of(UiKind::Play));
  run_threads();
  EXPECT_DOUBLE_EQ(player_start_s(), 0.2);
  EXPECT_FALSE(app.playback.playing_chord);
}

TEST_F(Clicks, DeletingTheLastRowMovesItsFilesToDeletedAndSelectsTheNewLastRow) {
  add_clip("Clip 1");
  add_clip("Clip 2");
  const Recording third = add_clip("Clip 3");
  app.selected = 2;
  install_player(0.6);
  click(of(UiKind::Delete));

  EXPECT_FALSE(app.playback.player);
  ASSERT_EQ(app.library.records.size(), 2u);
  EXPECT_EQ(app.selected, 1u);
  EXPECT_TRUE(fs::exists(deleted_dir() / third.master_file));
  EXPECT_TRUE(fs::exists(deleted_dir() / *third.peaks_file));
  EXPECT_FALSE(fs::exists(recordings_dir() / third.master_file));
  EXPECT_FALSE(fs::exists(peaks_dir() / *third.peaks_file));
  ASSERT_TRUE(app.toast_card);
  EXPECT_EQ(app.toast_card->text, "Moved to Recycle Bin\nClip 3");
  EXPECT_EQ(app.toast_card->until - now(), 5s);

  // The library is saved half a second later without the clip.
  advance(500ms);
  idle_tick(app);
  auto saved = parse_library_text(platform::read_file(app.library.path).value_or(""));
  ASSERT_TRUE(saved.has_value());
  ASSERT_EQ(saved->size(), 2u);
  EXPECT_EQ((*saved)[1].title, "Clip 2");
}

TEST_F(Clicks, DeletingTheOnlyClipLeavesNoSelectionAndNothingDeletesDuringATake) {
  add_clip("Clip 1");
  app.take.phase = TakePhase::delivering_audio;
  click(of(UiKind::Delete));
  EXPECT_EQ(app.library.records.size(), 1u);
  app.take.phase = TakePhase::idle;
  click(of(UiKind::Delete));
  EXPECT_TRUE(app.library.records.empty());
  EXPECT_FALSE(app.selected);
  click(of(UiKind::Delete));  // nothing left: nothing happens
  EXPECT_TRUE(app.library.records.empty());
}

struct ChordClicks : Clicks {
  void SetUp() override {
    Clicks::SetUp();
    Recording& clip = add_clip("Clip 1");
    clip.in_f = 0;
    clip.out_f = 1;
    auto chords = json::parse(R"([{"name": "Am", "start": 0.0, "end": 0.5},
        {"name": "F", "start": 0.5, "end": 1.0}, {"name": "C", "start": 1.0, "end": 2.0}])");
    ASSERT_TRUE(chords.has_value());
    set_clip_extra(clip, "chords", std::move(*chords));
    ASSERT_EQ(clip_chords(clip).size(), 3u);
  }
  const Recording& clip() { return app.library.records[0]; }
};

TEST_F(ChordClicks, TwoClicksWithin250msTrimTheClipToTheFirstClicksChord) {
  click(of(UiKind::Chord, 1));
  advance(249'999'999ns);
  click(of(UiKind::Chord, 2));
  EXPECT_DOUBLE_EQ(clip().in_f, 0.25);
  EXPECT_DOUBLE_EQ(clip().out_f, 0.5);
  EXPECT_FALSE(app.playback.pending_chord_click);
  EXPECT_TRUE(app.library_save.library_save_deadline);
  // The first click's timer finds its click taken and plays nothing.
  run_threads();
  EXPECT_FALSE(app.playback.pending_load);

  // Already trimmed to that chord: nothing changes and nothing is saved.
  app.library_save.library_save_deadline.reset();
  click(of(UiKind::Chord, 1));
  advance(100ms);
  click(of(UiKind::Chord, 0));
  EXPECT_DOUBLE_EQ(clip().in_f, 0.25);
  EXPECT_FALSE(app.library_save.library_save_deadline);
}

TEST_F(ChordClicks, ASingleClickPlaysTheChordAfterItsTimerAndAnotherOnTheSameChordStopsIt) {
  click(of(UiKind::Chord, 1));
  advance(250ms);
  click(of(UiKind::Chord, 2));  // 250 ms later: a click of its own
  EXPECT_DOUBLE_EQ(clip().in_f, 0.0);
  ASSERT_TRUE(app.playback.pending_chord_click);
  EXPECT_EQ(app.playback.pending_chord_click->chord, 2u);
  // Both timers fire; only the newest click's token still counts, and its
  // chord's span starts loading.
  run_threads();
  EXPECT_EQ(app.playback.playing_chord, 2u);
  EXPECT_TRUE(app.playback.pending_load);
  run_threads();
  EXPECT_DOUBLE_EQ(player_start_s(), 1.0);
  EXPECT_EQ(app.playback.player->cells->loop_end.load(), std::uint64_t(2.0 * kRate));
  EXPECT_FALSE(app.playback.player->cells->looping.load());

  advance(1s);
  click(of(UiKind::Chord, 2));
  run_threads();
  EXPECT_FALSE(app.playback.player);
  EXPECT_FALSE(app.playback.playing_chord);
  // During a take chord clicks do nothing.
  app.take.phase = TakePhase::delivering_audio;
  click(of(UiKind::Chord, 0));
  EXPECT_FALSE(app.playback.pending_chord_click);
}

TEST_F(Clicks, TurningUsageSharingOffEmptiesTheQueueAndSavesIt) {
  queue_usage_event(app.usage, "app_opened", {{"first", json::Value(false)}});
  ASSERT_FALSE(app.usage.queue.empty());
  app.usage.tries = 3;
  click(of(UiKind::SettingUsage));
  EXPECT_FALSE(app.usage.share);
  EXPECT_TRUE(app.usage.queue.empty());
  EXPECT_EQ(app.usage.tries, 0);
  const auto stored = parse_usage_state(platform::read_file(app.usage.path).value_or(""));
  ASSERT_TRUE(stored.has_value());
  EXPECT_FALSE(stored->share);
  EXPECT_TRUE(stored->queue.empty());
  EXPECT_FALSE(load_settings(app.data_dir).share_usage);

  // Back on: sharing only, the queue stays empty.
  click(of(UiKind::SettingUsage));
  EXPECT_TRUE(app.usage.share);
  EXPECT_TRUE(app.usage.queue.empty());
  EXPECT_TRUE(parse_usage_state(platform::read_file(app.usage.path).value_or(""))->share);
}

TEST_F(Clicks, SettingsRowsFlipTheirSettingsAndSaveThem) {
  struct Quality {
    const char* before;
    const char* after;
  };
  for (const Quality q : {Quality{"studio", "standard"}, Quality{"standard", "studio"},
                          Quality{"lossless", "studio"}}) {
    app.settings.export_quality = q.before;
    click(of(UiKind::SettingQuality));
    EXPECT_EQ(app.settings.export_quality, q.after);
    EXPECT_EQ(load_settings(app.data_dir).export_quality, q.after);
  }
  // Any other settings row ends the wait for a shortcut.
  app.surfaces.settings_open = true;
  click(of(UiKind::SettingShortcut));
  EXPECT_TRUE(app.surfaces.shortcut_capture);
  click(of(UiKind::SettingsClose));
  EXPECT_FALSE(app.surfaces.shortcut_capture);
  EXPECT_FALSE(app.surfaces.settings_open);

  for (std::size_t i : {1u, 3u, 2u, 0u}) {
    click(of(UiKind::Format, i));
    EXPECT_EQ(load_settings(app.data_dir).export_format,
              (std::array{"wav", "mp3", "aiff", "m4a"})[i]);
  }

  // Normalising sets the playing clip's gain at once.
  add_clip("Quiet").master_peak = 0.5;
  install_player(0.6);
  click(of(UiKind::SettingNormalize));
  EXPECT_TRUE(app.normalize_volume_flag);
  EXPECT_NEAR(app.playback.player->cells->gain.load(), 0.8912509381337456 / 0.5, 1e-6);
  click(of(UiKind::SettingNormalize));
  EXPECT_EQ(app.playback.player->cells->gain.load(), 1.0f);
  EXPECT_FALSE(load_settings(app.data_dir).normalize_volume);
}

TEST_F(Clicks, AutoTrimFollowsTheSilenceMarksAndMenusExcludeEachOther) {
  Recording& clip = add_clip("Clip 1");
  clip.silence_start = 0.1;
  clip.silence_end = 0.2;
  app.settings.auto_trim = false;
  click(of(UiKind::AutoTrim));
  EXPECT_TRUE(app.settings.auto_trim);
  EXPECT_DOUBLE_EQ(clip.in_f, 0.1);
  EXPECT_DOUBLE_EQ(clip.out_f, 0.8);
  click(of(UiKind::AutoTrim));
  EXPECT_DOUBLE_EQ(clip.in_f, 0.0);
  EXPECT_DOUBLE_EQ(clip.out_f, 1.0);
  EXPECT_FALSE(load_settings(app.data_dir).auto_trim);

  click(of(UiKind::Export));
  EXPECT_TRUE(app.surfaces.export_menu_open);
  click(of(UiKind::Share));
  EXPECT_TRUE(app.surfaces.share_menu_open);
  EXPECT_FALSE(app.surfaces.export_menu_open);
  app.surfaces.source_picker_open = true;
  app.surfaces.clip_menu = {{10, 10}};
  app.surfaces.row_menu = 5;
  click(of(UiKind::Scrim));
  EXPECT_FALSE(app.surfaces.share_menu_open || app.surfaces.source_picker_open);
  EXPECT_FALSE(app.surfaces.clip_menu);
  EXPECT_TRUE(app.surfaces.row_menu);  // the row menu has an outside of its own
  click(of(UiKind::RowMenuOutside));
  EXPECT_FALSE(app.surfaces.row_menu);
}

TEST_F(Clicks, APressAndReleaseOverTheSameRegionActivateIt) {
  add_clip("Clip 1");
  add_clip("Clip 2");
  add_clip("Clip 3");
  open_window();
  app.last_hit_regions = {{0, 0, 100, 50, of(UiKind::Row, 1)},
                          {0, 50, 100, 100, of(UiKind::Row, 2)}};
  const auto button = [&](platform::WindowEvent::Kind kind, double x, double y, int which = 1) {
    platform::WindowEvent e;
    e.kind = kind;
    e.window = app.main_window->id();
    e.button = which;
    e.x = x;
    e.y = y;
    route_window_event(app, loop, e);
  };
  using Kind = platform::WindowEvent::Kind;
  button(Kind::button_pressed, 10, 10);
  EXPECT_EQ(app.pressed, of(UiKind::Row, 1));
  button(Kind::button_released, 20, 30);
  EXPECT_EQ(app.selected, 1u);
  EXPECT_FALSE(app.pressed);
  // Released over another element: no click.
  button(Kind::button_pressed, 10, 10);
  button(Kind::button_released, 10, 60);
  EXPECT_EQ(app.selected, 1u);
  // The middle button clicks nothing.
  button(Kind::button_pressed, 10, 60, 2);
  button(Kind::button_released, 10, 60, 2);
  EXPECT_EQ(app.selected, 1u);
}

TEST_F(Clicks, AChangedOutputReopensPlaybackWhereItWasWithItsLoopRange) {
  Recording& clip = add_clip("Clip 1");
  play_clip_range(app, clip, 0.5, 1.5);
  run_threads();
  app.playback.player->cells->position = std::uint64_t(1.2 * kRate);
  idle_tick(app);  // the first check waits half a second
  advance(500ms);
  idle_tick(app);
  EXPECT_TRUE(app.playback.player);  // the same output: nothing to do

  host.sink = testing::fake_device("headphones", "Headphones", 2, kRate);
  app.playback.player->cells->position = std::uint64_t(1.25 * kRate);
  advance(500ms);
  idle_tick(app);
  EXPECT_FALSE(app.playback.player);
  EXPECT_TRUE(app.playback.pending_load);
  EXPECT_NE(read_log_tail().find("[player] the output changed (\"Speakers\" → \"Headphones\"): "
                                 "on from 1.25 s"),
            std::string::npos);
  run_threads();
  ASSERT_TRUE(app.playback.player);
  EXPECT_EQ(app.playback.player->device_name, "headphones");
  EXPECT_EQ(app.playback.player->cells->position.load(), std::uint64_t(1.25 * kRate));
  EXPECT_EQ(app.playback.player->cells->loop_start.load(), std::uint64_t(0.5 * kRate));
  EXPECT_EQ(app.playback.player->cells->loop_end.load(), std::uint64_t(1.5 * kRate));
}

TEST_F(Clicks, AStalledPlayerIsReopenedAndAnEndedOneDropped) {
  Recording& clip = add_clip("Clip 1");
  play_clip_range(app, clip, 0.5, 1.5);
  run_threads();
  idle_tick(app);
  // The position stands still at three checks: the third one reopens.
  for (int check = 1; check <= 3; ++check) {
    advance(500ms);
    idle_tick(app);
    EXPECT_EQ(app.playback.player == nullptr, check == 3) << check;
  }
  run_threads();
  ASSERT_TRUE(app.playback.player);

  app.playback.paused_at = 0.9;
  app.playback.player->cells->ended = true;
  idle_tick(app);
  EXPECT_FALSE(app.playback.player);
  EXPECT_FALSE(app.playback.paused_at);
}

TEST_F(Clicks, AFailedLoadIsLoggedAndLeavesNoPlayer) {
  add_clip("Clip 1");
  host.sink.reset();
  click(of(UiKind::Play));
  run_threads();
  EXPECT_FALSE(app.playback.player);
  EXPECT_FALSE(app.playback.pending_load);
  EXPECT_NE(read_log_tail().find("[player] couldn't play: no output device"), std::string::npos);
}

TEST_F(Clicks, AChordRowCellPlaysItsChordInTheTrimAndAGapCellNothing) {
  // Forty chords of 50 ms, Am and F in turn: too narrow for names, so the lane
  // shows its loop as a row of two cells.
  Recording& clip = add_clip("Clip 1");
  json::Array chords;
  for (int i = 0; i < 40; ++i) {
    json::Object chord;
    chord.emplace("name", json::Value(i % 2 ? "F" : "Am"));
    chord.emplace("start", json::Value(0.05 * i));
    chord.emplace("end", json::Value(0.05 * (i + 1)));
    chords.push_back(json::Value(std::move(chord)));
  }
  set_clip_extra(clip, "chords", json::Value(std::move(chords)));
  open_window();
  click(of(UiKind::ChordRow, 5));
  EXPECT_FALSE(app.playback.pending_chord_click);
  // The trim starts at 0.5 s: the first F inside it is chord 11.
  click(of(UiKind::ChordRow, 1));
  ASSERT_TRUE(app.playback.pending_chord_click);
  EXPECT_EQ(app.playback.pending_chord_click->chord, 11u);
}

TEST_F(Clicks, PlayDuringATakePausesAndResumesIt) {
  add_clip("Clip 1");
  app.take.phase = TakePhase::delivering_audio;
  app.take.shared = std::make_shared<TakeShared>();
  click(of(UiKind::Play));
  EXPECT_TRUE(app.take.shared->paused);
  EXPECT_TRUE(app.take.paused_at);
  advance(2s);
  click(of(UiKind::Play));
  EXPECT_FALSE(app.take.shared->paused);
  EXPECT_FALSE(app.take.paused_at);
  EXPECT_DOUBLE_EQ(app.take.paused_total_s, 2.0);
  EXPECT_EQ(threads_started(), 0u);  // nothing of the clip plays
}

TEST_F(Clicks, QuitStopsPlayback) {
  add_clip("Clip 1");
  install_player(0.7);
  quit_app(app, loop);
  EXPECT_FALSE(app.playback.player);
}

}  // namespace
}  // namespace zib
