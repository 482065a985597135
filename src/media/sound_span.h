// The part of an imported clip that holds sound, found while its frames stream
// in: 20-ms windows whose mean square (over both sides) reaches 1e-5 count as
// sound. The result is the silent fraction at the start and at the end of the
// clip (its silenceStart and silenceEnd), with 30 ms of lead-in and 60 ms of
// tail kept, and never less than 0.08 of the clip left between them.
#pragma once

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

  // Interleaved stereo samples (an even count).
  void add(std::span<const float> samples);
  std::uint64_t frames() const { return frames_; }
  // (0, 0) when no window holds sound or no frame came.
  SoundSpan finish() const;

 private:
  void close_window(std::uint64_t frames_in_window);

  double rate_;
  std::uint64_t window_frames_;
  std::uint64_t frames_ = 0;
  std::uint64_t in_window_ = 0;
  std::uint64_t window_index_ = 0;
  double sum_ = 0.0;
  std::optional<std::uint64_t> first_sound_, last_sound_;
};

// The span of given sound windows (first and last index of W-frame windows) in a
// clip of `frames` at `sample_rate`.
SoundSpan sound_span_of(std::uint64_t first_window, std::uint64_t last_window,
                        std::uint64_t window_frames, std::uint64_t frames, double sample_rate);

}  // namespace zib
