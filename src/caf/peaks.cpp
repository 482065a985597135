/*
 * Reduces interleaved stereo audio to one peak per time bucket, the largest absolute sample of
 * either channel, and stores such peaks as bare floats in a file. The accumulator takes audio
 * piece by piece, while compute_peaks handles a complete run at once and may spread it over
 * threads. Both derive bucket borders from the same rounded formula and use the same maximum
 * search, so their values agree; a change to one has to be made in the other.
 */
#include "caf/peaks.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/numeric.h"
#include "platform/files.h"

namespace zib {

namespace {

// The largest |x| of the samples, starting from `peak`; NaN samples never win.
float max_abs(const float* p, std::size_t n, float peak) {
  std::size_t i = 0;
#if defined(__SSE2__)
  // Clears the sign bit of each float, which gives its absolute value.
  const __m128 mask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
  // Each of the four running maxima starts from the peak passed in, so that value survives when no
  // sample exceeds it.
  __m128 m0 = _mm_set1_ps(peak), m1 = m0, m2 = m0, m3 = m0;
  // maxps returns its second operand when either is NaN: the running peak.
  for (; i + 16 <= n; i += 16) {
    m0 = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(p + i), mask), m0);
    m1 = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(p + i + 4), mask), m1);
    m2 = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(p + i + 8), mask), m2);
    m3 = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(p + i + 12), mask), m3);
  }
  alignas(16) float lanes[8];
  _mm_store_ps(lanes, _mm_max_ps(m0, m2));
  _mm_store_ps(lanes + 4, _mm_max_ps(m1, m3));
  for (float v : lanes) peak = v > peak ? v : peak;
#endif
  // Takes the samples left over after the blocks of 16, or all of them without SSE2. A NaN fails
  // the comparison and leaves the peak alone.
  for (; i < n; ++i) {
    float v = std::fabs(p[i]);
    peak = v > peak ? v : peak;
  }
  return peak;
}

}  // namespace

// Raising the rate to at least kPeaksPerSecond gives every bucket a frame or more, and fmax also
// replaces a NaN rate. bucket_end reads rate_, so rate_ must be initialised before next_end_.
PeakAccumulator::PeakAccumulator(double sample_rate)
    : rate_(std::fmax(sample_rate, kPeaksPerSecond)), next_end_(bucket_end(0)) {}

// Computed from the index rather than by adding lengths, so rounding does not build up: at 44,100
// Hz and 200 peaks per second the ends are 221, 441 and 662.
std::uint64_t PeakAccumulator::bucket_end(std::uint64_t index) const {
  return sat_round<std::uint64_t>(static_cast<double>(index + 1) * rate_ / kPeaksPerSecond);
}

// The open bucket's peak and the frame count carry over between calls, so the result does not
// depend on how the audio is split up. Each call should hold whole frames.
void PeakAccumulator::add(std::span<const float> samples) {
  std::size_t frames_left = samples.size() / 2;
  const float* p = samples.data();
  while (frames_left > 0) {
    // Frames up to the end of the current bucket (at least one, so a bucket end
    // that does not move forward never stalls the loop).
    std::uint64_t room = next_end_ > frames_ ? next_end_ - frames_ : 1;
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(room, frames_left));
    peak_ = max_abs(p, take * 2, peak_);
    p += take * 2;
    frames_left -= take;
    frames_ += take;
    if (frames_ >= next_end_) {
      values_.push_back(peak_);
      peak_ = 0.0f;
      next_end_ = bucket_end(values_.size());
    }
  }
}

// Adds the last bucket if frames have gone into it. At 44,100 Hz, 300 frames give one full bucket
// of 221 and a partial one of 79.
std::vector<float> PeakAccumulator::finish() && {
  std::uint64_t next_start =
      sat_round<std::uint64_t>(static_cast<double>(values_.size()) * rate_ / kPeaksPerSecond);
  if (next_start < frames_) values_.push_back(peak_);
  return std::move(values_);
}

