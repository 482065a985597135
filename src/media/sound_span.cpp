/*
 * Measures loudness window by window as samples stream in, remembering only the first and last
 * window that count as sound. add fills the current window across calls and close_window judges
 * it; finish judges the unfinished last window and hands the indices to sound_span_of, which turns
 * them into fractions.
 */
#include "media/sound_span.h"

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

SoundSpanTracker::SoundSpanTracker(double sample_rate)
    : rate_(sample_rate),
      window_frames_(
          std::max<std::uint64_t>(1, sat_round<std::uint64_t>(kWindowSeconds * sample_rate))) {}

void SoundSpanTracker::close_window(std::uint64_t frames_in_window) {
  // A window with a NaN sample compares false here and counts as silent.
  if (sum_ / (2.0 * static_cast<double>(frames_in_window)) >= kSoundMeanSquare) {
    if (!first_sound_) first_sound_ = window_index_;
    last_sound_ = window_index_;
  }
  ++window_index_;
  // Starting again from zero also confines a NaN to the window it came in.
  sum_ = 0.0;
  in_window_ = 0;
}

void SoundSpanTracker::add(std::span<const float> samples) {
  const std::size_t frames = samples.size() / 2;
  std::size_t i = 0;
  while (i < frames) {
    // Stops at the window's end or the block's, whichever is nearer, so the result does not depend
    // on how the stream is cut into blocks.
    const std::size_t take =
        static_cast<std::size_t>(std::min<std::uint64_t>(window_frames_ - in_window_, frames - i));
    double sum = 0.0;
    for (const float* p = samples.data() + 2 * i; p != samples.data() + 2 * (i + take); p += 2) {
      sum += double(p[0]) * p[0] + double(p[1]) * p[1];
    }
    sum_ += sum;
    in_window_ += take;
    i += take;
    if (in_window_ == window_frames_) close_window(window_frames_);
  }
  frames_ += frames;
}

SoundSpan SoundSpanTracker::finish() const {
  std::optional<std::uint64_t> first = first_sound_, last = last_sound_;
  // The partial window is averaged over its own frames. Nothing is stored, so more samples may
  // follow.
  if (in_window_ > 0 && sum_ / (2.0 * static_cast<double>(in_window_)) >= kSoundMeanSquare) {
    if (!first) first = window_index_;
    last = window_index_;
  }
  if (!first || frames_ == 0) return {};
  return sound_span_of(*first, *last, window_frames_, frames_, rate_);
}

SoundSpan sound_span_of(std::uint64_t first_window, std::uint64_t last_window,
                        std::uint64_t window_frames, std::uint64_t frames, double sample_rate) {
  const double x = static_cast<double>(frames) / sample_rate;
  const double w = static_cast<double>(window_frames);
  const double lead =
      std::max(0.0, static_cast<double>(first_window) * w / sample_rate - kLeadSeconds);
  const double end =
      std::min(x, static_cast<double>(last_window + 1) * w / sample_rate) + kTailSeconds;
  // The tail can carry `end` past the clip, so it is clamped here to keep the trail from going
  // negative.
  const double trail = x - std::min(x, end);
  double s = lead / x, e = trail / x;
  // Shares the shortfall between both sides: s = 0.5 and e = 0.48 keep 0.02, so s drops by 0.03 to
  // 0.47 and e becomes 0.45. When one side reaches 0, the other gives the rest.
  if (1.0 - s - e < kLeastSoundFraction) {
    const double s1 = std::max(0.0, s - (kLeastSoundFraction - (1.0 - s - e)) / 2.0);
    e = std::max(0.0, 1.0 - s1 - kLeastSoundFraction);
    s = std::max(0.0, 1.0 - e - kLeastSoundFraction);
  }
  return {s, e};
}

}  // namespace zib
