// The clip analysis: spans and time bases, the tempo hint from labels, the bar
// check, and the harmonic tempo search.
#include <cmath>

#include <gtest/gtest.h>

#include "analysis/analyze.h"
#include "music/names.h"
#include "pipeline_support.h"

namespace zib {
namespace {

const ModelSource no_models = test::failing_model_source("no models in this test");

TEST(PipelineAnalyze, MissingMasterSilentClipAndShortClip) {
  test::TempDir dir;
  Recording rec;
  rec.duration = 10.0;
  EXPECT_FALSE(analyze_clip(rec, dir.path / "missing.caf", no_models));

  auto song = test::beat_song(44100.0, 120.0, 6.0);
  Recording all_silent = test::write_clip(dir.path / "a.caf", song, 44100.0, 0.6, 0.4);
  auto a = analyze_clip(all_silent, dir.path / "a.caf", no_models);
  ASSERT_TRUE(a);
  EXPECT_EQ(write_analysis_json(*a), R"({"chords":[],"analysisVersion":26})");

  auto shortest = test::beat_song(44100.0, 120.0, 0.8);
  Recording short_clip = test::write_clip(dir.path / "s.caf", shortest, 44100.0);
  auto s = analyze_clip(short_clip, dir.path / "s.caf", test::random_model_source());
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->key);
  EXPECT_TRUE(s->chords.empty());
}

TEST(PipelineAnalyze, TempoHintFromLabels) {
  Recording r;
  r.duration = 30.0;
  EXPECT_FALSE(clip_tempo_hint(r));
  struct Case {
    json::Value bpm, guess;
    std::optional<std::int64_t> hint;
    bool firm;
  } cases[] = {
      {json::Value(128), json::Value(), 128, true},
      {json::Value(120.5), json::Value(), std::nullopt, false},
      {json::Value(120.5), json::Value(100), 100, false},
      {json::Value("120"), json::Value(), std::nullopt, false},
      // Labels no song has would make the grid unbounded.
      {json::Value(std::int64_t{1} << 40), json::Value(), std::nullopt, false},
      {json::Value(-120), json::Value(), std::nullopt, false},
      {json::Value(std::uint64_t{1} << 63), json::Value(90), 90, false},
  };
  for (const auto& c : cases) {
    Recording rec = r;
    set_clip_extra(rec, "labelBPM", c.bpm.is_null() ? std::nullopt : std::optional(c.bpm));
    set_clip_extra(rec, "labelBPMGuess", c.guess.is_null() ? std::nullopt : std::optional(c.guess));
    auto h = clip_tempo_hint(rec);
    ASSERT_EQ(h.has_value(), c.hint.has_value()) << json::to_compact(c.bpm);
    if (h) {
      EXPECT_EQ(h->bpm, *c.hint);
      EXPECT_EQ(h->firm, c.firm);
      EXPECT_EQ(h->seconds, 30.0);
    }
  }
  set_clip_extra(r, "labelBPM", json::Value(100));
  set_clip_extra(r, "fullTake", json::Value(json::Object{{"duration", json::Value(60)}}));
  EXPECT_EQ(clip_tempo_hint(r)->seconds, 60.0);
}

TEST(PipelineAnalyze, BarCheckStartsABarJustAfterTheLeadingSilence) {
  // Four bars at 120 BPM with 0.5 s of silence at each end (9 s): beats every
  // 0.5 s from 0.02 s; the beat at 0.52 s (nearest 0.53 s) starts a bar.
  ClipFrame frame{9.0, 0.5 / 9.0, 0.5 / 9.0, 0.0, 0.0};
  BeatGrid grid{120, 120.0, 0.02, 2};
  EXPECT_EQ(checked_bar_phase(grid, frame), 1u);
  // The window starts 0.3 s into the master: the first beat is then at 0.32 s,
  // still one beat before the bar.
  BeatGrid later{120, 120.0, -0.28, 3};
  ClipFrame offset = frame;
  offset.window_start = 0.3;
  EXPECT_EQ(checked_bar_phase(later, offset), 1u);
  // No silence at the ends, or a length of no whole bar count: the grid's phase stays.
  ClipFrame unframed{9.0, 0.0, 0.0, 0.0, 0.0};
  EXPECT_EQ(checked_bar_phase(grid, unframed), 2u);
  ClipFrame uneven{10.2, 0.5 / 10.2, 0.5 / 10.2, 0.0, 0.0};
  EXPECT_EQ(checked_bar_phase(grid, uneven), 2u);
}

TEST(PipelineAnalyze, CroppedClipTimesAreClipSeconds) {
  test::TempDir dir;
  // A 24-s master at 120 BPM; the clip is its part from 12 s on.
  auto song = test::beat_song(44100.0, 120.0, 24.0);
  Recording rec = test::write_clip(dir.path / "c.caf", song, 44100.0);
  auto whole = analyze_clip(rec, dir.path / "c.caf", no_models);
  ASSERT_TRUE(whole && whole->first_beat);
  rec.crop_start = 12.0;
  rec.duration = 12.0;
  auto cropped = analyze_clip(rec, dir.path / "c.caf", no_models);
  ASSERT_TRUE(cropped && cropped->first_beat && cropped->tempo);
  EXPECT_EQ(cropped->bpm, 120);
  // The same beats, measured from the clip's start: 12 s is a whole number of beats.
  double beat = 60.0 / *cropped->tempo;
  double shift = std::remainder(*cropped->first_beat - *whole->first_beat, beat);
  EXPECT_NEAR(shift, 0.0, 0.03);
  EXPECT_GE(*cropped->first_beat, -0.03);
  EXPECT_LT(*cropped->first_beat, beat);
}

TEST(PipelineAnalyze, HarmonicTempoFromChordChanges) {
  // 40 s of chords changing every 2 s (one bar at 120 BPM), first change at 0.5 s.
  const double hop = 512.0 / 22050.0;
  const std::size_t frames = 1700;
  std::vector<float> log_probs(frames * 84, std::log(0.01f / 83.0f));
  for (std::size_t t = 0; t < frames; ++t) {
    double seconds = double(t) * hop;
    int chord = seconds < 0.5 ? 0 : 1 + int((seconds - 0.5) / 2.0) % 4;
    log_probs[t * 84 + std::size_t(chord * 5)] = std::log(0.99f);
  }
  std::vector<float> audio(22050 * 40, 0.0f);
  auto grid = harmonic_tempo(log_probs, frames, audio, false);
  ASSERT_TRUE(grid);
  EXPECT_EQ(std::fmod(grid->tempo * 2.0, 1.0), 0.0);
  EXPECT_EQ(grid->bpm, std::llround(grid->tempo));
  // A bar of 2 s means 120 BPM, or 60 with a bar of 4 beats spanning one change.
  EXPECT_TRUE(grid->tempo == 120.0 || grid->tempo == 60.0) << grid->tempo;
  EXPECT_FALSE(harmonic_tempo(log_probs, 32, audio, false));
}

}  // namespace
}  // namespace zib

