// The part of a clip that holds sound, found while its frames stream in (a
// take being written, a master walked after a crash, an import being decoded):
// 20-ms windows whose mean square (over both sides) reaches 1e-5 count as
// sound. The result is the silent fraction at the start and at the end of the
// clip (its silenceStart and silenceEnd), with 30 ms of lead-in and 60 ms of
// tail kept, and never less than 0.08 of the clip left between them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace zib {

// Silent fractions of a clip: `start` + `end` <= 1.
struct SoundSpan {
  double start = 0.0;
  double end = 0.0;
  friend bool operator==(const SoundSpan&, const SoundSpan&) = default;
};

class SoundSpanTracker {
 public:
  explicit SoundSpanTracker(double sample_rate);

  // Interleaved stereo samples (an even count). Where the blocks split the
  // windows does not change the result.
  void add(std::span<const float> samples);
  std::uint64_t frames() const { return frames_; }
  // (0, 0) when no window holds sound or no frame came. The last window may be
  // shorter than the others.
  SoundSpan finish() const { return finish(frames_); }
  // The same for a clip that ends after `clip_frames` (a file cut back after a
  // failed write is shorter than what was heard).
  SoundSpan finish(std::uint64_t clip_frames) const;

 private:
  bool window_has_sound(std::uint64_t frames_in_window) const;

  double rate_;
  std::uint64_t window_frames_;
  std::uint64_t frames_ = 0;
  std::uint64_t in_window_ = 0;
  std::uint64_t window_index_ = 0;
  // Four running sums of squares, each sample's chosen by its place in the
  // window, so the sum is the same however the blocks fall.
  std::array<double, 4> sums_{};
  std::optional<std::uint64_t> first_sound_, last_sound_;
};

// The span of given sound windows (first and last index of W-frame windows) in a
// clip of `frames` at `sample_rate`.
SoundSpan sound_span_of(std::uint64_t first_window, std::uint64_t last_window,
                        std::uint64_t window_frames, std::uint64_t frames, double sample_rate);

}  // namespace zib
