// The record toggle driven headless: a fake sound server, a fake clock and
// spawner, and a real temporary data folder read back from disk.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "analysis/queue.h"
#include "app/record.h"
#include "app/record_fakes.h"
#include "app/sources.h"
#include "json/json.h"
#include "model/clip_id.h"
#include "model/library.h"
#include "model/settings.h"
#include "platform/folders.h"

namespace zib {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The alert body for two failures, a take that ends with no frames and a start that never answers.
// The tests compare it as a whole string, so the curly apostrophe and the non-breaking space count
// too.
constexpr std::string_view kNoSound =
    "This PC’s sound didn’t respond. Try again, and if it keeps happening, restart your\u00A0PC.";

// Adds shortcuts over the fixture for the usual steps. A press only asks for a take, run_workers
// lets the fake capture side answer, and idle_tick with the fake clock makes timed work happen, so
// each test decides the order of these three.
struct RecordTest : test::RecordFixture {
  // The same toggle starts a take, withdraws one that is still waiting or stops a running one,
  // depending on the state it finds.
  void press() { toggle_record(app, loop); }
  // Record pressed and the capture side answered.
  void start_running() {
    // The press leaves a pending take and a thread body that has not run. run_workers runs that
    // body and delivers its event, which turns the pending take into a running one.
    press();
    run_workers();
    // A failed ASSERT here returns from this helper only; the calling test goes on.
    ASSERT_TRUE(app.record.take);
  }
  fs::path master_of(const std::string& id) { return recordings_dir() / (id + ".caf"); }
  // Needs a worker to have run, because the fake lists a request only when start_take is called.
  // It lists it before it looks at start_error, so a failed start has an id here too.
  std::string last_request_id() { return capture->requests.back().clip_id; }
  // The usage events queued so far with this name, as compact JSON.
  std::vector<std::string> usage_events(std::string_view name) {
    // Searches the text of each event. The closing quote in the pattern keeps a name from matching
    // a longer one that begins the same way, and compact JSON has no space after the colon.
    std::vector<std::string> found;
    for (const json::Value& e : app.usage.queue) {
      std::string text = json::to_compact(e);
      if (text.find(fmt::format(R"("e":"{}")", name)) != std::string::npos) found.push_back(text);
    }
    return found;
  }
  // Reads the file afresh, so it shows what has been saved, while app.library shows what is in
  // memory.
  std::vector<Recording> library_on_disk() { return load_library(data_dir()).records; }
};

TEST_F(RecordTest, AKeptTakeIsSavedAsAClipWithItsPeaksHalfASecondLater) {
  app.settings.auto_trim = true;
  // Ten seconds with a tenth of silence in front and a fifth at the end. With auto trim the clip
  // should then run from 0.1 to 1 - 0.2 = 0.8.
  capture->next_result = test::take_result(10, 0.1, 0.2);
  press();
  ASSERT_TRUE(app.record.pending_take);
  EXPECT_TRUE(app.take.requested);
  run_workers();
  ASSERT_TRUE(app.record.take);
  EXPECT_FALSE(app.record.pending_take);
  EXPECT_EQ(app.take.phase, TakePhase::starting);
  EXPECT_TRUE(app.take.live);
  const auto names = spawned();
  // The name is listed when the thread is asked for. run_workers skips the body of this one, so
  // only the request for it is tested.
  EXPECT_NE(std::find(names.begin(), names.end(), "live analysis"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "others playing"), names.end());
  const std::string id = last_request_id();
  EXPECT_EQ(capture->requests.back().master_path, master_of(id));
  EXPECT_TRUE(capture->requests.back().computer_sound);
  EXPECT_FALSE(capture->requests.back().microphone);

  press();  // Stop & keep
  EXPECT_FALSE(app.record.take);
  EXPECT_EQ(capture->take_log->joins, 1);
  // Counted in the destructor of the fake take, so this shows that the handle was let go as well
  // as joined.
  EXPECT_EQ(capture->take_log->dropped, 1);
  EXPECT_FALSE(app.take.live);
  ASSERT_EQ(app.library.records.size(), 1u);
  EXPECT_EQ(app.selected, 0u);
  ASSERT_TRUE(app.analysis_queue);
  EXPECT_EQ(app.analysis_queue->receive()->id, id);

  // Nothing is written before the deadline, everything right after it.
  fakes.clock->advance(499ms);
  idle_tick(app);
  EXPECT_FALSE(fs::exists(data_dir() / "library.json"));
  // Brings the wait to 499 + 1 = 500 ms, so the deadline itself already counts as reached. The
  // write happens in idle_tick, not by the clock moving.
  fakes.clock->advance(1ms);
  idle_tick(app);
  const auto clips = library_on_disk();
  ASSERT_EQ(clips.size(), 1u);
  const Recording& clip = clips[0];
  EXPECT_EQ(clip.id, id);
  EXPECT_EQ(clip.title, "Clip 1");
  // The clock has not been moved before the stop, so this is the time the fake clock starts with.
  EXPECT_EQ(clip.created_at, "2023-11-14T22:13:20Z");
  EXPECT_DOUBLE_EQ(clip.duration, 10.0);
  EXPECT_EQ(clip.source_name, "All audio");
  EXPECT_FALSE(clip.source_bundle_id);
  EXPECT_DOUBLE_EQ(clip.in_f, 0.1);
  EXPECT_DOUBLE_EQ(clip.out_f, 0.8);
  EXPECT_EQ(clip.master_file, id + ".caf");
  EXPECT_EQ(clip.peaks_file, id + ".peaks");
  EXPECT_EQ(clip.master_peak, 0.5);
  EXPECT_FALSE(clip.analyzed);
  // take_result makes 200 peaks a second, so 10 s gives 2000, stored as 4-byte floats with nothing
  // around them: 8000 bytes.
  EXPECT_EQ(fs::file_size(peaks_dir() / (id + ".peaks")), 2000u * 4);

  ASSERT_EQ(usage_events("recording_started").size(), 1u);
  EXPECT_NE(usage_events("recording_started")[0].find(R"("how":"window")"), std::string::npos);
  const auto done = usage_events("recording_done");
  ASSERT_EQ(done.size(), 1u);
  for (const char* part : {R"("mic":false)", R"("song":false)", R"("source":"all")",
                           R"("how":"window")", R"("secs":10)"})
    EXPECT_NE(done[0].find(part), std::string::npos) << part << " in " << done[0];
}

// Only titles made of "Clip " and plain digits count. "My Clip 40" does not, or the first case
// would give 41. Signs and a missing number are passed over, and so is a number of 18 digits,
// while one of 17 digits still counts and is raised by one.
TEST_F(RecordTest, TheNextTitleIsOneMoreThanTheHighestClipNumber) {
  struct Case {
    std::vector<std::string> titles;
    std::string expected;
  } cases[] = {
      {{"Clip 3", "Clip 12", "Clip 07", "Clip 5a", "My Clip 40"}, "Clip 13"},
      {{}, "Clip 1"},
      {{"Bass line", "Take two"}, "Clip 1"},
      {{"Clip +5", "Clip -5", "Clip ", "Clip 123456789012345678"}, "Clip 1"},
      {{"Clip 12345678901234567"}, "Clip 12345678901234568"},
  };
  for (const Case& c : cases) {
    // Clips of the case before would otherwise take part in the search for the highest number.
    app.library.records.clear();
    for (const std::string& t : c.titles) {
      Recording r;
      r.id = new_clip_id();
      r.title = t;
      app.library.records.push_back(r);
    }
    start_running();
    press();
    // A new clip goes to the front of the list, ahead of the ones put in by hand.
    EXPECT_EQ(app.library.records.front().title, c.expected) << c.expected;
  }
}

TEST_F(RecordTest, ASecondPressBeforeTheTakeStartsWithdrawsIt) {
  press();
  press();
  EXPECT_FALSE(app.record.pending_take);
  EXPECT_FALSE(app.take.requested);
  // The capture side answers late: its take is stopped and its file removed.
  run_workers();
  // Withdrawing does not call off the thread already asked for. It still reaches start_take, and
  // the fake creates the master file there, so the check below sees a real removal.
  const std::string id = last_request_id();
  EXPECT_FALSE(app.record.take);
  EXPECT_EQ(capture->take_log->joins, 1);
  EXPECT_FALSE(fs::exists(master_of(id)));
  EXPECT_TRUE(app.library.records.empty());
  EXPECT_TRUE(alerts.empty());

  // An answer for another take than the one waiting leaves the waiting one.
  press();
  // Read from the pending take, since no worker has run for this press and last_request_id would
  // still give the withdrawn one.
  const std::string waiting = app.record.pending_take->request.clip_id;
  const std::string stray = new_clip_id();
  fs::create_directories(recordings_dir());
  std::ofstream(master_of(stray)) << "caff";
  // The stray answer is a failure, and its file is removed all the same. No alert belongs to it,
  // and the waiting take must keep its own request.
  handle_app_event(app, loop, AppEvent(app_event::TakeStarted{stray, fail(Error::other("x"))}));
  EXPECT_FALSE(fs::exists(master_of(stray)));
  ASSERT_TRUE(app.record.pending_take);
  EXPECT_EQ(app.record.pending_take->request.clip_id, waiting);
}

// The three cases fail at different points. No frames comes from a join that succeeds with an
// empty result, and its file goes. A dead writer is an error from join, and its file stays because
// it may hold audio. No start is an error from start_take, where the fake returns before it
// creates a file.
TEST_F(RecordTest, FailedTakesMakeNoClipAndSayWhy) {
  struct Case {
    const char* what;
    std::optional<std::string> start_error;
    Result<TakeResult> result;
    std::string title, body;
    bool master_kept;
    const char* usage;
  } cases[] = {
      {"no frames", std::nullopt, test::take_result(0), "Couldn’t start recording",
       std::string(kNoSound), false, R"("step":"no_audio")"},
      {"writer died", std::nullopt, fail(Error::other("the writer stopped")),
       "The take couldn’t be saved", "the writer stopped.", true, nullptr},
      {"no start", "no output device", test::take_result(1), "Couldn’t start recording",
       "no output device.", false, R"("step":"start")"},
  };
  for (Case& c : cases) {
    // Alerts and usage events pile up over the cases, and the checks below expect exact counts.
    alerts.clear();
    app.usage.queue.clear();
    capture->start_error = c.start_error;
    capture->next_result = c.result;
    press();
    run_workers();
    // In the failed start there is no take by now, and another press would ask for a new one
    // instead of stopping.
    if (app.record.take) press();
    const std::string id = last_request_id();
    EXPECT_TRUE(app.library.records.empty()) << c.what;
    EXPECT_FALSE(app.record.take || app.record.pending_take) << c.what;
    EXPECT_EQ(app.take.phase, TakePhase::idle) << c.what;
    EXPECT_EQ(fs::exists(master_of(id)), c.master_kept) << c.what;
    ASSERT_EQ(alerts.size(), 1u) << c.what;
    EXPECT_EQ(alerts[0].first, c.title) << c.what;
    EXPECT_EQ(alerts[0].second, c.body) << c.what;
    const auto failed = usage_events("recording_failed");
    if (c.usage) {
      ASSERT_EQ(failed.size(), 1u) << c.what;
      EXPECT_NE(failed[0].find(c.usage), std::string::npos) << failed[0];
    } else {
      EXPECT_TRUE(failed.empty()) << c.what;
    }
  }
}

// Leaving the workers unrun stands for a capture side that hangs. At exactly 10 s the take still
// waits; it is given up only once more than 10 s have passed.
TEST_F(RecordTest, AStartThatNeverAnswersIsGivenUpAfterTenSeconds) {
  press();
  fakes.clock->advance(10s);
  idle_tick(app);
  EXPECT_TRUE(app.record.pending_take);
  EXPECT_TRUE(alerts.empty());
  fakes.clock->advance(1ms);
  idle_tick(app);
  EXPECT_FALSE(app.record.pending_take);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0], (std::pair<std::string, std::string>("Couldn’t start recording", kNoSound)));
  // Its late answer is thrown away with its file.
  run_workers();
  EXPECT_FALSE(app.record.take);
  EXPECT_FALSE(fs::exists(master_of(last_request_id())));
}

