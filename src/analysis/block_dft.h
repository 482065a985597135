// Hann-windowed transform bins of frames 512 samples apart, for a few bins of a long
// transform, computed from the frames' shared 512-sample blocks: each block's
// (unwindowed) bins are found once, in 64 bits, every frame's bins are the sum of its
// blocks' bins turned by their offset, and the window is applied afterwards as the
// three-term sum it is in frequency (0.5 X[k] - 0.25 X[k - 1] - 0.25 X[k + 1]); from
// one frame to the next only the block that leaves and the one that comes change. For
// the low bands of the semitone spectrogram this is several times cheaper than one
// long FFT a frame, and it agrees with the FFT to its single-precision rounding.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "nn/vector_path.h"

namespace zib {

inline constexpr std::size_t kDftBlockSamples = 512;

class BlockDft {
 public:
  // Bins first_bin .. end_bin - 1 (first_bin >= 1, end_bin < N / 2) of the N-point
  // transform, N a multiple of 512.
  BlockDft(std::size_t fft_size, std::size_t first_bin, std::size_t end_bin);

  std::size_t bins() const { return end_bin_ - first_bin_; }
  // For frames t0 .. t1 - 1 (frame t centred on sample 512 t, samples outside the
  // signal counting as 0): |X_t[k]| of the Hann-windowed frame, not divided by the
  // window's sum, as the 32-bit hypotenuse of its parts rounded to 32 bits, into
  // out[(t - t0) * bins() + k - first_bin].
  void magnitudes(std::span<const float> samples, std::size_t t0, std::size_t t1,
                  std::span<float> out) const {
    magnitudes(samples, t0, t1, out, nn::vector_path());
  }
  void magnitudes(std::span<const float> samples, std::size_t t0, std::size_t t1,
                  std::span<float> out, nn::VectorPath path) const;

 private:
  std::size_t size_, first_bin_, end_bin_;
  std::size_t columns_ = 0;                // re, im of bins first_bin - 1 .. end_bin, padded
  std::vector<double> table_;              // [columns / 16][512][16]: cos and -sin of 2 pi i k / N
  std::vector<double> turn_re_, turn_im_;  // [D][bins]: e^(-2 pi i b k / D), D blocks a frame
  std::vector<double> back_re_, back_im_;  // [bins]: e^(2 pi i k / D)
};

}  // namespace zib
