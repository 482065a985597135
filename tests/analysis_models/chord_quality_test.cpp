// What the trained chord model must get right on clean material, through the program's
// own signal path and engine: a sustained C major triad is C major on nearly every frame
// and confident; drums alone are never confident.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/chords.h"
#include "analysis/resample.h"
#include "analysis/spectrum.h"
#include "nn/models.h"
#include "platform/files.h"

namespace zib {
namespace {

// Two synthetic ten-second stereo clips, a held chord and a drum pattern, go through the analysis
// chain, and the tests judge what the chord model says of them. analyse makes each clip mono,
// resamples it, takes its semitone spectrogram and feeds that to the spectrum model, whose
// features go on to the chord model. It returns normalised log-probabilities beside the
// spectrogram they came from, because chords_confident reads both. When a model does not load or
// run, the log-probabilities stay empty, and each test stops there before it judges anything.
constexpr double kRate = 44100.0;

std::string model_bytes(const char* name) {
  auto bytes = platform::read_file(std::string(ZIB_SOURCE_DIR) + "/assets/models/" + name);
  return bytes ? *bytes : std::string();
}

// T x 84 log-probabilities of interleaved stereo at 44.1 kHz (clips under 512 frames,
// so the spectrum model runs once over the whole clip).
struct Analysed {
  std::vector<float> log_probs;
  SemitoneSpectrogram spectrogram;
};

// The checks in here are EXPECT with an early return, since gtest's ASSERT macros need a function
// that returns void. An early return leaves log_probs empty, which is what the callers assert on.
Analysed analyse(const std::vector<float>& stereo) {
  Analysed out;
  auto mono = mono_window(stereo, kRate, 0.0, 1.0, 1e12);
  out.spectrogram = semitone_spectrogram(resample_to_22050(mono.samples, kRate));
  const auto frames = static_cast<std::int64_t>(out.spectrogram.frames);
  EXPECT_LE(frames, 512);
  float peak = -INFINITY;
  for (float v : out.spectrogram.values)
    if (!std::isnan(v)) peak = std::max(peak, v);
  // Written as a negated comparison so that it also catches a peak still at -INFINITY, when there
  // was no value or only NaN. A silent clip lands here too, and the division below never sees
  // zero.
  if (!(peak > 1e-9f)) peak = 1e-9f;
  auto spectrum = load_model(model_bytes("spectrum_model.onnx"), 84, true);
  auto chord = load_model(model_bytes("chord_model.onnx"), 128, false);
  EXPECT_TRUE(spectrum && chord);
  if (!spectrum || !chord) return out;
  nn::Tensor in = nn::Tensor::empty(nn::DType::f32, {1, 84, frames});
  // Scaling by the clip's own peak makes the input independent of loudness: the peak becomes
  // log1p(100), about 4.62, and a value at 1% of it log1p(1), about 0.69. The flat index works
  // because both sides hold 84 rows of consecutive frames.
  for (std::size_t i = 0; i < out.spectrogram.values.size(); ++i)
    in.data<float>()[i] = std::log1p(out.spectrogram.values[i] * 100.0f / peak);
  std::vector<nn::Tensor> inputs{in};
  auto features = (*spectrum)->run(inputs);
  EXPECT_TRUE(features);
  if (!features) return out;
  std::vector<nn::Tensor> chord_in{(*features)[0]};
  auto scores = (*chord)->run(chord_in);
  EXPECT_TRUE(scores);
  if (!scores) return out;
  const float* z = (*scores)[0].data<float>();
  out.log_probs.resize(static_cast<std::size_t>(frames) * 84);
  for (std::int64_t t = 0; t < frames; ++t) {
    const float* row = z + t * 84;
    // A log-softmax per frame. With the maximum taken off first, no exponential exceeds 1 and the
    // sum lies between 1 and 84, so large scores cannot overflow.
    float m = *std::max_element(row, row + 84);
    float sum = 0;
    for (int c = 0; c < 84; ++c) sum += std::exp(row[c] - m);
    for (int c = 0; c < 84; ++c) out.log_probs[t * 84 + c] = row[c] - (m + std::log(sum));
  }
  return out;
}

// Share of frames whose most probable class is the wanted one; the lower index wins a tie, and no
// frames give 0.
double share_of_class(const Analysed& a, int wanted) {
  std::size_t frames = a.log_probs.size() / 84, hits = 0;
  for (std::size_t t = 0; t < frames; ++t) {
    auto row = a.log_probs.begin() + static_cast<std::ptrdiff_t>(t * 84);
    if (std::max_element(row, row + 84) - row == wanted) ++hits;
  }
  return frames ? static_cast<double>(hits) / static_cast<double>(frames) : 0.0;
}

// Adds to what is already there, so calls stack into a chord. Six harmonics weighted 1/k² sum to
// at most about 1.49, so four notes at gain 0.15 stay below 0.9. The 20 ms ramp keeps the start
// from being a click.
void add_tone(std::vector<float>& stereo, double midi, double gain) {
  const double f0 = 440.0 * std::pow(2.0, (midi - 69.0) / 12.0);
  const std::size_t n = stereo.size() / 2;
  for (std::size_t i = 0; i < n; ++i) {
    double t = static_cast<double>(i) / kRate;
    double attack = std::min(1.0, t / 0.02);
    double v = 0;
    for (int k = 1; k <= 6; ++k) v += std::sin(2 * std::numbers::pi * f0 * k * t) / (k * k);
    stereo[2 * i] += static_cast<float>(gain * attack * v);
    stereo[2 * i + 1] += static_cast<float>(gain * attack * v);
  }
}

TEST(ChordModelQuality, SustainedCMajorTriadIsConfidentCMajor) {
  std::vector<float> stereo(static_cast<std::size_t>(10 * kRate) * 2, 0.0f);
  for (double note : {48.0, 60.0, 64.0, 67.0}) add_tone(stereo, note, 0.15);
  auto a = analyse(stereo);
  ASSERT_FALSE(a.log_probs.empty());
  EXPECT_GE(share_of_class(a, 0), 0.9);
  EXPECT_TRUE(chords_confident(a.log_probs, a.spectrogram.values, a.spectrogram.frames));
}

TEST(ChordModelQuality, DrumsAloneAreNotConfident) {
  std::vector<float> stereo(static_cast<std::size_t>(10 * kRate) * 2, 0.0f);
  std::mt19937 rng(11);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  const std::size_t beat = static_cast<std::size_t>(0.5 * kRate);
  // A beat is 22050 frames, so ten seconds hold exactly 20 beats, kicks on the even ones and
  // snares on the odd.
  for (std::size_t start = 0, k = 0; start + beat <= stereo.size() / 2; start += beat, ++k) {
    for (std::size_t i = 0; i < beat; ++i) {
      double t = static_cast<double>(i) / kRate;
      double v = 0;
      // The kick's phase has the derivative 50 + 60·exp(-30t), so its pitch falls from 110 Hz
      // towards 50 Hz.
      if (k % 2 == 0)  // kick: a falling sine with a fast decay
        v += 0.8 * std::sin(2 * std::numbers::pi * (50 * t + 60 * (1 - std::exp(-t * 30)) / 30)) *
             std::exp(-t * 12);
      else  // snare: a noise burst
        v += 0.5 * noise(rng) * std::exp(-t * 25);
      v += 0.15 * noise(rng) * std::exp(-std::fmod(t, 0.25) * 60);  // hi-hat on every half beat
      stereo[2 * (start + i)] += static_cast<float>(v);
      stereo[2 * (start + i) + 1] += static_cast<float>(v);
    }
  }
  auto a = analyse(stereo);
  ASSERT_FALSE(a.log_probs.empty());
  EXPECT_FALSE(chords_confident(a.log_probs, a.spectrogram.values, a.spectrogram.frames));
}

}  // namespace
}  // namespace zib