// The source name is "All audio" or the application's name while computer sound is recorded, even
// with an input beside it. For an input alone it is the input's name, or "Mic" when it has none,
// and mic_name then stays empty.
TEST_F(RecordTest, TheClipsSourceTextsAndTrimFollowTheTake) {
  capture->sessions = {{"/usr/bin/player", "Player", {42}, true}};
  struct Case {
    const char* what;
    bool mac, mic, auto_trim, app_chosen;
    std::optional<std::string> input_name;
    std::string source_name;
    std::optional<std::string> bundle, mic_name;
    bool input_only;
    double in_f, out_f;
  } cases[] = {
      {"all sound", true, false, true, false, {}, "All audio", {}, {}, false, 0.25, 0.5},
      {"no auto trim", true, false, false, false, {}, "All audio", {}, {}, false, 0, 1},
      {"one application",
       true,
       false,
       true,
       true,
       {},
       "Player",
       "/usr/bin/player",
       {},
       false,
       0.25,
       0.5},
      {"sound and input",
       true,
       true,
       true,
       false,
       "USB Mic",
       "All audio",
       {},
       "USB Mic",
       false,
       0.25,
       0.5},
      {"input only", false, true, true, false, "USB Mic", "USB Mic", {}, {}, true, 0.25, 0.5},
      {"unnamed input", false, true, true, false, {}, "Mic", {}, {}, true, 0.25, 0.5},
  };
  for (const Case& c : cases) {
    Settings& s = app.settings;
    s.mac_sound_on = c.mac;
    s.mic_on = c.mic;
    s.auto_trim = c.auto_trim;
    s.source_bundle_id =
        c.app_chosen ? std::optional<std::string>("/usr/bin/player") : std::nullopt;
    s.source_name = c.app_chosen ? std::optional<std::string>("Player") : std::nullopt;
    // With auto trim these silences give 0.25 to 1 - 0.5 = 0.5; without it the clip spans 0 to 1.
    // silence_start keeps 0.25 either way, so the trim can still be worked out later.
    TakeResult r = test::take_result(4, 0.25, 0.5);
    r.input_name = c.input_name;
    capture->next_result = r;
    start_running();
    press();
    // The library is not cleared between the cases; the front clip is the one just made.
    const Recording& clip = app.library.records.front();
    EXPECT_EQ(clip.source_name, c.source_name) << c.what;
    EXPECT_EQ(clip.source_bundle_id, c.bundle) << c.what;
    EXPECT_EQ(clip.mic_used, c.mic) << c.what;
    EXPECT_EQ(clip.mic_name, c.mic_name) << c.what;
    EXPECT_EQ(clip.input_only, c.input_only) << c.what;
    EXPECT_DOUBLE_EQ(clip.in_f, c.in_f) << c.what;
    EXPECT_DOUBLE_EQ(clip.out_f, c.out_f) << c.what;
    EXPECT_EQ(clip.silence_start, 0.25) << c.what;
  }
}

