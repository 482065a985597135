// Merging an analysis into its clip: the fields written, the alternatives'
// choices reset, and the automatic trim snapped to whole bars.
#include <gtest/gtest.h>

#include "app/analysis_merge.h"
#include "app/fakes.h"
#include "state/app_state.h"

namespace zib {
namespace {

Recording trimmed_clip(double duration, double silence) {
  Recording r;
  r.id = "a";
  r.master_file = "a.caf";
  r.duration = duration;
  r.silence_start = r.silence_end = silence / duration;
  r.in_f = r.silence_start;
  r.out_f = 1.0 - r.silence_end;
  return r;
}

TEST(AnalysisMerge, WritesTheAnalysisAndResetsPicks) {
  Recording r = trimmed_clip(20.0, 0.0);
  set_clip_extra(r, "keyPicked", json::Value(true));
  set_clip_extra(r, "tempoAlt", json::Value(60.0));
  set_clip_extra(r, "barPhaseAlt", json::Value("odd"));  // kept as it was, until replaced
  Analysis a;
  a.key = "E♭ major";
  a.bpm = 120;
  a.tempo = 120.0;
  a.first_beat = 0.25;
  a.bar_phase = 1;
  a.chords.push_back({{"E♭", 0.0, 2.0}, std::vector<std::int64_t>{39, 55, 58}});
  a.chords.push_back({{"B♭", 2.0, 4.0}, std::nullopt});
  EXPECT_TRUE(apply_analysis(r, a, true));
  EXPECT_TRUE(r.analyzed);
  EXPECT_EQ(r.key, "E♭ major");
  EXPECT_FALSE(r.key_alt);
  EXPECT_EQ(r.bpm, 120);
  std::string text;
  write_clip_json(r, text);
  EXPECT_EQ(
      text.substr(text.find(R"("analysisVersion")")),
      R"("analysisVersion":26,"barPhase":1,"bpmPicked":false,)"
      R"("chords":[{"end":2.0,"name":"E♭","start":0.0,"voicing":[39,55,58]},)"
      R"({"end":4.0,"name":"B♭","start":2.0}],"firstBeat":0.25,"keyPicked":false,"tempo":120.0})");
  // A second analysis is not a first one; a chord time that is not finite empties the list.
  a.chords[1].span.end = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(apply_analysis(r, a, true));
  EXPECT_EQ(r.chords, std::vector<VoicedChordSpan>{});
  // A stored version 0 still counts as never analysed.
  Recording fresh;
  fresh.analysis_version = 0;
  EXPECT_TRUE(apply_analysis(fresh, a, true));
}

TEST(AnalysisMerge, SnapsAnUntouchedAutomaticTrimToWholeBars) {
  Analysis a;
  a.bpm = 120;
  a.tempo = 120.0;
  // 9.07 s with 0.5 s of silence at each end: 0.53 s to 8.53 s, four bars.
  Recording r = trimmed_clip(9.07, 0.5);
  const double silence_end = r.silence_end;
  apply_analysis(r, a, true);
  EXPECT_NEAR(r.in_f * 9.07, 0.53, 1e-9);
  EXPECT_NEAR(r.out_f * 9.07, 8.53, 1e-9);
  EXPECT_EQ(r.silence_end, silence_end);
  EXPECT_DOUBLE_EQ(r.silence_start, 0.5 / 9.07);

  // With a first beat near the start of the sound the bar starts on it.
  Recording beat = trimmed_clip(9.07, 0.5);
  a.first_beat = 0.02;  // beats at 0.52, 1.02, ...
  apply_analysis(beat, a, true);
  EXPECT_NEAR(beat.in_f * 9.07, 0.52, 1e-9);
  a.first_beat.reset();

  struct Case {
    const char* what;
    Recording clip;
    bool auto_trim;
  } untouched[] = {
      {"auto-trim off", trimmed_clip(9.07, 0.5), false},
      {"moved trim", trimmed_clip(9.07, 0.5), true},
      {"no silence", trimmed_clip(8.0, 0.0), true},
      {"not whole bars", trimmed_clip(10.5, 0.5), true},
  };
  untouched[1].clip.in_f += 0.01;
  for (auto& c : untouched) {
    double in = c.clip.in_f, out = c.clip.out_f;
    apply_analysis(c.clip, a, c.auto_trim);
    EXPECT_EQ(c.clip.in_f, in) << c.what;
    EXPECT_EQ(c.clip.out_f, out) << c.what;
  }
  Analysis no_tempo;
  Recording r2 = trimmed_clip(9.07, 0.5);
  apply_analysis(r2, no_tempo, true);
  EXPECT_EQ(r2.in_f, 0.5 / 9.07);
}

TEST(AnalysisMerge, MergeFindsTheClipByIdAndMaster) {
  test::FakePorts fakes;
  AppState app;
  app.ports = fakes.ports();
  app.library.records.push_back(trimmed_clip(9.07, 0.5));
  Analysis a;
  a.key = "A minor";
  merge_analysis(app, a, "a", "other.caf");  // cropped meanwhile: dropped
  EXPECT_FALSE(app.library.records[0].analyzed);
  EXPECT_FALSE(app.library_save.library_save_deadline);
  merge_analysis(app, a, "b", "a.caf");
  EXPECT_FALSE(app.library.records[0].analyzed);
  merge_analysis(app, a, "a", "a.caf");
  EXPECT_TRUE(app.library.records[0].analyzed);
  EXPECT_EQ(app.library.records[0].key, "A minor");
  ASSERT_TRUE(app.library_save.library_save_deadline);
  auto left = *app.library_save.library_save_deadline - fakes.clock->now();
  EXPECT_EQ(left, std::chrono::milliseconds(500));
}

}  // namespace
}  // namespace zib
