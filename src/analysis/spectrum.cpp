/*
 * Measures how strongly each semitone sounds at each hop of a mono signal. The notes are split
 * into bands, each with its own transform size, and a note's value is the largest windowed
 * magnitude among its bins. Long transforms go through BlockDft in passes of many frames, shorter
 * ones through RealFft frame by frame; both hand their magnitudes to the same `store` step, which
 * fills one row per semitone.
 */
#include "analysis/spectrum.h"

#include <algorithm>
#include <cmath>

#include "analysis/block_dft.h"
#include "analysis/fft.h"
#include "base/numeric.h"

namespace zib {

namespace {

// Transforms longer than this are read through BlockDft: their bands need few bins,
// and a frame shares all but one of its 512-sample blocks with the one before.
constexpr std::size_t kBlockDftLongest = 4096;
// Bounds the magnitude buffer however long the clip is.
constexpr std::size_t kFramesAPass = 1024;

}  // namespace

BinRange semitone_bins(int note, std::size_t fft_size) {
  const double f = 440.0 * std::pow(2.0, (note - 69) / 12.0);
  const double per_hz = static_cast<double>(fft_size) / 22050.0;
  const auto lo = sat_cast<std::size_t>(std::ceil(f * 0.9799861963573794 * per_hz));
  const auto hi = sat_cast<std::size_t>(std::floor(f * 1.0204225362734822 * per_hz)) + 1;
  if (lo < hi) return {lo, hi};
  const auto bin = sat_round<std::size_t>(f * per_hz);
  return {bin, bin + 1};
}

SemitoneSpectrogram semitone_spectrogram(std::span<const float> samples) {
  const std::size_t n = samples.size();
  SemitoneSpectrogram out;
  // Even an empty signal has one frame, whose values are zero.
  out.frames = n / kSpectrogramHopSamples + 1;
  out.values.assign(kSemitoneRows * out.frames, 0.0f);
  const auto length = static_cast<std::int64_t>(n);

  for (const SemitoneBand& band : kSemitoneBands) {
    const std::size_t size = band.fft_size;
    std::vector<float> window(size);
    periodic_hann(window);
    float window_sum = 0.0f;
    for (float w : window) window_sum += w;
    // Dividing by the window's sum keeps levels comparable between bands of different transform
    // sizes.
    const float scale = 1.0f / window_sum;

    std::vector<BinRange> ranges;
    for (int note = band.first_note; note <= band.last_note; ++note)
      ranges.push_back(semitone_bins(note, size));
    // Notes ascend, so the first and last ranges bound the whole band. The end is capped at the
    // size / 2 + 1 bins a real transform has.
    const std::size_t first_bin = ranges.front().lo;
    const std::size_t end_bin = std::min(ranges.back().hi, size / 2 + 1);
    auto store = [&](std::size_t t, const float* magnitude) {
      for (std::size_t i = 0; i < ranges.size(); ++i) {
        float value = 0.0f;
        // `magnitude` starts at first_bin, hence the shifted index. A range wholly past end_bin
        // leaves the value at 0.
        for (std::size_t k = ranges[i].lo; k < std::min(ranges[i].hi, end_bin); ++k)
          value = std::max(value, magnitude[k - first_bin] * scale);
        const std::size_t row =
            static_cast<std::size_t>(band.first_note + static_cast<int>(i) - kLowestSemitone);
        out.values[row * out.frames + t] = value;
      }
    };

    if (size > kBlockDftLongest) {
      // Few bins of a long transform: from the frames' shared blocks (block_dft.h).
      const BlockDft dft(size, first_bin, end_bin);
      std::vector<float> magnitude(kFramesAPass * dft.bins());
      for (std::size_t t0 = 0; t0 < out.frames; t0 += kFramesAPass) {
        const std::size_t t1 = std::min(out.frames, t0 + kFramesAPass);
        dft.magnitudes(samples, t0, t1, magnitude);
        for (std::size_t t = t0; t < t1; ++t) store(t, magnitude.data() + (t - t0) * dft.bins());
      }
      continue;
    }

    std::vector<float> magnitude(end_bin - first_bin, 0.0f);
    RealFft fft(size);
    std::span<float> in = fft.input();
    const auto half = static_cast<std::int64_t>(size / 2);
    for (std::size_t t = 0; t < out.frames; ++t) {
      // Frames are centred on their hop, so the first ones start before the signal. With 1000
      // samples and size 4096, frame 0 starts at -2048 and only window positions 2048 to 3047 hold
      // samples.
      const std::int64_t start = static_cast<std::int64_t>(t * kSpectrogramHopSamples) - half;
      // Window positions j whose sample start + j lies inside the signal.
      const auto from = static_cast<std::size_t>(std::clamp<std::int64_t>(-start, 0, 2 * half));
      const auto to =
          static_cast<std::size_t>(std::clamp<std::int64_t>(length - start, 0, 2 * half));
      // Zeros only where the window reaches past the signal.
      std::fill(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(from), 0.0f);
      std::fill(in.begin() + static_cast<std::ptrdiff_t>(std::max(from, to)), in.end(), 0.0f);
      for (std::size_t j = from; j < to; ++j) {
        in[j] = samples[static_cast<std::size_t>(start + static_cast<std::int64_t>(j))] * window[j];
      }
      fft.run();
      // Only the bins that some note of the band reads.
      std::span<const std::complex<float>> bins = fft.bins();
      for (std::size_t k = first_bin; k < end_bin; ++k)
        magnitude[k - first_bin] = bin_magnitude(bins[k]);
      store(t, magnitude.data());
    }
  }
  return out;
}

}  // namespace zib