// An application with a sound session is recorded by its process ids. One that is only running is
// kept with an empty list. One that is in neither list is dropped from the request and from the
// settings, both in memory and on disk.
TEST_F(RecordTest, AChosenApplicationThatIsGoneGivesWayToAllSound) {
  capture->sessions = {{"/usr/bin/player", "Player", {42}, true}};
  capture->running = {"/usr/bin/quiet"};
  struct Case {
    std::string key;
    bool recorded, kept;
    std::vector<std::uint32_t> pids;
  } cases[] = {
      {"/usr/bin/player", true, true, {42}},
      {"/usr/bin/quiet", true, true, {}},  // runs without sound now: joins once it plays
      {"/usr/bin/gone", false, false, {}},
  };
  for (const Case& c : cases) {
    app.settings.source_bundle_id = c.key;
    app.settings.source_name = "Name";
    press();
    const TakeRequest& req = capture->requests.empty() ? app.record.pending_take->request
                                                       : app.record.pending_take->request;
    EXPECT_EQ(req.application.has_value(), c.recorded) << c.key;
    if (req.application) {
      EXPECT_EQ(req.application->key, c.key);
      EXPECT_EQ(req.application->process_ids, c.pids) << c.key;
    }
    // Loaded before the second press, so the choice must have been saved by the press that started
    // the take.
    const Settings on_disk = load_settings(data_dir());
    EXPECT_EQ(app.settings.source_bundle_id.has_value(), c.kept) << c.key;
    if (!c.kept) {
      EXPECT_FALSE(app.settings.source_name);
      EXPECT_FALSE(on_disk.source_bundle_id);
      EXPECT_FALSE(on_disk.source_name);
    }
    // The workers never run in this test, so the take is still pending and this press clears it
    // for the next case.
    press();  // withdraw
  }
}

