// Peaks files: a clip's waveform overview, one value per 1/200 s of its audio,
// stored as raw little-endian 32-bit floats with no header. Value i is the
// largest |sample| (either channel, NaN passed over) of the frames from
// round(i·r/200) to round((i+1)·r/200), r = max(rate, 200); the last, partial
// bucket counts too. `PeakAccumulator` computes them while frames stream in; the
// take writer, the import decoder and the recovery of takes all use it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"

namespace zib {

inline constexpr double kPeaksPerSecond = 200.0;

class PeakAccumulator {
 public:
  explicit PeakAccumulator(double sample_rate);

  // Interleaved stereo samples (an even count).
  void add(std::span<const float> samples);
  // The values of the buckets completed so far.
  const std::vector<float>& values() const { return values_; }
  std::uint64_t frames() const { return frames_; }
  // Appends the partial last bucket (when frames fell into it) and hands over
  // every value.
  std::vector<float> finish() &&;

 private:
  std::uint64_t bucket_end(std::uint64_t index) const;

  double rate_;
  std::vector<float> values_;
  float peak_ = 0.0f;
  std::uint64_t frames_ = 0;
  std::uint64_t next_end_;
};

// All values of whole interleaved stereo audio.
std::vector<float> compute_peaks(std::span<const float> samples, double sample_rate);

// Creates the folders and replaces the file as a whole (through a temporary
// sibling), so a crash never leaves a truncated overview.
Result<void> write_peaks_file(const std::filesystem::path& path, std::span<const float> values);
// None when the file cannot be read or its length is not a multiple of 4.
std::optional<std::vector<float>> read_peaks_file(const std::filesystem::path& path);

// The index span [first, last) of the values from t1 to t2 seconds.
struct PeakSpan {
  std::size_t first = 0, last = 0;
};
PeakSpan peaks_span(std::size_t count, double t1_seconds, double t2_seconds);

}  // namespace zib
