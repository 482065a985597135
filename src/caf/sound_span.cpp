/*
 * Adds up squared samples window by window as stereo blocks arrive, remembers the first and last
 * window loud enough to count, and turns those two indexes into silent fractions. `add` judges a
 * window once it is full; `finish` judges the still open one on local copies, so it changes
 * nothing and more blocks may follow.
 */
#include "caf/sound_span.h"

#include <algorithm>
#include <cmath>

#include "base/numeric.h"

namespace zib {

namespace {

constexpr double kWindowSeconds = 0.02;
constexpr double kSoundMeanSquare = 1e-5;
constexpr double kLeadSeconds = 0.03;
constexpr double kTailSeconds = 0.06;
constexpr double kLeastSoundFraction = 0.08;

}  // namespace

// A window has at least one frame: with zero, `take` in `add` would stay 0 and its loop would not
// end. At 48,000 Hz it is 960 frames.
SoundSpanTracker::SoundSpanTracker(double sample_rate)
    : rate_(sample_rate),
      window_frames_(sample_rate > 0 ? std::max<std::uint64_t>(1, sat_round<std::uint64_t>(
                                                                      kWindowSeconds * sample_rate))
                                     : 1) {}

bool SoundSpanTracker::window_has_sound(std::uint64_t frames_in_window) const {
  const double sum = (sums_[0] + sums_[1]) + (sums_[2] + sums_[3]);
  // A window with a NaN sample compares false here and counts as silent.
  return sum / (2.0 * static_cast<double>(frames_in_window)) >= kSoundMeanSquare;
}

void SoundSpanTracker::add(std::span<const float> samples) {
  std::size_t frames = samples.size() / 2;
  const float* p = samples.data();
  auto square = [](float v) { return double(v) * v; };
  while (frames > 0) {
    const std::size_t take =
        static_cast<std::size_t>(std::min<std::uint64_t>(window_frames_ - in_window_, frames));
    const std::size_t at = static_cast<std::size_t>(2 * in_window_), n = 2 * take;
    std::size_t i = 0;
    // Floating-point sums depend on the order of adding, so a block that starts mid-window first
    // steps to a place divisible by 4. With one frame already in, `at` is 2: two samples go to
    // sums 2 and 3, then the next loop starts at sum 0.
    for (; i < n && ((at + i) & 3) != 0; ++i) sums_[(at + i) & 3] += square(p[i]);
    double s0 = sums_[0], s1 = sums_[1], s2 = sums_[2], s3 = sums_[3];
    for (; i + 4 <= n; i += 4) {
      s0 += square(p[i]);
      s1 += square(p[i + 1]);
      s2 += square(p[i + 2]);
      s3 += square(p[i + 3]);
    }
    sums_ = {s0, s1, s2, s3};
    for (; i < n; ++i) sums_[(at + i) & 3] += square(p[i]);
    p += n;
    frames -= take;
    frames_ += take;
    in_window_ += take;
    if (in_window_ == window_frames_) {
      if (window_has_sound(window_frames_)) {
        if (!first_sound_) first_sound_ = window_index_;
        last_sound_ = window_index_;
      }
      ++window_index_;
      in_window_ = 0;
      sums_ = {};
    }
  }
}

SoundSpan SoundSpanTracker::finish(std::uint64_t clip_frames) const {
  std::optional<std::uint64_t> first = first_sound_, last = last_sound_;
  if (in_window_ > 0 && window_has_sound(in_window_)) {
    if (!first) first = window_index_;
    last = window_index_;
  }
  if (!first || clip_frames == 0 || !(rate_ > 0)) return {};
  return sound_span_of(*first, *last, window_frames_, clip_frames, rate_);
}

SoundSpan sound_span_of(std::uint64_t first_window, std::uint64_t last_window,
                        std::uint64_t window_frames, std::uint64_t frames, double sample_rate) {
  const double x = static_cast<double>(frames) / sample_rate;
  const double w = static_cast<double>(window_frames);
  // At 48,000 Hz, windows 10 to 19 of a 1-second clip give a lead of 0.20 - 0.03 = 0.17 s and an
  // end of 0.40 + 0.06 = 0.46 s, so 0.54 s of trail.
  const double lead =
      std::max(0.0, static_cast<double>(first_window) * w / sample_rate - kLeadSeconds);
  const double end =
      std::min(x, static_cast<double>(last_window + 1) * w / sample_rate) + kTailSeconds;
  const double trail = x - std::min(x, end);
  double s = lead / x, e = trail / x;
  if (1.0 - s - e < kLeastSoundFraction) {
    // Each side gives half of what is lacking, or one gives more when the other reaches 0. With s
    // = 0.60 and e = 0.36 only 0.04 is left, so they become 0.58 and 0.34.
    const double s1 = std::max(0.0, s - (kLeastSoundFraction - (1.0 - s - e)) / 2.0);
    e = std::max(0.0, 1.0 - s1 - kLeastSoundFraction);
    s = std::max(0.0, 1.0 - e - kLeastSoundFraction);
  }
  return {s, e};
}

}  // namespace zib
