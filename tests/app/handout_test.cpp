// Hand-outs end to end on the UI thread, headless: real renders of a real
// master into real temporary folders, a fake shell in place of the desktop.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <thread>

#include "app/app.h"
#include "app/clicks.h"
#include "app/fake_shell.h"
#include "app/fakes.h"
#include "app/shell_app_fixture.h"
#include "app/handout.h"
#include "app/notices.h"
#include "caf/caf.h"
#include "log/log.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "support/temp_env.h"
#include "support/tone_master.h"

namespace zib {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each id names its clip's master file and the folder its renders go under, so the checks below
// can tell from a path which clip it belongs to.
const std::string kFirst = "11111111-1111-4111-8111-111111111111";
const std::string kSecond = "22222222-2222-4222-8222-222222222222";

using test::write_master;

// Writes the master as well as the record, since the renders read real audio; the recordings
// folder must already exist. The tempo and key are what put "F#min 120 bpm" into the file names
// expected below.
Recording fixture_clip(const std::string& id, std::string title, double seconds) {
  Recording r;
  r.id = id;
  r.title = std::move(title);
  r.created_at = "2024-01-01T00:00:00Z";
  r.duration = seconds;
  r.master_file = id + ".caf";
  r.bpm = 120;
  r.key = "F♯ minor";
  write_master(recordings_dir() / r.master_file, seconds);
  return r;
}

// A file that can't be read gives a marker text, so a comparison with the expected content fails
// with a readable message.
std::string read_all(const fs::path& p) {
  return platform::read_file(p).value_or("<missing>");
}

// A hand-out runs in two halves here. `hand_out_clip` leaves a render with the fake spawner, and
// nothing reaches the shell until that body has run and its posted event has been handled. Keeping
// the halves apart lets a test change the application in between.
struct HandOut : test::ShellAppTest {
  std::size_t renders_run = 0;

  void SetUp() override {
    // The folder comes first because `fixture_clip` writes a master into it.
    fs::create_directories(recordings_dir());
    app.library.records.push_back(fixture_clip(kFirst, "Clip 1", 1.0));
    app.library.records.push_back(fixture_clip(kSecond, "Clip 2", 0.5));
    app.selected = 0;
  }