TEST_F(RecordTest, TheDemoSongIsRecordedAndTheTakeEndsAfterTheSong) {
  // The silences are small but not zero, so the trim checks below can tell the song's own frames
  // from the silence fractions.
  TakeResult r = test::take_result(17, 0.01, 0.01);
  r.song_complete = true;
  r.song_start_frame = 4410;
  // The fake song lasts 768000 / 48000 = 16 s, which is 705600 frames at 44.1 kHz, here after a
  // lead of 4410 frames.
  r.song_end_frame = 4410 + 705600;
  capture->next_result = r;
  try_demo_song(app);
  EXPECT_TRUE(app.record.song_starting);
  try_demo_song(app);  // already starting: nothing more
  run_workers();       // the song's player answers and the take of it starts
  EXPECT_FALSE(app.record.song_starting);
  ASSERT_EQ(capture->requests.size(), 1u);
  EXPECT_TRUE(capture->requests[0].song_state);
  EXPECT_TRUE(capture->requests[0].song_samples);
  ASSERT_TRUE(app.record.take);
  EXPECT_TRUE(app.record.take->song_take);
  ASSERT_TRUE(app.record.take->song);
  EXPECT_TRUE(app.record.take->song->state->playing.load());

  // Not before 0.15 s of audio after the song's end.
  TakeShared& shared = *capture->last_shared;
  shared.rate = 44100;
  shared.song_end = 710011;
  // 0.15 s at 44.1 kHz is 6615 frames. The take goes on at 716624 and ends at 716625, which is
  // 710010 + 6615, so a song_end of 710011 stands for frame 710010.
  shared.frames_written = 710011 + 6615 - 2;
  // Stays below the 19 s limit tested further down, so only the frame count can end this take.
  fakes.clock->advance(17s);
  idle_tick(app);
  EXPECT_TRUE(app.record.take);
  shared.frames_written = 710011 + 6615 - 1;
  idle_tick(app);
  EXPECT_FALSE(app.record.take);
  const Recording& clip = app.library.records.front();
  EXPECT_EQ(clip.title, "Orrin - Lumenfall");
  EXPECT_DOUBLE_EQ(clip.in_f, 4410.0 / r.frames);
  // The take has 17 * 44100 = 749700 frames, so the clip runs from about 0.0059 to 0.9471.
  EXPECT_DOUBLE_EQ(clip.out_f, (4410.0 + 705600) / r.frames);
  ASSERT_EQ(usage_events("recording_done").size(), 1u);
  EXPECT_NE(usage_events("recording_done")[0].find(R"("song":true)"), std::string::npos);

  // Without an end report the song take stops at 19 s.
  try_demo_song(app);
  // This take gets a shared state of its own, so the song end set for the first one does not carry
  // over.
  run_workers();
  ASSERT_TRUE(app.record.take);
  fakes.clock->advance(18900ms);
  idle_tick(app);
  EXPECT_TRUE(app.record.take);
  // 18.9 s plus 0.1 s reaches the limit exactly, and that is enough to stop.
  fakes.clock->advance(100ms);
  idle_tick(app);
  EXPECT_FALSE(app.record.take);
}

