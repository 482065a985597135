// The chord model run (chunks with context, log-softmax) and the note activity
// windows, batches and stitching, on models of the real structure with random weights.
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "analysis/model_runs.h"
#include "pipeline_support.h"

namespace zib {
namespace {

std::vector<float> random_spectrogram(std::size_t frames, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> d(0.0f, 3.0f);
  std::vector<float> v(84 * frames);
  for (auto& x : v) x = d(gen);
  return v;
}

// The whole spectrogram through the spectrum model at once, then the chord model:
// the chunked run must give the same, since the model sees fewer than 8 frames of context.
std::vector<float> unchunked(const std::vector<float>& spec, std::size_t frames) {
  const ModelSet& m = test::random_models();
  float peak = 1e-9f;
  for (float x : spec) peak = std::max(peak, x);
  std::vector<float> scaled(spec.size());
  for (std::size_t i = 0; i < spec.size(); ++i) scaled[i] = std::log1p(spec[i] * 100.0f / peak);
  auto in = nn::Tensor::from_f32(scaled.data(), {1, 84, std::int64_t(frames)});
  auto feats = m.spectrum->run(std::span(&in, 1));
  auto out = m.chord->run(std::span(&(*feats)[0], 1));
  std::vector<float> z((*out)[0].data<float>(), (*out)[0].data<float>() + frames * 84);
  for (std::size_t t = 0; t < frames; ++t) {
    float mx = -INFINITY, s = 0;
    for (int c = 0; c < 84; ++c) mx = std::max(mx, z[t * 84 + c]);
    for (int c = 0; c < 84; ++c) s += std::exp(z[t * 84 + c] - mx);
    for (int c = 0; c < 84; ++c) z[t * 84 + c] -= mx + std::log(s);
  }
  return z;
}

TEST(PipelineChordModel, ChunksGiveTheSameAsOneRunAndEachFrameIsADistribution) {
  for (std::size_t frames : {1u, 300u, 512u, 513u, 1100u}) {
    auto spec = random_spectrogram(frames, unsigned(frames));
    auto r = run_chord_model(spec, frames, test::random_model_source());
    ASSERT_TRUE(r) << r.error().text;
    ASSERT_EQ(r->size(), frames * 84);
    auto whole = unchunked(spec, frames);
    double worst = 0;
    for (std::size_t i = 0; i < whole.size(); ++i)
      worst = std::max(worst, double(std::abs(whole[i] - (*r)[i])));
    EXPECT_LT(worst, 1e-3) << frames;
    for (std::size_t t = 0; t < frames; ++t) {
      double sum = 0;
      for (int c = 0; c < 84; ++c) sum += std::exp((*r)[t * 84 + c]);
      ASSERT_NEAR(sum, 1.0, 1e-4) << frames << " frame " << t;
    }
  }
}

TEST(PipelineChordModel, SilenceAndFailures) {
  std::vector<float> zeros(84 * 20, 0.0f);
  auto r = run_chord_model(zeros, 20, test::random_model_source());
  ASSERT_TRUE(r);
  for (float v : *r) ASSERT_TRUE(std::isfinite(v));
  auto f =
      run_chord_model(zeros, 20, test::failing_model_source("zib-nn: the chord model is missing"));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().text, "zib-nn: the chord model is missing");
}

TEST(PipelineNoteActivity, WindowsFramesAndStitching) {
  // A short clip: one window; the frames come from rows 15 onwards of window 0.
  std::vector<float> audio(1000);
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = 0.3f * std::sin(0.06f * float(i));
  auto map = note_activity(audio, test::random_model_source());
  ASSERT_TRUE(map);
  EXPECT_EQ(map->frames, 4u);
  ASSERT_EQ(map->values.size(), 4u * 88);
  std::vector<float> window(kNoteWindowSamples, 0.0f);
  std::copy(audio.begin(), audio.end(), window.begin() + kNoteLeadSamples);
  auto direct = run_note_model_chunk(window, test::random_models(), 0);
  ASSERT_TRUE(direct) << direct.error().text;
  for (std::size_t t = 0; t < 4; ++t) {
    for (std::size_t j = 0; j < 88; ++j) {
      ASSERT_EQ(map->values[t * 88 + j], (*direct)[(15 + t) * 88 + j]) << t << " " << j;
    }
  }
  EXPECT_TRUE(note_activity({}, test::random_model_source()).has_value());
  EXPECT_EQ(note_activity({}, test::random_model_source())->frames, 0u);
  EXPECT_FALSE(note_activity(audio, test::failing_model_source("no models")));
}

TEST(PipelineNoteActivity, ThreeWindowsMeetWithoutGaps) {
  // 80,000 samples: windows at 0, 36,164 and 72,328, split 2 + 1 between the
  // threads; every frame of the map is written and equals its window's row.
  std::mt19937 gen(7);
  std::normal_distribution<float> d(0.0f, 0.1f);
  std::vector<float> audio(80000);
  for (auto& x : audio) x = d(gen);
  auto map = note_activity(audio, test::random_model_source());
  ASSERT_TRUE(map);
  ASSERT_EQ(map->frames, 313u);
  for (std::size_t w = 0; w < 3; ++w) {
    std::size_t k = w * kNoteHopSamples;
    std::vector<float> window(kNoteWindowSamples, 0.0f);
    std::size_t s = k < kNoteLeadSamples ? 0 : k - kNoteLeadSamples,
                dst = k > kNoteLeadSamples ? 0 : kNoteLeadSamples - k;
    std::copy_n(audio.begin() + s, std::min(audio.size() - s, kNoteWindowSamples - dst),
                window.begin() + dst);
    auto out = run_note_model_chunk(window, test::random_models(), 0);
    ASSERT_TRUE(out);
    // A row of each window's kept range that no later window overwrites.
    std::size_t l = 20;
    std::size_t t = std::size_t(std::round(double(l) + (double(k) - 3840.0) / 256.0));
    for (std::size_t j = 0; j < 88; ++j)
      EXPECT_EQ(map->values[t * 88 + j], (*out)[l * 88 + j]) << w;
  }
  // Frame 141 comes from window 1 (later windows overwrite earlier ones).
  std::vector<float> w1(kNoteWindowSamples);
  std::copy_n(audio.begin() + (kNoteHopSamples - kNoteLeadSamples), kNoteWindowSamples, w1.begin());
  auto out1 = run_note_model_chunk(w1, test::random_models(), 0);
  ASSERT_TRUE(out1);
  std::size_t l141 = 141 - 127;  // round(l + 126.265625) = 141 at l = 15
  EXPECT_EQ(map->values[141 * 88 + 5], (*out1)[(l141 + 1) * 88 + 5]);
}

}  // namespace
}  // namespace zib