  // Runs the render threads started so far, on this thread, in order.
  void run_renders() {
    // `renders_run` persists between calls, so no body runs twice. The size is read on each pass,
    // which includes bodies added while the loop runs. Bodies of other names are passed over for
    // good.
    for (; renders_run < fakes.spawner->bodies.size(); ++renders_run) {
      if (fakes.spawner->names[renders_run] == "export") fakes.spawner->bodies[renders_run]();
    }
  }
  void deliver_posted() {
    // The queue hands out untyped events, and the cast relies on everything posted to it being an
    // `AppEvent`. Looping until it is empty also handles events that a handler posts on the way.
    while (auto e = loop.queue().pop())
      handle_app_event(app, loop, std::move(*static_cast<AppEvent*>(e.get())));
  }
  void finish_renders() {
    // The order matters: a render posts its result when its body runs, so emptying the queue first
    // would leave that result waiting.
    run_renders();
    deliver_posted();
  }
  // Counts every render asked for, including those not yet run and those cancelled.
  std::size_t exports_started() const {
    return std::count(fakes.spawner->names.begin(), fakes.spawner->names.end(), "export");
  }
  // The events queued after the opening one, as "name how format" texts.
  std::vector<std::string> usage_events() const {
    std::vector<std::string> out;
    for (const json::Value& e : app.usage.queue) {
      // The name must be present in each event, while the other two keys are optional: a copy
      // reads "clip_exported copy wav", a drag "clip_dragged wav" and a MIDI save just
      // "midi_exported".
      std::string line = e.find("e")->as_string();
      if (line == "app_opened") continue;
      for (const char* key : {"how", "format"}) {
        if (const json::Value* v = e.find(key)) line += " " + v->as_string();
      }
      out.push_back(line);
    }
    return out;
  }
};

TEST_F(HandOut, ACopyIsRenderedHandedOutAndTheSecondIsServedFromTheCache) {
  hand_out_clip(app, 0, handout::Copy{});
  ASSERT_EQ(exports_started(), 1u);
  ASSERT_TRUE(app.handout.pending);
  EXPECT_TRUE(shell->clipboard_files.empty());
  finish_renders();

  ASSERT_EQ(shell->clipboard_files.size(), 1u);
  const fs::path handed = shell->clipboard_files[0];
  EXPECT_EQ(handed.filename(), "Clip 1 - F#min 120 bpm.wav");
  // The layout is the root folder, then the clip's id, then one folder for the render, then the
  // file; two steps up from the file's own folder name is the clip.
  EXPECT_EQ(handed.parent_path().parent_path(), handed_out_dir() / kFirst);
  EXPECT_TRUE(fs::exists(handed));
  EXPECT_TRUE(fs::exists(handed.parent_path() / ".kept"));
  // The render's folder was moved, not copied: the same folder name is gone from the exports once
  // the file has been handed out.
  EXPECT_FALSE(fs::exists(exports_dir() / kFirst / handed.parent_path().filename()));
  ASSERT_TRUE(app.export_flash);
  EXPECT_EQ(app.export_flash->text, "Copied");
  // The fake clock has a step of zero, so reading it here moves nothing and the time left can be
  // compared exactly.
  EXPECT_EQ(app.export_flash->until - fakes.clock->now(), 1400ms);
  EXPECT_FALSE(app.handout.pending);
  EXPECT_NE(read_log_tail().find("[export] copied " + handed.string()), std::string::npos);

  // No `finish_renders` follows: a cached file reaches the clipboard within the call itself.
  hand_out_clip(app, 0, handout::Copy{});
  EXPECT_EQ(exports_started(), 1u);  // no second render
  ASSERT_EQ(shell->clipboard_files.size(), 2u);
  EXPECT_EQ(shell->clipboard_files[1], handed);
  EXPECT_EQ(usage_events(),
            (std::vector<std::string>{"clip_exported copy wav", "clip_exported copy wav"}));
}

// Both requests want the same render, so one is enough, and the later request takes the place of
// the earlier. The clipboard must stay empty although the Copy came first.
TEST_F(HandOut, OnlyTheNewestRequestIsServedWhenTheRenderEnds) {
  hand_out_clip(app, 0, handout::Copy{});
  hand_out_clip(app, 0, handout::Save{});
  EXPECT_EQ(exports_started(), 1u);  // the Save joins the running render
  fakes.clock->advance(500ms);
  finish_renders();
  EXPECT_TRUE(shell->clipboard_files.empty());
  ASSERT_EQ(shell->dialogs.size(), 1u);
  EXPECT_EQ(shell->dialogs[0].suggested_name, "Clip 1 - F#min 120 bpm.wav");
  EXPECT_EQ(shell->dialogs[0].start_folder, documents_dir() / "ZIB" / "Clips");
  EXPECT_EQ(shell->dialogs[0].filter, (std::pair<std::string, std::string>{"WAV", "*.wav"}));
  EXPECT_EQ(app.handout.done_mark.clip_id, kFirst);  // it had waited 0.5 s

  const fs::path chosen = env.root() / "out" / "Mine.wav";
  fs::create_directories(chosen.parent_path());
  // Plays the user choosing a path. The application keeps waiting until the stored callback is
  // called.
  shell->answer(chosen);
  deliver_posted();
  const fs::path render = app.handout.cache.cached.at(kFirst).file;
  EXPECT_EQ(read_all(chosen), read_all(render));
  EXPECT_EQ(app.settings.save_folder, chosen.parent_path().string());
  // Reads the settings back from disk, to show that the folder was stored and not just changed in
  // memory.
  EXPECT_EQ(load_settings(app.data_dir).save_folder, chosen.parent_path().string());
  EXPECT_EQ(app.export_flash->text, "Saved");
  EXPECT_EQ(app.export_flash->until - fakes.clock->now(), 1600ms);
  EXPECT_EQ(usage_events(), std::vector<std::string>{"clip_exported save wav"});
  // The render stays in the cache; saving hands out a copy.
  EXPECT_EQ(render.parent_path().parent_path(), exports_dir() / kFirst);

  // The next dialog opens where this one saved.
  hand_out_clip(app, 0, handout::Save{});
  EXPECT_EQ(shell->dialogs.back().start_folder, chosen.parent_path());
  shell->answer(std::nullopt);  // cancelled: nothing at all
  deliver_posted();
  EXPECT_EQ(usage_events().size(), 1u);
}

TEST_F(HandOut, ARequestAfterATrimChangeCancelsTheRunningRender) {
  hand_out_clip(app, 0, handout::Copy{});
  // A copy of the entry, as the second request may remove the original from the map. The cancel
  // flag is shared, so the copy still sees it being set.
  auto first = app.handout.cache.in_flight.begin()->second;
  // The trim is part of what identifies a render, so moving the end to half makes the running one
  // useless for the next Copy.
  app.library.records[0].out_f = 0.5;
  hand_out_clip(app, 0, handout::Copy{});
  EXPECT_TRUE(first.cancel->load());
  EXPECT_EQ(exports_started(), 2u);
  finish_renders();
  EXPECT_FALSE(fs::exists(first.folder));  // stopped, and its folder removed
  ASSERT_EQ(shell->clipboard_files.size(), 1u);
  // A cancelled render has to count itself out like a finished one, or this would stay above zero.
  EXPECT_EQ(app.handout.cache.running->load(), 0u);
}

TEST_F(HandOut, SelectingAnotherClipCancelsItsRenderAndTheCopyIsNeverServed) {
  hand_out_clip(app, 0, handout::Copy{});
  auto render = app.handout.cache.in_flight.begin()->second;
  // Lets the application note which clip is selected, so that the next tick can see the change.
  idle_tick(app);  // the cache is kept for the selected clip
  app.selected = 1;
  fakes.clock->advance(60ms);
  idle_tick(app);
  EXPECT_TRUE(render.cancel->load());
  finish_renders();
  EXPECT_TRUE(shell->clipboard_files.empty());
  // A cancelled render is not a failed one, so the user gets no alert.
  EXPECT_EQ(read_log_tail().find("[alert]"), std::string::npos);
}

TEST_F(HandOut, TheSelectedClipIsPreRenderedOnceItsKeyHoldsFor150ms) {
  // The first tick only starts the hold and returns the time at which it wants to be woken; the
  // render begins on a tick at or after that time.
  auto wake = idle_tick(app);
  ASSERT_TRUE(wake);
  EXPECT_EQ(*wake - fakes.clock->now(), 150ms);
  EXPECT_EQ(exports_started(), 0u);
  fakes.clock->advance(150ms);
  idle_tick(app);
  EXPECT_EQ(exports_started(), 1u);
  // A Copy while the pre-render runs waits for it instead of starting another.
  hand_out_clip(app, 0, handout::Copy{});
  // The key has now held for longer than 150 ms again, yet the running render already covers it.
  fakes.clock->advance(200ms);
  idle_tick(app);
  EXPECT_EQ(exports_started(), 1u);
  finish_renders();
  EXPECT_EQ(shell->clipboard_files.size(), 1u);
  // Renamed: a new key, pre-rendered again; the old render's unkept folder goes
  // when the new one is cached (the copied one was handed out and stays).
  app.library.records[0].title = "Renamed";
  // Two ticks are needed: the first notices the new title and starts its hold, the second finds
  // that it has held for 150 ms.
  fakes.clock->advance(60ms);
  idle_tick(app);
  fakes.clock->advance(150ms);
  idle_tick(app);
  EXPECT_EQ(exports_started(), 2u);
  finish_renders();
  EXPECT_EQ(app.handout.cache.cached.at(kFirst).file.filename(), "Renamed - F#min 120 bpm.wav");
  EXPECT_TRUE(fs::exists(shell->clipboard_files[0]));
}

// The copied file lives under the handed-out folder, so removing that tree leaves a cache entry
// pointing at nothing. The entry alone must not be trusted to mean that the file exists.
TEST_F(HandOut, ACachedFileDeletedByHandIsRenderedAgain) {
  hand_out_clip(app, 0, handout::Copy{});
  finish_renders();
  fs::remove_all(handed_out_dir());
  hand_out_clip(app, 0, handout::Copy{});
  EXPECT_EQ(exports_started(), 2u);
}

TEST_F(HandOut, AFailedRenderAlertsWithItsErrorAndAFullStop) {
  // Without its master every render of this clip fails. A failure leaves nothing in the cache, so
  // each case below gets a render of its own.
  fs::remove(recordings_dir() / app.library.records[0].master_file);
  struct Case {
    HandOutRequest request;
    std::string title;
  };
  for (Case& c :
       std::vector<Case>{{handout::Copy{}, "The clip couldn’t be copied"},
                         {handout::Save{}, "The clip couldn’t be saved"},
                         {handout::SaveWithChords{}, "Couldn’t save the clip and its chords"},
                         {handout::Share{2}, "The clip couldn’t be shared"},
                         {handout::ShowInExplorer{}, "Couldn’t show the clip in Explorer"}}) {
    hand_out_clip(app, 0, std::move(c.request));
    finish_renders();
    const std::string log = read_log_tail();
    // Searches from the end, since the log still holds the alerts of the earlier cases.
    const std::size_t at = log.rfind("[alert] " + c.title + " — ");
    ASSERT_NE(at, std::string::npos) << c.title;
    // Cuts out the one line, so that the full stop is looked for at the end of the message and not
    // at the end of the log.
    const std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_TRUE(line.ends_with(".")) << line;
    // An error text that brings its own full stop must not get a second.
    EXPECT_FALSE(line.ends_with("..")) << line;
  }
  // A failed drag is looked for under "[export]" in the log, not among the alerts.
  hand_out_clip(app, 0, handout::Drag{0});
  finish_renders();
  EXPECT_NE(read_log_tail().find("[export] couldn't drag: "), std::string::npos);
  EXPECT_TRUE(shell->clipboard_files.empty());
  EXPECT_TRUE(usage_events().empty());
}

// The render itself succeeds and only the last step is refused. The fake shell records the file
// even when it refuses, so the flash and the log are checked rather than `clipboard_files`.
TEST_F(HandOut, AClipboardThatCannotBeWrittenShowsNotCopied) {
  shell->clipboard_works = false;
  hand_out_clip(app, 0, handout::Copy{});
  finish_renders();
  EXPECT_EQ(app.export_flash->text, "Not copied");
  EXPECT_NE(read_log_tail().find("[export] the clipboard couldn't be written: nothing copied"),
            std::string::npos);
}

TEST_F(HandOut, SaveWithChordsWritesTheAudioAndItsMidiBeside) {
  // Only the first four bytes of a MIDI file: the save writes the bytes as given, so they needn't
  // form a playable file.
  const std::vector<std::uint8_t> midi = {'M', 'T', 'h', 'd'};
  const fs::path out = env.root() / "out";
  fs::create_directories(out);
  // One full round from request to saved files. After the first round the clip is cached, so later
  // rounds reach the dialog without a new render. The assertion leaves only the lambda, not the
  // whole test.
  auto save_as = [&](const fs::path& chosen) {
    hand_out_clip(app, 0, handout::SaveWithChords{midi});
    finish_renders();
    ASSERT_TRUE(shell->answer);
    shell->answer(chosen);
    deliver_posted();
  };
  save_as(out / "Song.wav");
  const fs::path render = app.handout.cache.cached.at(kFirst).file;
  EXPECT_EQ(read_all(out / "Song.wav"), read_all(render));
  EXPECT_EQ(read_all(out / "Song.mid"), "MThd");
  EXPECT_EQ(usage_events(), (std::vector<std::string>{"clip_exported save wav", "midi_exported"}));

  // No extension typed: the audio gets its own, so it is never without one.
  save_as(out / "Take");
  EXPECT_EQ(read_all(out / "Take.wav"), read_all(render));
  EXPECT_EQ(read_all(out / "Take.mid"), "MThd");

  // Typed as the MIDI's name: the MIDI never lands on the audio.
  save_as(out / "Other.mid");
  // The name ends in ".mid", which is not the audio's extension, so ".wav" is added to the whole
  // of it. Swapping that last extension for the MIDI's then gives "Other.mid.mid", and the two
  // files stay apart.
  EXPECT_EQ(read_all(out / "Other.mid.wav"), read_all(render));
  EXPECT_EQ(read_all(out / "Other.mid.mid"), "MThd");
  EXPECT_FALSE(fs::exists(out / "Other.mid"));

  // A MIDI file already there is replaced only when the user agrees.
  std::ofstream(out / "Keep.mid") << "mine";
  save_as(out / "Keep.wav");
  // The question comes before anything is written, so declining leaves neither a new audio file
  // nor a changed MIDI.
  EXPECT_FALSE(fs::exists(out / "Keep.wav"));
  ASSERT_EQ(app.alert_queue.size(), 1u);
  EXPECT_EQ(app.alert_queue[0].title, "“Keep.mid” already exists");
  EXPECT_EQ(app.alert_queue[0].first_label, "Replace");
  answer_alert(app, loop, false);
  EXPECT_EQ(read_all(out / "Keep.mid"), "mine");
  // Asks the same again, as the refusal must not be remembered.
  save_as(out / "Keep.wav");
  answer_alert(app, loop, true);
  EXPECT_EQ(read_all(out / "Keep.mid"), "MThd");
  EXPECT_EQ(read_all(out / "Keep.wav"), read_all(render));
}

TEST_F(HandOut, ShowInExplorerCopiesUnderAFreeNameAndRevealsIt) {
  // The same clip three times wants the same name each time; the first copy gets it plain and the
  // next ones count up from 2.
  for (int i = 0; i < 3; ++i) {
    hand_out_clip(app, 0, handout::ShowInExplorer{});
    finish_renders();
  }
  const fs::path clips = documents_dir() / "ZIB" / "Clips";
  EXPECT_EQ(shell->revealed, (std::vector<fs::path>{clips / "Clip 1 - F#min 120 bpm.wav",
                                                    clips / "Clip 1 - F#min 120 bpm 2.wav",
                                                    clips / "Clip 1 - F#min 120 bpm 3.wav"}));
  for (const fs::path& p : shell->revealed) EXPECT_TRUE(fs::exists(p));
  EXPECT_EQ(usage_events().size(), 3u);
  // The usage event calls this route "finder", whatever the alert's wording for it is.
  EXPECT_EQ(usage_events()[0], "clip_exported finder wav");
}

TEST_F(HandOut, AShareOnlyLogsAndCounts) {
  hand_out_clip(app, 0, handout::Share{3});
  finish_renders();
  EXPECT_NE(read_log_tail().find("[share] service 3: no Share on this system yet"),
            std::string::npos);
  EXPECT_EQ(usage_events(), std::vector<std::string>{"clip_exported share wav"});
  // Nothing left the cache.
  EXPECT_EQ(app.handout.cache.cached.at(kFirst).file.parent_path().parent_path(),
            exports_dir() / kFirst);
}

TEST_F(HandOut, ADeletedClipsRequestIsDroppedSilently) {
  hand_out_clip(app, 0, handout::Copy{});
  // "Clip 2" moves up to index 0 here. A request that remembered only its index would hand out the
  // wrong clip once the render ended.
  app.library.records.erase(app.library.records.begin());
  finish_renders();
  EXPECT_TRUE(shell->clipboard_files.empty());
  EXPECT_FALSE(app.export_flash);
}

TEST_F(HandOut, ADragWaitsForItsRenderThenGoesOutOfTheWindow) {
  // Nothing is cached: nothing happens at all.
  app.normalize_volume_flag = false;
  // A drag needs a window to start from, and its picture is sized by that window's scale.
  show_main_window(app, loop);
  const std::string before = read_log_tail();
  drag_clip_out(app, 0);
  EXPECT_TRUE(shell->dragged.empty());
  EXPECT_TRUE(usage_events().empty());
  EXPECT_EQ(read_log_tail(), before);

  // Released before the render finished: a hint to drag again.
  hand_out_clip(app, 0, handout::Drag{0});
  finish_renders();
  // `drag_out_started` was never set, which stands for a pointer already released, so the finished
  // render gives a hint instead of a drag.
  ASSERT_TRUE(app.drag_hint);
  EXPECT_EQ(app.drag_hint->text, "Ready. Drag it\u00A0now.");
  EXPECT_EQ(app.drag_hint->until - fakes.clock->now(), 2500ms);
  EXPECT_FALSE(app.handout.drag_out_armed);

  // Held while it finishes: armed for the next pointer move.
  app.library.records[0].title = "Held";
  app.handout.drag_out_started = true;
  hand_out_clip(app, 0, handout::Drag{0});
  finish_renders();
  // An armed drag holds the clip's index; 0 is the first clip and differs from empty, which means
  // not armed.
  EXPECT_EQ(app.handout.drag_out_armed, 0u);

  drag_clip_out(app, 0);
  ASSERT_EQ(shell->dragged.size(), 1u);
  EXPECT_EQ(shell->dragged[0].parent_path().parent_path(), handed_out_dir() / kFirst);
  EXPECT_FALSE(app.handout.drag_out_started);
  EXPECT_EQ(usage_events(), std::vector<std::string>{"clip_dragged wav"});
  EXPECT_NE(read_log_tail().find("[export] dragging " + shell->dragged[0].string()),
            std::string::npos);
  const platform::DragImage& image = shell->drag_images[0];
  // The picture is 40 units high at scale 1.0 and is rounded up to whole pixels, so at 1.25 it
  // would be 50. Its pixels are four bytes each, with no padding between rows.
  EXPECT_EQ(image.height, static_cast<int>(std::ceil(40 * app.main_window->scale_factor())));
  EXPECT_EQ(image.rgba.size(), static_cast<std::size_t>(image.width) * image.height * 4);
  // Plays the desktop reporting a completed drop.
  shell->drag_done(true);
  EXPECT_NE(read_log_tail().find("[export] drag dropped"), std::string::npos);
  shell->drag_works = false;
  // The shell now refuses to start the drag, and this is logged as a cancelled one.
  drag_clip_out(app, 0);
  EXPECT_TRUE(read_log_tail().ends_with("[export] drag cancelled\n"));
}

TEST_F(HandOut, QuittingMidRenderLeavesNoFileALaterCopyCouldHandOut) {
  // Two minutes of audio give the render enough work for `quit_app` to meet it midway.
  app.library.records[0] = fixture_clip("33333333-3333-4333-8333-333333333333", "Long", 120.0);
  hand_out_clip(app, 0, handout::Copy{});
  const fs::path folder = app.handout.cache.in_flight.begin()->second.folder;
  // A real thread this time, since quitting has to stop a render that is truly running beside it.
  // `renders_run` is then moved past the body, so that a later `run_renders` can't run it again.
  std::thread render(fakes.spawner->bodies.back());
  renders_run = fakes.spawner->bodies.size();
  quit_app(app, loop);
  render.join();
  EXPECT_EQ(app.handout.cache.running->load(), 0u);
  EXPECT_FALSE(fs::exists(folder));
  // Whatever the stopped render posted is still handled, and must not bring a file to the
  // clipboard.
  deliver_posted();
  EXPECT_TRUE(shell->clipboard_files.empty());
  // A render killed before it could clean up leaves only its temporary file,
  // which the next start removes.
  fs::create_directories(folder);
  std::ofstream(folder / "Long - F#min 120 bpm.partial") << "half";
  // The clean-up belongs to building the state, so a second one over the same folders is enough to
  // show it.
  AppState next = new_app(loop.proxy(), fakes.ports());
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(HandOut, TheMenusEntriesHandOutTheSelectedClipAndCloseTheirMenu) {
  // The menu entries take no index, so selecting the second clip shows that they follow the
  // selection and not the first record.
  app.selected = 1;
  app.surfaces.export_menu_open = true;
  activate_element(app, loop, UiElement::of(UiKind::ExportCopy));
  EXPECT_FALSE(app.surfaces.export_menu_open);
  finish_renders();
  ASSERT_EQ(shell->clipboard_files.size(), 1u);
  EXPECT_EQ(shell->clipboard_files[0].parent_path().parent_path(), handed_out_dir() / kSecond);

  // While a take runs nothing is handed out, but the menu still closes.
  app.take.phase = TakePhase::delivering_audio;
  app.surfaces.share_menu_open = true;
  activate_element(app, loop, UiElement::of(UiKind::ShareFinder));
  EXPECT_FALSE(app.surfaces.share_menu_open);
  EXPECT_TRUE(shell->revealed.empty());
}
}  // namespace
}  // namespace zib