// The error arrives through the worker's answer, which must clear song_starting and ask for no
// take. The alert adds the full stop to the message.
TEST_F(RecordTest, ASongThatCannotPlaySaysSo) {
  capture->song_error = "no output device";
  try_demo_song(app);
  run_workers();
  EXPECT_FALSE(app.record.song_starting);
  EXPECT_FALSE(app.record.pending_take);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0],
            (std::pair<std::string, std::string>("Couldn’t play the song", "no output device.")));
}

TEST_F(RecordTest, AWriterThatStopsByItselfKeepsWhatItWrote) {
  start_running();
  // Sent by hand in place of the capture side. The handler ends the take as a stop would, and the
  // alert sets the reason in front of its own sentence.
  handle_app_event(app, loop, AppEvent(app_event::CaptureStopped{"The disk is full"}));
  EXPECT_FALSE(app.record.take);
  EXPECT_EQ(app.library.records.size(), 1u);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].first, "Recording stopped");
  EXPECT_EQ(alerts[0].second,
            "The disk is full. What ZIB recorded until then is kept as a\u00A0clip.");
  // With no take running it means nothing.
  handle_app_event(app, loop, AppEvent(app_event::CaptureStopped{"again"}));
  EXPECT_EQ(alerts.size(), 1u);
}

// Neither the clock nor idle_tick moves here, so quitting has to write the library itself instead
// of waiting for the half-second deadline.
TEST_F(RecordTest, QuitKeepsARunningTakeOnDisk) {
  start_running();
  quit_app(app, loop);
  EXPECT_EQ(loop.exit_requests, 1);
  const auto clips = library_on_disk();
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_EQ(clips[0].id, last_request_id());
}

