// Crop, new clip and restore on real masters and peaks files in a temporary
// data folder, with fake ports; the new clip's worker runs when the test says.
#include "app/clip_edits.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "app/app.h"
#include "app/clip_edit_fixtures.h"
#include "app/fakes.h"
#include "app/undo.h"
#include "caf/caf.h"
#include "caf/peaks.h"
#include "json/json.h"
#include "log/alert.h"
#include "log/log.h"
#include "model/clip_id.h"
#include "model/deleted_clips.h"
#include "model/trim_range.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "support/temp_env.h"

namespace zib {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// At this rate the quarter and half second cuts used below fall on whole frames: 0.5 s is frame
// 24000, so the expected sample values are exact.
constexpr double kRate = 48000;

// Turns the whole record into text, so one comparison covers its fields and its extra members
// alike. Tests take this text before an edit and compare it afterwards to show that nothing else
// moved.
std::string written(const Recording& rec) {
  std::string text;
  write_clip_json(rec, text);
  return text;
}

// The member as the library would write it.
std::optional<json::Value> member(const Recording& rec, std::string_view key) {
  // The lookup goes through the JSON form, so members kept as extras and those with a field of
  // their own are found the same way. The optional holds a copy, because the pointer leads into a
  // local value that is gone on return.
  const json::Value form = clip_to_value(rec);
  const json::Value* v = form.find(key);
  return v ? std::optional(*v) : std::nullopt;
}

std::optional<double> number(const Recording& rec, std::string_view key) {
  // A missing member and one that is not a number both give nullopt. A test that must tell them
  // apart asks member() as well.
  const auto v = member(rec, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->as_double();
}

std::optional<std::int64_t> integer(const Recording& rec, std::string_view key) {
  const auto v = member(rec, key);
  return v ? v->as_int64() : std::nullopt;
}

// Members are built in the order they are declared, and the app needs that order: the temporary
// environment must stand before new_app runs, and the loop and the fake ports must exist before
// the app is given them. On the way out the app goes first and the environment last. A test adds
// clips, calls an action, and then uses run_threads() to let the worker and the events it posted
// take effect.
struct ClipEdits : ::testing::Test {
  test::TempEnv env;
  test::FakePorts fakes;
  test::FakeLoop loop;
  AppState app = new_app(loop.proxy(), fakes.ports());

  // Selects the added clip when nothing is selected, so the first clip of a test is the one the
  // actions work on. The reference points into the list: once the list may have grown, read the
  // clip again through selected() or by index.
  Recording& add(Recording rec) {
    app.library.records.push_back(std::move(rec));
    if (!app.selected) app.selected = app.library.records.size() - 1;
    return app.library.records.back();
  }
  Recording& selected() { return app.library.records.at(*app.selected); }
  // Runs the threads started so far, then the tasks they posted, in order.
  void run_threads() {
    // The bodies are taken out before any of them runs, so a thread started by a body or by an
    // event handler waits for the next call instead of changing the list being walked. The event
    // loop goes on until the queue is empty, which includes events posted by handlers; events that
    // are not an AppEvent are dropped.
    auto bodies = std::move(fakes.spawner->bodies);
    fakes.spawner->bodies.clear();
    for (auto& body : bodies) body();
    while (auto e = loop.queue().pop())
      if (auto* event = dynamic_cast<AppEvent*>(e.get()))
        handle_app_event(app, loop, std::move(*event));
  }
  // No test here advances the fake clock, so deadlines can be compared exactly, as now() + 500ms.
  platform::Instant now() { return fakes.clock->now(); }
};

// --- Moving the analysis into a range ---------------------------------------

TEST(ShiftAnalysis, FirstBeatMovesToTheFirstBeatInTheRangeAndBarPhaseFollows) {
  // A beat lasts 60 / tempo seconds, and beats before the range are counted off the bar phase
  // modulo 4. In the first case beats fall at 1.0, 1.5 and 2.0 s, before the range; the next one
  // at 2.5 s becomes 0.3, and the phase goes from 1 to (1 - 3) mod 4 = 2. In the last case four
  // beats pass and the fifth lies exactly at 2.2 s, so it must become 0.0 and not be skipped. An
  // empty optional means the member must be absent afterwards.
  struct Case {
    const char* what;
    std::string members;
    std::optional<double> first_beat;
    std::optional<std::int64_t> bar_phase;
  };
  // The clip: 10 s, "bpm" 120 unless said otherwise; the range starts at 2.2 s.
  const Case cases[] = {
      {"three beats pass", R"("tempo":120.0,"firstBeat":1.0,"barPhase":1)", 0.3, 2},
      {"no beat passes: only moved back", R"("tempo":120.0,"firstBeat":3.0,"barPhase":1)", 0.8, 1},
      {"the clip's BPM stands in for a tempo", R"("firstBeat":1.0,"barPhase":0)", 0.3, 1},
      {"a tempo that is no number: the BPM", R"("tempo":"fast","firstBeat":1.0,"barPhase":3)", 0.3,
       0},
      {"a whole float bar phase counts", R"("tempo":60.0,"firstBeat":0.5,"barPhase":2.0)", 0.3, 0},
      {"a fractional bar phase goes", R"("tempo":120.0,"firstBeat":1.0,"barPhase":1.5)", 0.3,
       std::nullopt},
      {"a text bar phase goes", R"("tempo":120.0,"firstBeat":1.0,"barPhase":"one")", 0.3,
       std::nullopt},
      {"no first beat stays none", R"("tempo":120.0,"barPhase":1)", std::nullopt, 1},
      {"a beat at the new start stays the first beat",
       R"("tempo":120.0,"firstBeat":0.2,"barPhase":0)", 0.0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Recording rec = test::clip_from_json(1, 10, c.members);
    shift_analysis_for_range(rec, 2.2, 5);
    if (c.first_beat) {
      ASSERT_TRUE(number(rec, "firstBeat"));
      EXPECT_NEAR(*number(rec, "firstBeat"), *c.first_beat, 1e-9);
    } else {
      EXPECT_FALSE(member(rec, "firstBeat"));
    }
    EXPECT_EQ(integer(rec, "barPhase"), c.bar_phase);
    // integer() also gives nullopt for a value that is no whole number, so the comparison above
    // would accept a leftover 1.5 or "one". This shows that the member itself was removed.
    if (!c.bar_phase) {
      EXPECT_FALSE(member(rec, "barPhase"));
    }
  }
}

TEST(ShiftAnalysis, WithoutAUsableTempoTheFirstBeatKeepsItsValue) {
  for (const char* members : {R"("firstBeat":1.0,"barPhase":1)", R"("tempo":0.0,"firstBeat":1.0)",
                              R"("tempo":-90.0,"firstBeat":1.0)"}) {
    SCOPED_TRACE(members);
    Recording rec = test::clip_from_json(1, 10, members);
    // The fixture gives each clip a BPM of 120, which would stand in for the missing or unusable
    // tempo. Without it there is no beat length, and the first beat stays at 1.0 although the
    // range starts at 2.2 s.
    rec.bpm.reset();
    shift_analysis_for_range(rec, 2.2, 5);
    EXPECT_EQ(number(rec, "firstBeat"), 1.0);
  }
}

TEST(ShiftAnalysis, TheAlternativeGridUsesItsOwnTempo) {
  // tempoAlt 60 (1-s beats): two beats pass at 2.2 s. Without tempoAlt, bpmAlt 240 (0.25 s): 5.
  Recording rec = test::clip_from_json(
      1, 10, R"("tempoAlt":60.0,"firstBeatAlt":0.5,"barPhaseAlt":3,"tempo":120.0,"firstBeat":1.0)");
  shift_analysis_for_range(rec, 2.2, 5);
  EXPECT_NEAR(*number(rec, "firstBeatAlt"), 0.3, 1e-9);
  // The phase is what tells the two tempos apart. With the main grid's 0.5-s beats, four beats
  // would pass from 0.5 s and the first beat would still come out as 0.3, but the phase would stay
  // 3. With 1-s beats two pass, and 3 - 2 = 1.
  EXPECT_EQ(integer(rec, "barPhaseAlt"), 1);
  EXPECT_NEAR(*number(rec, "firstBeat"), 0.3, 1e-9);

  Recording by_bpm =
      test::clip_from_json(1, 10, R"("bpmAlt":240,"firstBeatAlt":1.0,"barPhaseAlt":0)");
  shift_analysis_for_range(by_bpm, 2.2, 5);
  // Beats every 0.25 s from 1.0 s put the first one in the range at 2.25 s. The clip's main BPM of
  // 120 would have given 0.3 instead.
  EXPECT_NEAR(*number(by_bpm, "firstBeatAlt"), 0.05, 1e-9);
  EXPECT_EQ(integer(by_bpm, "barPhaseAlt"), 3);  // (0 - 5) mod 4
}

TEST(ShiftAnalysis, SilenceMarksAreMeasuredInTheNewRange) {
  // The marks are fractions of the clip, one measured from its start and the other back from its
  // end; a_s is where the range starts and b_s is its length. In the first case the leading
  // silence ends at 1 s, 0.5 s into a 5-s range, which gives 0.1; the closing silence starts at 8
  // s, past the range's end at 5.5 s, which gives 0. In the last case the range is 1 to 6 s and
  // the leading silence reaches 6 s, so it would fill the range and both marks become 0.
  struct Case {
    double silence_start, silence_end, a_s, b_s;
    double expect_start, expect_end;
  };
  // A 10-s clip.
  for (const Case c : {Case{0.1, 0.2, 0.5, 5, 0.1, 0.0}, Case{0.1, 0.2, 0.0, 9, 1.0 / 9, 1.0 / 9},
                       Case{0.1, 0.2, 0.0, 10, 0.1, 0.2},
                       // Nothing but silence left: both marks go.
                       Case{0.6, 0.35, 1.0, 5, 0.0, 0.0}}) {
    SCOPED_TRACE(fmt::format("{} {} in [{}, +{}]", c.silence_start, c.silence_end, c.a_s, c.b_s));
    Recording rec = test::clip_from_json(1, 10);
    rec.silence_start = c.silence_start;
    rec.silence_end = c.silence_end;
    shift_analysis_for_range(rec, c.a_s, c.b_s);
    EXPECT_NEAR(rec.silence_start, c.expect_start, 1e-12);
    EXPECT_NEAR(rec.silence_end, c.expect_end, 1e-12);
    EXPECT_EQ(rec.duration, c.b_s);
  }
}

TEST(ShiftAnalysis, ChordsAreCutToTheRangeAndShortRemnantsDropped) {
  Recording rec = test::clip_from_json(1, 10,
                                       R"("chords":[)"
                                       R"({"name":"Am","start":1.0,"end":2.25},)"
                                       R"({"name":"C","start":2.0,"end":3.0,"conf":0.9},)"
                                       R"({"name":"F","start":3.0,"end":7.1},)"
                                       R"({"name":"G","start":7.15,"end":9.0},)"
                                       R"({"start":4.0,"end":5.0},)"
                                       R"({"name":"E","start":"x","end":5.0},7])");
  // The range is 2.2 to 7.2 s. C loses its first 0.2 s and becomes 0.0 to 0.8, F becomes 0.8 to
  // 4.9, and the unnamed span becomes 1.8 to 2.8. The entry whose start is text and the bare 7
  // have no usable times, so they go as well.
  shift_analysis_for_range(rec, 2.2, 5);
  const std::optional<json::Value> chords = member(rec, "chords");
  ASSERT_TRUE(chords && chords->is_array());
  const json::Array& kept = chords->as_array();
  // Am ends 0.05 s into the range and G starts 0.05 s before its end: both go.
  ASSERT_EQ(kept.size(), 3u) << json::to_compact(*chords);
  EXPECT_EQ(kept[0].find("name")->as_string(), "C");
  EXPECT_EQ(kept[0].find("start")->as_double(), 0.0);
  EXPECT_NEAR(kept[0].find("end")->as_double(), 0.8, 1e-9);
  EXPECT_EQ(kept[0].find("conf")->as_double(), 0.9);  // members the program does not read stay
  EXPECT_NEAR(kept[1].find("start")->as_double(), 0.8, 1e-9);
  EXPECT_NEAR(kept[1].find("end")->as_double(), 4.9, 1e-9);
  EXPECT_FALSE(kept[2].find("name"));  // an unnamed span with times is still a span
  EXPECT_NEAR(kept[2].find("start")->as_double(), 1.8, 1e-9);
  // The parsed list must follow the stored array after a shift. It has two entries against the
  // array's three, as the unnamed span is kept in the JSON but is no chord to the program.
  ASSERT_TRUE(rec.chords);
  EXPECT_EQ(rec.chords->size(), 2u);
}

TEST(ShiftAnalysis, EverythingElseIsCopiedAndTheTrimCoversTheWhole) {
  Recording rec = test::clip_from_json(1, 10, R"("labelKey":"Am","tempo":120.0,"keyPicked":true)");
  rec.in_f = 0.2;
  rec.out_f = 0.7;
  Recording shifted = rec;
  shift_analysis_for_range(shifted, 2, 5);
  EXPECT_EQ(shifted.in_f, 0.0);
  EXPECT_EQ(shifted.out_f, 1.0);
  // The trim and the duration are the differences expected here, so they are put back before the
  // texts are compared. Any other member that the shift touched would then show up.
  shifted.in_f = rec.in_f;
  shifted.out_f = rec.out_f;
  shifted.duration = rec.duration;
  EXPECT_EQ(written(shifted), written(rec));
}

// --- Which clips the actions touch -------------------------------------------

TEST_F(ClipEdits, NothingHappensWithoutASetTrimASelectionOrWhileATakeRuns) {
  struct Case {
    const char* what;
    double in_f, out_f;
    bool select, take;
  };
  // A trim this close to the whole clip counts as none: the tolerance lies between 0.0004 here and
  // the 0.0006 tried after the loop.
  for (const Case c : {Case{"a trim of 0.0004 to 0.9996 is no trim", 0.0004, 0.9996, true, false},
                       Case{"no clip selected", 0.25, 0.75, false, false},
                       Case{"a take runs", 0.25, 0.75, true, true}}) {
    SCOPED_TRACE(c.what);
    app.library.records.clear();
    app.selected.reset();
    fs::remove_all(recordings_dir());
    Recording& rec = add(test::clip_with_files(1, 2, kRate, true));
    rec.in_f = c.in_f;
    rec.out_f = c.out_f;
    if (!c.select) app.selected.reset();
    app.take.phase = c.take ? TakePhase::delivering_audio : TakePhase::idle;
    const std::string before = written(rec);
    crop_clip(app);
    new_clip_from_trim(app);
    // A new clip appears only once its worker and the event it posts have run. Without this call
    // the list would still hold one clip even if a worker had been started.
    run_threads();
    EXPECT_EQ(app.library.records.size(), 1u);
    EXPECT_EQ(written(app.library.records[0]), before);
    EXPECT_FALSE(app.toast_card);
    EXPECT_FALSE(app.library_save.library_save_deadline);
  }
  // The clip of the last case is still in the list and selected, and the running take was all that
  // held the crop back.
  app.take.phase = TakePhase::idle;
  // Just past the tolerance counts.
  selected().in_f = 0.0006;
  selected().out_f = 1;
  crop_clip(app);
  EXPECT_TRUE(selected().extra.contains("fullTake"));
}

// --- Crop and restore ----------------------------------------------------------

TEST_F(ClipEdits, CropOnlyEditsTheRecordAndTheCropIsMadeFinalLater) {
  // The trim of 0.25 to 0.75 is 2.5 to 7.5 s. Beats every 0.5 s from 0.1 s reach 2.6 s after five
  // of them, so the first beat is 0.1 again while the phase moves. The chord from 0 to 4 s keeps
  // its last 1.5 s, and the closing silence from 9 s on falls outside the crop.
  Recording& rec =
      add(test::clip_with_files(1, 10, kRate, true,
                                R"("tempo":120.0,"firstBeat":0.1,"barPhase":0,"analysisVersion":4,)"
                                R"("chords":[{"end":4.0,"name":"Am","start":0.0}])"));
  rec.silence_end = 0.1;
  rec.in_f = 0.25;
  rec.out_f = 0.75;
  app.surfaces.clip_menu = std::pair{300.0, 400.0};
  const fs::path master = recordings_dir() / rec.master_file;
  const std::string master_bytes = platform::read_file(master).value();

  crop_clip(app);
  const Recording& cropped = selected();
  EXPECT_EQ(cropped.duration, 5);
  EXPECT_EQ(cropped.crop_start, 2.5);
  EXPECT_EQ(number(cropped, "cropEnd"), 7.5);
  EXPECT_EQ(cropped.in_f, 0);
  EXPECT_EQ(cropped.out_f, 1);
  EXPECT_NEAR(*number(cropped, "firstBeat"), 0.1, 1e-9);
  EXPECT_EQ(integer(cropped, "barPhase"), 3);  // five beats passed: (0 - 5) mod 4
  EXPECT_EQ(json::to_compact(*member(cropped, "chords")),
            R"([{"end":1.5,"name":"Am","start":0.0}])");
  // The full take keeps the values from before the crop for what a crop changes or a new analysis
  // may replace. The tempo is not in it, since cutting a clip does not change its tempo.
  EXPECT_EQ(json::to_compact(*member(cropped, "fullTake")),
            R"({"analysisVersion":4,"barPhase":0,"chords":[{"end":4.0,"name":"Am","start":0.0}],)"
            R"("duration":10.0,"firstBeat":0.1,"silenceEnd":0.1,"silenceStart":0.0})");
  EXPECT_EQ(platform::read_file(master).value(), master_bytes);
  EXPECT_FALSE(app.surfaces.clip_menu);
  ASSERT_TRUE(app.toast_card);
  EXPECT_EQ(app.toast_card->text, "Cropped\nClip 1");
  EXPECT_EQ(app.toast_card->until, now() + 5s);
  EXPECT_EQ(app.library_save.library_save_deadline, now() + 500ms);

  // What the crop wrote is what the library needs to cut the audio.
  ASSERT_TRUE(is_pending_crop(cropped));
  finish_pending_crops(app.library);
  auto audio = read_caf_file(master);
  ASSERT_TRUE(audio);
  ASSERT_EQ(audio->samples.size(), std::size_t(5 * kRate) * 2);
  // The left sample of a frame is the frame's own index, so the first one names the frame where
  // the cut began: 2.5 s is frame 120000. Indices of this size are exact in a float. The peaks run
  // at 200 values a second, which makes 1000 for 5 s.
  EXPECT_EQ(audio->samples.front(), 2.5 * kRate);
  EXPECT_EQ(read_peaks_file(peaks_dir() / *cropped.peaks_file)->size(), 1000u);
}

TEST_F(ClipEdits, TwoCropsThenRestoreReturnToTheWholeTakeWithTheSelectionMapped) {
  Recording& rec =
      add(test::clip_with_files(1, 10, kRate, false,
                                R"("tempo":120.0,"firstBeat":0.1,"barPhase":1,"analysisVersion":3,)"
                                R"("chords":[{"end":9.0,"name":"Am","start":1.0}])"));
  rec.silence_start = 0.05;
  rec.silence_end = 0.1;
  // Taken while the trim still covers the whole clip, which is why the trim is reset on the copy
  // before the final comparison.
  const std::string original = written(rec);
  rec.in_f = 0.25;
  rec.out_f = 0.75;  // 2.5 to 7.5 s
  crop_clip(app);
  const std::string first_full_take = json::to_compact(*member(selected(), "fullTake"));
  selected().in_f = 0.125;
  selected().out_f = 0.875;  // 3.125 to 6.875 s of the take
  crop_clip(app);
  EXPECT_EQ(selected().crop_start, 3.125);
  EXPECT_EQ(number(selected(), "cropEnd"), 6.875);
  // A second crop must leave the stored full take alone. Saving the state at that moment would
  // record the 5-s clip as the whole take, and a restore could never get back to 10 s.
  EXPECT_EQ(json::to_compact(*member(selected(), "fullTake")), first_full_take);

  // Meanwhile a new analysis stored a later version and an alternative grid.
  set_clip_extra(selected(), "analysisVersion", json::Value(7));
  set_clip_extra(selected(), "firstBeatAlt", json::Value(0.2));
  selected().in_f = 0.25;
  selected().out_f = 0.5;  // 4.0625 to 5.0 s of the take
  restore_full_take(app);
  const Recording& restored = selected();
  EXPECT_DOUBLE_EQ(restored.duration, 10);
  // The trim stays on the same audio. The cropped clip is 3.75 s long and starts at 3.125 s of the
  // take, so 0.25 lies at 3.125 + 0.9375 = 4.0625 s, which is 0.40625 of 10 s.
  EXPECT_EQ(restored.in_f, 0.40625);
  EXPECT_EQ(restored.out_f, 0.5);
  EXPECT_EQ(restored.crop_start, 0);
  EXPECT_FALSE(member(restored, "cropEnd"));
  EXPECT_FALSE(member(restored, "fullTake"));
  EXPECT_FALSE(member(restored, "firstBeatAlt"));  // the full take had none
  EXPECT_EQ(integer(restored, "analysisVersion"), 3);
  Recording back = restored;
  back.in_f = 0;
  back.out_f = 1;
  EXPECT_EQ(written(back), original);
  EXPECT_EQ(app.library_save.library_save_deadline, now() + 500ms);
}

TEST_F(ClipEdits, RestoreLeavesTheClipAloneWithoutAUsableFullTake) {
  struct Case {
    const char* members;
    bool stops_playback;
  };
  for (const Case c : {Case{"", false}, Case{R"("fullTake":"10 s")", false},
                       Case{R"("fullTake":{"duration":0},"cropEnd":3.0)", true},
                       Case{R"("fullTake":{"silenceStart":0.1},"cropEnd":3.0)", true}}) {
    SCOPED_TRACE(c.members);
    app.library.records.clear();
    app.selected.reset();
    Recording& rec = add(test::clip_from_json(1, 2, c.members));
    rec.crop_start = 1;
    const std::string before = written(rec);
    // The paused position shows how far the restore got. A missing or text "fullTake" leaves
    // playback alone; an object stops it even when its duration turns out to be zero or missing,
    // and the record stays the same in all four cases.
    app.playback.paused_at = 0.5;
    restore_full_take(app);
    EXPECT_EQ(written(selected()), before);
    EXPECT_EQ(!app.playback.paused_at, c.stops_playback);
  }
}

// --- New clip ------------------------------------------------------------------

TEST_F(ClipEdits, NewClipCopiesTheTrimIntoItsOwnMasterAndPeaksRightBelow) {
  add(test::clip_with_files(1, 2, kRate, true));
  add(test::clip_with_files(2, 2, kRate, true, R"("tempo":120.0)"));
  add(test::clip_with_files(3, 2, kRate, true));
  // The source is the middle one of three clips, so a new clip right below it can be told from one
  // added at the end of the list.
  app.selected = 1;
  selected().in_f = 0.25;
  selected().out_f = 0.75;
  const std::string source_text = written(selected());

  new_clip_from_trim(app);
  EXPECT_EQ(app.library.records.size(), 3u);  // the files are written first
  ASSERT_EQ(fakes.spawner->names, std::vector<std::string>{"new clip"});
  run_threads();

  ASSERT_EQ(app.library.records.size(), 4u);
  EXPECT_EQ(app.selected, 1u);
  EXPECT_EQ(written(app.library.records[1]), source_text);
  const Recording& made = app.library.records[2];
  EXPECT_TRUE(is_clip_id(made.id));
  // The trim is 0.5 to 1.5 s, and halves round away from zero, hence 0:01 and 0:02 in the title.
  EXPECT_EQ(made.title, "Clip 2 0:01\u20130:02");
  EXPECT_EQ(made.master_file, made.id + ".caf");
  EXPECT_DOUBLE_EQ(made.duration, 1);
  EXPECT_EQ(made.in_f, 0);
  EXPECT_EQ(made.out_f, 1);
  EXPECT_EQ(made.created_at, app.library.records[1].created_at);
  EXPECT_EQ(made.key, "A minor");
  EXPECT_EQ(made.tempo_bpm, 120);

  auto audio = read_caf_file(recordings_dir() / made.master_file);
  ASSERT_TRUE(audio);
  ASSERT_EQ(audio->samples.size(), 48000u * 2);
  EXPECT_EQ(audio->samples[0], 24000);
  // The last frame copied is the one before 1.5 s: 24000 + 47999 = 71999. The end of the trim is
  // not included.
  EXPECT_EQ(audio->samples[2 * 47999], 71999);
  ASSERT_EQ(made.peaks_file, made.id + ".peaks");
  auto peaks = read_peaks_file(peaks_dir() / *made.peaks_file);
  ASSERT_TRUE(peaks);
  ASSERT_EQ(peaks->size(), 200u);
  EXPECT_EQ(peaks->front(), test::indexed_peaks(400)[100]);
  // The peak is taken from the copied values, 100 to 299 of the source's 400, whose largest is the
  // last. The 0.5 in the source's record is not carried over.
  EXPECT_EQ(made.master_peak, test::indexed_peaks(400)[299]);
  EXPECT_TRUE(fs::is_empty(deleted_dir()));  // the temporary file is gone

  ASSERT_TRUE(app.anim.new_clip_at);
  EXPECT_EQ(app.anim.new_clip_at->first, made.id);
  EXPECT_EQ(app.anim.new_clip_at->second, now());
  ASSERT_TRUE(app.toast_card);
  EXPECT_EQ(app.toast_card->text, "New clip\n" + made.title);
  EXPECT_EQ(app.library_save.library_save_deadline, now() + 500ms);
  EXPECT_FALSE(app.analysis_queue);  // it keeps the analysis it was given
}

TEST_F(ClipEdits, NewClipOfACroppedClipReadsTheMasterPastTheCrop) {
  Recording& rec = add(test::clip_with_files(1, 4, kRate, true));
  rec.in_f = 0.5;
  rec.out_f = 1;
  crop_clip(app);  // 2 to 4 s of the master
  selected().in_f = 0.5;
  fakes.system->animations = false;
  new_clip_from_trim(app);
  run_threads();
  ASSERT_EQ(app.library.records.size(), 2u);
  const Recording& made = app.library.records[1];
  EXPECT_EQ(made.crop_start, 0);
  EXPECT_FALSE(member(made, "fullTake"));
  EXPECT_FALSE(member(made, "cropEnd"));
  auto audio = read_caf_file(recordings_dir() / made.master_file);
  ASSERT_TRUE(audio);
  ASSERT_EQ(audio->samples.size(), std::size_t(kRate) * 2);
  // The crop is still pending, so the master holds all 4 s and the crop's start has to be added: 2
  // s plus half of the 2-s clip is 3 s, or frame 144000. The peaks are offset the same way, to
  // value 3 * 200 = 600.
  EXPECT_EQ(audio->samples[0], 3 * kRate);
  EXPECT_EQ(read_peaks_file(peaks_dir() / *made.peaks_file)->front(),
            test::indexed_peaks(800)[600]);
  ASSERT_TRUE(app.anim.new_clip_at);
  EXPECT_FALSE(app.anim.new_clip_at->second);  // animations are off
}

TEST_F(ClipEdits, NewClipWithoutPeaksKeepsTheMasterPeakAndHasNoPeaksFile) {
  Recording& rec = add(test::clip_with_files(1, 2, kRate, false));
  rec.in_f = 0.25;
  rec.out_f = 0.75;
  new_clip_from_trim(app);
  run_threads();
  ASSERT_EQ(app.library.records.size(), 2u);
  // With no peaks to measure, the new clip takes over the peak in its source's record.
  EXPECT_EQ(app.library.records[1].master_peak, 0.5);
  EXPECT_FALSE(app.library.records[1].peaks_file);
  EXPECT_FALSE(fs::exists(peaks_dir() / (app.library.records[1].id + ".peaks")));
}

TEST_F(ClipEdits, NewClipLandsBelowItsSourceWhenTheListChangedMeanwhile) {
  Recording& rec = add(test::clip_with_files(1, 2, kRate, false));
  rec.in_f = 0.25;
  new_clip_from_trim(app);
  // A clip arrives at the top while the files are written.
  app.library.records.insert(app.library.records.begin(), test::clip_from_json(9, 1));
  // The insertion moved the source from index 0 to 1, so the selection is moved with it by hand.
  // The worker's result must find the source where it is now, not at the index it had when the
  // copy began.
  app.selected = 1;
  run_threads();
  ASSERT_EQ(app.library.records.size(), 3u);
  EXPECT_EQ(app.library.records[1].title, "Clip 1");
  EXPECT_EQ(app.library.records[2].title, "Clip 1 0:01\u20130:02");
  EXPECT_EQ(app.selected, 1u);
}

TEST_F(ClipEdits, NewClipThatCannotBeWrittenChangesNothingAndSaysWhy) {
  struct Case {
    const char* what;
    bool remove_master, block_deleted_folder;
  };
  for (const Case c : {Case{"the master is gone", true, false},
                       Case{"the Deleted folder can't be made", false, true}}) {
    SCOPED_TRACE(c.what);
    set_alert_sink({});
    // Marks where this case begins in the log. The search further down starts at the last such
    // mark, so messages from the case before cannot satisfy it.
    log_line(fmt::format("[test] {}", c.what));
    app.library.records.clear();
    app.selected.reset();
    fs::remove_all(recordings_dir());
    fs::remove_all(deleted_dir());
    Recording& rec = add(test::clip_with_files(1, 2, kRate, true));
    rec.in_f = 0.25;
    if (c.remove_master) fs::remove(recordings_dir() / rec.master_file);
    // A plain file in the folder's place makes creating the folder fail. The folder has to be gone
    // first, as it is after the removal above, because a directory cannot be opened for writing.
    if (c.block_deleted_folder) std::ofstream(deleted_dir()) << "a file";
    const std::string before = written(rec);
    new_clip_from_trim(app);
    run_threads();
    EXPECT_EQ(app.library.records.size(), 1u);
    EXPECT_EQ(written(app.library.records[0]), before);
    EXPECT_FALSE(app.toast_card);
    EXPECT_FALSE(app.library_save.library_save_deadline);
    const std::string all = read_log_tail();
    const std::string log = all.substr(all.rfind(fmt::format("[test] {}", c.what)));
    EXPECT_NE(log.find("[new clip] couldn't write it: "), std::string::npos) << log;
    EXPECT_NE(log.find("[alert] Couldn\u2019t make the new clip \u2014 "), std::string::npos)
        << log;
    // Counts what is left among the recordings: the source's master, or nothing when the case
    // removed it. A higher number would mean that the failed copy left a file behind.
    std::size_t masters = 0;
    for (const auto& entry : fs::directory_iterator(recordings_dir()))
      masters += entry.is_regular_file();
    EXPECT_EQ(masters, c.remove_master ? 0u : 1u);
    if (fs::is_directory(deleted_dir())) {
      EXPECT_TRUE(fs::is_empty(deleted_dir()));
    }
    // Takes away the blocking file, or the folder when it is there and empty, before the next
    // case.
    fs::remove(deleted_dir());
  }
}

// --- Undo -----------------------------------------------------------------------

std::vector<std::string> labels(const std::vector<UndoEntry>& stack) {
  std::vector<std::string> out;
  for (const UndoEntry& entry : stack) {
    // An edit carries its own label. The other kinds have none and get a fixed word, with anything
    // that is neither an edit nor a new clip read as a delete.
    if (const auto* edit = std::get_if<undo_entry::Edit>(&entry)) {
      out.push_back(edit->label);
    } else {
      out.push_back(std::holds_alternative<undo_entry::NewClip>(entry) ? "new clip" : "delete");
    }
  }
  return out;
}

TEST_F(ClipEdits, EachEditIsOneUndoStep) {
  Recording& rec = add(test::clip_with_files(1, 4, kRate, true));
  rec.in_f = 0.25;
  rec.out_f = 0.75;
  const std::string original = written(rec);
  crop_clip(app);
  const std::string cropped = written(selected());
  restore_full_take(app);
  EXPECT_EQ(labels(app.history.undo_stack), (std::vector<std::string>{"Crop", "Restore"}));
  undo(app);
  EXPECT_EQ(written(selected()), cropped);
  undo(app);
  EXPECT_EQ(written(selected()), original);
  redo(app);
  EXPECT_EQ(written(selected()), cropped);
  // The clip is back to its original trim with nothing left to undo and both steps waiting on the
  // redo stack. That is what lets the checks below show that a new clip empties the redo stack.
  undo(app);

  // A new clip goes as a whole, files and all, and comes back below its source.
  new_clip_from_trim(app);
  run_threads();
  ASSERT_EQ(app.library.records.size(), 2u);
  // A copy and not a reference, because the undo takes the record out of the list while its id and
  // file names are still needed.
  const Recording made = app.library.records[1];
  EXPECT_EQ(labels(app.history.undo_stack), std::vector<std::string>{"new clip"});
  EXPECT_TRUE(app.history.redo_stack.empty());
  undo(app);
  EXPECT_EQ(app.library.records.size(), 1u);
  EXPECT_TRUE(fs::exists(deleted_dir() / made.master_file));
  EXPECT_TRUE(fs::exists(deleted_dir() / *made.peaks_file));
  redo(app);
  ASSERT_EQ(app.library.records.size(), 2u);
  EXPECT_EQ(written(app.library.records[1]), written(made));
  EXPECT_TRUE(fs::exists(recordings_dir() / made.master_file));
  EXPECT_TRUE(fs::exists(peaks_dir() / *made.peaks_file));

  // A crop that cannot change the clip still says so, but is no step.
  app.library.records[0].duration = 0;
  app.selected = 0;
  crop_clip(app);
  EXPECT_EQ(app.toast_card->text, "Cropped\nClip 1");
  // The one step left is the new clip that was redone above.
  EXPECT_EQ(app.history.undo_stack.size(), 1u);
}

TEST(TrimRange, LabelIsMeasuredFromTheEndOfTheLeadingSilence) {
  // Times count from the end of the leading silence, 0.25 * 20 = 5 s in the first case: the trim
  // runs from 2 to 10 s, which reads as -3 to 5. In the second it starts at 4.6 s, and -0.4 rounds
  // to zero and must lose its minus sign. In the third, 61 s of silence carry both ends past a
  // minute.
  struct Case {
    double duration_s, silence_start, in_f, out_f;
    const char* label;
  };
  for (const Case c :
       {// The sound starts at 5 s: the trim starts 3 s, then 0.4 s, before it.
        Case{20, 0.25, 0.1, 0.5, "\u22120:03\u20130:05"},
        Case{20, 0.25, 0.23, 0.5, "0:00\u20130:05"}, Case{244, 0.25, 0, 1, "\u22121:01\u20133:03"},
        // Halves round away from zero.
        Case{16, 0, 0.03125, 0.96875, "0:01\u20130:16"}}) {
    Recording rec = test::clip_from_json(1, c.duration_s);
    rec.silence_start = c.silence_start;
    rec.in_f = c.in_f;
    rec.out_f = c.out_f;
    EXPECT_EQ(trim_range_label(rec), c.label) << c.duration_s << " " << c.in_f;
  }
}

}  // namespace
}  // namespace zib