namespace zib {
namespace {

TEST(PipelineAnalyze, KeyLabels) {
  // A major ranked above A minor, C major best.
  std::vector<KeyScore> ranking = {
      {0, false, 3.0f}, {9, false, 2.7f}, {9, true, 2.6f}, {4, true, 2.0f}, {7, false, 1.0f}};
  struct Case {
    const char* text;
    bool either;
    std::optional<std::string> key;
  } cases[] = {
      {"A minor", true, "A major"},     {"A minor", false, "A minor"},
      {"E minor", false, std::nullopt},  // 1.0 below the best
      {"A minr", false, std::nullopt},  {"G major", true, std::nullopt},
      {"C major", false, "C major"},
  };
  for (const auto& c : cases) {
    auto k = label_key(ranking, {c.text, c.either});
    std::optional<std::string> got;
    if (k) got = key_text(k->tonic, k->minor);
    EXPECT_EQ(got, c.key) << c.text;
  }
  Recording r;
  EXPECT_FALSE(clip_key_label(r));
  set_clip_extra(r, "labelKey", json::Value(5));
  EXPECT_FALSE(clip_key_label(r));
  set_clip_extra(r, "labelKey", json::Value("A minor"));
  set_clip_extra(r, "labelKeyEitherMode", json::Value(1));
  EXPECT_FALSE(clip_key_label(r)->either_mode);
  set_clip_extra(r, "labelKeyEitherMode", json::Value(true));
  EXPECT_TRUE(clip_key_label(r)->either_mode);
}

}  // namespace
}  // namespace zib

namespace zib {
namespace {

TEST(PipelineAnalyze, RunsEveryStageWithModelsOfTheRealStructure) {
  // Random weights say nothing about the music; this checks that the chord and
  // note models run on a whole cropped clip and the result stays consistent.
  test::TempDir dir;
  auto song = test::beat_song(44100.0, 120.0, 20.0, 1.0, 1.0);
  Recording rec = test::write_clip(dir.path / "m.caf", song, 44100.0);
  rec.crop_start = 4.0;
  rec.duration -= 4.0;
  rec.silence_start = 0.0;
  rec.silence_end = 1.0 / rec.duration;
  auto a = analyze_clip(rec, dir.path / "m.caf", test::random_model_source());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->bpm, 120);
  double last = -1.0;
  for (const auto& c : a->chords) {
    EXPECT_GE(c.span.start, last);
    EXPECT_GT(c.span.end, c.span.start);
    EXPECT_LE(c.span.end, rec.duration + 0.5);
    last = c.span.start;
  }
  auto back = read_analysis_reply(write_analysis_json(*a));
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(write_analysis_json(**back), write_analysis_json(*a));
}

}  // namespace
}  // namespace zib