namespace zib {
namespace {

TEST(PipelineNoteActivity, SeventeenWindowsStitchInOrder) {
  // 17 windows, taken by the calling thread and its helpers in any order.
  const std::size_t n = 16 * kNoteHopSamples + 2000;
  std::mt19937 gen(3);
  std::normal_distribution<float> d(0.0f, 0.1f);
  std::vector<float> audio(n);
  for (auto& x : audio) x = d(gen);
  auto map = note_activity(audio, test::random_model_source());
  ASSERT_TRUE(map);
  ASSERT_EQ(map->frames, (n + 255) / 256);
  for (std::size_t w : {7u, 8u, 15u, 16u}) {
    std::size_t k = w * kNoteHopSamples;
    std::vector<float> window(kNoteWindowSamples, 0.0f);
    std::size_t s = k - kNoteLeadSamples;
    std::copy_n(audio.begin() + std::ptrdiff_t(s), std::min(n - s, kNoteWindowSamples),
                window.begin());
    auto out = run_note_model_chunk(window, test::random_models(), 0);
    ASSERT_TRUE(out);
    std::size_t l = 16;
    auto t = std::size_t(std::round(double(l) + (double(k) - 3840.0) / 256.0));
    ASSERT_LT(t, map->frames);
    for (std::size_t j = 0; j < 88; ++j) {
      ASSERT_EQ(map->values[t * 88 + j], (*out)[l * 88 + j]) << "window " << w;
    }
  }
}

}  // namespace
}  // namespace zib

namespace zib {
namespace {

TEST(PipelineNoteActivity, AnyNumberOfThreadsGivesTheSameMap) {
  // Windows finish out of order on several threads; the map must not depend on it,
  // and a run dropped unfinished stops without touching the caller's audio.
  const std::size_t n = 9 * kNoteHopSamples + 500;
  std::mt19937 gen(11);
  std::normal_distribution<float> d(0.0f, 0.1f);
  std::vector<float> audio(n);
  for (auto& x : audio) x = d(gen);
  auto one = note_activity(audio, test::random_model_source(), 1);
  ASSERT_TRUE(one);
  for (unsigned threads : {2u, 3u, 7u, 16u}) {
    auto many = note_activity(audio, test::random_model_source(), threads);
    ASSERT_TRUE(many) << threads;
    EXPECT_EQ(many->frames, one->frames);
    EXPECT_TRUE(many->values == one->values) << threads << " threads";
  }
  { NoteActivityRun dropped(audio, test::random_model_source(), 3); }
  EXPECT_FALSE(note_activity(audio, test::failing_model_source("no models"), 4));
}

}  // namespace
}  // namespace zib