TEST_F(RecordTest, DiscardRemovesTheTakeAndItsFile) {
  start_running();
  const std::string id = last_request_id();
  // 2.6 s on the clock is reported as 3, so the length is rounded, and it comes from the clock and
  // not from the scripted result of 10 s.
  fakes.clock->advance(2600ms);
  discard_take(app, loop);
  EXPECT_FALSE(app.record.take);
  EXPECT_EQ(capture->take_log->joins, 1);
  EXPECT_FALSE(fs::exists(master_of(id)));
  EXPECT_TRUE(app.library.records.empty());
  const auto discarded = usage_events("recording_discarded");
  ASSERT_EQ(discarded.size(), 1u);
  EXPECT_NE(discarded[0].find(R"("secs":3)"), std::string::npos) << discarded[0];
}

// A peak of zero is reported as "permission" only when computer sound alone was recorded while
// others were playing. With nobody playing, or with an input alone, it is "silent". With sound and
// input together nothing is reported.
TEST_F(RecordTest, ASilentTakeStillBecomesAClipAndUsageSaysWhy) {
  struct Case {
    const char* what;
    bool mac, mic, others_playing;
    std::optional<std::string> why;
  } cases[] = {
      {"input only", false, true, false, "silent"},
      {"sound, nobody playing", true, false, false, "silent"},
      {"sound, others playing", true, false, true, "permission"},
      {"sound and input", true, true, true, std::nullopt},
  };
  for (const Case& c : cases) {
    app.usage.queue.clear();
    app.settings.mac_sound_on = c.mac;
    app.settings.mic_on = c.mic;
    // The fake looks at this when the watch is set up, so it has to be in place before the take
    // starts.
    capture->others_playing = c.others_playing;
    capture->next_result = test::take_result(3, 0, 0, 0.0f);
    start_running();
    press();
    EXPECT_EQ(app.library.records.front().master_peak, 0.0) << c.what;
    const auto failed = usage_events("recording_failed");
    if (c.why) {
      ASSERT_EQ(failed.size(), 1u) << c.what;
      EXPECT_NE(failed[0].find(fmt::format(R"("why":"{}")", *c.why)), std::string::npos)
          << failed[0];
    } else {
      EXPECT_TRUE(failed.empty()) << c.what;
    }
  }
}

TEST_F(RecordTest, FramesArePacedFromThePressToTheEndOfTheTake) {
  idle_tick(app);
  EXPECT_FALSE(app.frame_pacing_on);
  press();
  idle_tick(app);
  EXPECT_TRUE(app.frame_pacing_on);
  // run_workers changes the pacing generation for its run and puts it back afterwards, so pacing
  // is still on for the check below.
  run_workers();
  idle_tick(app);
  EXPECT_TRUE(app.frame_pacing_on);
  press();
  idle_tick(app);
  EXPECT_FALSE(app.frame_pacing_on);
}

TEST_F(RecordTest, AClickIsAPressAndAReleaseOverTheSameElement) {
  app.settings.completed_first_run = true;
  first_start(app, loop);
  app.last_hit_regions = {{10, 10, 110, 50, UiElement::of(UiKind::Record)}};
  // Moves the pointer to the spot first, then sends the button event there, as a real window would
  // report it.
  auto send = [&](platform::WindowEvent::Kind kind, double x, double y) {
    platform::WindowEvent e;
    e.kind = platform::WindowEvent::Kind::pointer_moved;
    e.window = app.main_window->id();
    e.x = x;
    e.y = y;
    route_window_event(app, loop, e);
    e.kind = kind;
    e.button = 1;
    route_window_event(app, loop, e);
  };
  // Pressed on Record, let go beside it: nothing.
  send(platform::WindowEvent::Kind::button_pressed, 20, 20);
  send(platform::WindowEvent::Kind::button_released, 300, 300);
  EXPECT_FALSE(app.record.pending_take);
  // The release is at another point than the press but still in the region, so it counts as a
  // click.
  send(platform::WindowEvent::Kind::button_pressed, 20, 20);
  send(platform::WindowEvent::Kind::button_released, 100, 40);
  EXPECT_TRUE(app.record.pending_take);
}

TEST_F(RecordTest, TheShortcutStartsATakeThatRemembersHow) {
  handle_app_event(app, loop, AppEvent(app_event::RecordShortcut{0}));
  ASSERT_TRUE(app.record.pending_take);
  EXPECT_EQ(app.record.take_how, "shortcut");
  // The way of starting is handed over to the take and the next one falls back to "window" at
  // once. The stop below comes from the window, yet the event still names the shortcut.
  EXPECT_EQ(app.record.next_take_how, "window");
  run_workers();
  press();
  EXPECT_NE(usage_events("recording_done")[0].find(R"("how":"shortcut")"), std::string::npos);
}

}  // namespace
}  // namespace zib