std::vector<float> compute_peaks(std::span<const float> samples, double sample_rate) {
  const std::uint64_t frames = samples.size() / 2;
  const double r = std::fmax(sample_rate, kPeaksPerSecond);
  auto bucket_start = [&](std::uint64_t i) {
    return std::min(frames, sat_round<std::uint64_t>(static_cast<double>(i) * r / kPeaksPerSecond));
  };
  // The values the accumulator would give: bucket i spans [start(i), start(i+1))
  // and the last one may be partial. Bucket starts strictly increase (r >= 200).
  std::uint64_t buckets = 0;
  {
    // The estimate ignores the rounding of bucket starts, so the loops below correct it: 221
    // frames at 44,100 Hz estimate 2 buckets, but the second would start at frame 221, so 1
    // remains.
    double estimate = std::ceil(static_cast<double>(frames) * kPeaksPerSecond / r);
    buckets = sat_cast<std::uint64_t>(estimate);
    while (buckets > 0 && bucket_start(buckets - 1) >= frames) --buckets;
    while (bucket_start(buckets) < frames) ++buckets;
  }
  std::vector<float> values(static_cast<std::size_t>(buckets));
  auto fill = [&](std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t i = first; i < last; ++i) {
      std::uint64_t a = bucket_start(i), b = bucket_start(i + 1);
      values[i] = max_abs(samples.data() + a * 2, static_cast<std::size_t>(b - a) * 2, 0.0f);
    }
  };
  // A long master is read at memory speed by a few threads at once.
  constexpr std::uint64_t frames_per_thread = 4'000'000;
  // One thread per started 4,000,000 frames, limited by the processor and to 4: 10,000,000 frames
  // ask for 3. hardware_concurrency may return 0, hence the minimum of 1.
  unsigned threads = static_cast<unsigned>(std::min<std::uint64_t>(
      {frames / frames_per_thread + 1, std::max(1u, std::thread::hardware_concurrency()), 4}));
  if (threads <= 1) {
    fill(0, buckets);
    return values;
  }
  std::vector<std::thread> workers;
  for (unsigned t = 1; t < threads; ++t) {
    // The ranges adjoin without overlapping, so the threads write to separate elements and need no
    // lock; 10 buckets on 3 threads split at 3 and 6.
    workers.emplace_back(fill, buckets * t / threads, buckets * (t + 1) / threads);
  }
  fill(0, buckets / threads);
  // The workers use this function's locals by reference, so they must end before it returns.
  for (auto& w : workers) w.join();
  return values;
}

Result<void> write_peaks_file(const std::filesystem::path& path, std::span<const float> values) {
  static_assert(std::endian::native == std::endian::little);
  std::string bytes(values.size() * sizeof(float), '\0');
  if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  std::string temp_extension = path.extension().string() + ".tmp";
  return platform::write_replace(path, bytes, temp_extension);
}

// An unreadable file or a size that is not a multiple of 4 gives none; an empty file gives an
// empty list.
std::optional<std::vector<float>> read_peaks_file(const std::filesystem::path& path) {
  auto bytes = platform::read_file(path);
  if (!bytes || bytes->size() % sizeof(float) != 0) return std::nullopt;
  std::vector<float> values(bytes->size() / sizeof(float));
  if (!values.empty()) std::memcpy(values.data(), bytes->data(), bytes->size());
  return values;
}

// With 180 peaks at 200 per second, 0.5 s to 1.25 s gives 100 to 180, cut from 250. A reversed
// range comes out empty.
PeakSpan peaks_span(std::size_t count, double t1_seconds, double t2_seconds) {
  std::size_t first = std::min(sat_round<std::size_t>(t1_seconds * kPeaksPerSecond), count);
  std::size_t last = std::clamp(sat_round<std::size_t>(t2_seconds * kPeaksPerSecond), first, count);
  return {first, last};
}

}  // namespace zib
