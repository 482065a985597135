// Test signals made in the tests: sines, click tracks and percussive bursts.
#pragma once

#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

namespace zib::testing {

// Rounds to the nearest sample, so a product just below a whole number does not lose one.
inline std::size_t sample_count(double rate, double seconds) {
  return static_cast<std::size_t>(std::llround(rate * seconds));
}

inline std::vector<float> sine(double rate, double hz, double seconds, double amplitude = 1.0) {
  std::vector<float> out(sample_count(rate, seconds));
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The phase is computed from the index each time, not added up, so long signals do not drift.
    out[i] = static_cast<float>(
        amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  }
  return out;
}

// Adds a decaying burst at `at` seconds: noise-like clicks when hz is 0, else a
// decaying sine (a kick drum at low frequencies).
inline void add_burst(std::vector<float>& out, double rate, double at, double hz, double amplitude,
                      double decay_seconds = 0.01) {
  // The time must not be negative, since it becomes an unsigned index. A burst running past the
  // end of the signal is cut off there.
  const auto start = static_cast<std::size_t>(std::llround(at * rate));
  // After eight decay times the envelope is down to about 0.0003, so stopping there leaves no
  // audible step.
  const std::size_t length = sample_count(rate, decay_seconds * 8.0);
  // Seeding with the position makes the noise repeatable, yet different from click to click.
  unsigned state = 12345u + static_cast<unsigned>(start);
  for (std::size_t i = 0; i < length && start + i < out.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    double v;
    if (hz == 0.0) {
      state = state * 1664525u + 1013904223u;
      // The upper 24 bits are scaled to -1 up to just below 1.
      v = static_cast<double>(state >> 8) / 8388608.0 - 1.0;
    } else {
      v = std::sin(2.0 * std::numbers::pi * hz * t);
    }
    // Added to what is there, so overlapping bursts mix and may exceed 1.
    out[start + i] += static_cast<float>(amplitude * v * std::exp(-t / decay_seconds));
  }
}

inline std::vector<float> click_track(double rate, double bpm, double seconds,
                                      double first = 0.25) {
  std::vector<float> out(sample_count(rate, seconds), 0.0f);
  // At 120 BPM clicks fall at 0.25, 0.75, 1.25 s and so on.
  for (double t = first; t < seconds; t += 60.0 / bpm) add_burst(out, rate, t, 0.0, 0.8);
  return out;
}

inline std::vector<float> interleave(const std::vector<float>& left,
                                     const std::vector<float>& right) {
  // Sized by the left channel; the right one must be at least as long.
  std::vector<float> out(2 * left.size());
  for (std::size_t i = 0; i < left.size(); ++i) out[2 * i] = left[i], out[2 * i + 1] = right[i];
  return out;
}

// Covers from up to but not including to, and needs at least one sample, or it divides zero by
// zero.
inline double rms(const std::vector<float>& v, std::size_t from, std::size_t to) {
  double sum = 0.0;
  for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(v[i]) * v[i];
  return std::sqrt(sum / static_cast<double>(to - from));
}

}  // namespace zib::testing
