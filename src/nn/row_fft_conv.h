// A convolution of stride 1 whose kernel rows are long, through short Fourier
// transforms along the rows: each row is cut into blocks of n points that overlap by
// kw - 1, a block's transform multiplied by each kernel row's spectrum and summed over
// channels and kernel rows, and one inverse transform a filter and block gives all of
// its outputs. Multiply-adds per output fall from C kh kw to about 4 C kh (n / L),
// L = n - kw + 1 the outputs of a block. Two real rows travel as the real and the
// imaginary part of one complex transform (the upper and the lower half of the
// image), since the kernels are real. AVX-512 only; the transforms run on 16
// transforms at once, one a vector lane.
#pragma once

#include <cstdint>
#include <vector>

#include "nn/direct_conv.h"

namespace zib::nn {

struct RowFftFilters {
  std::int64_t n = 0;  // transform length, a power of two
  std::int64_t M = 0, C = 0, kh = 0, kw = 0;
  // Per block of 8 filters, per spectrum position, channel and kernel row: 8 real
  // parts then 8 imaginary parts, scaled by 1 / n, in the transforms' output order.
  std::vector<float> spectra;
  // cos and -sin of 2 pi k / n for k < n / 2, the forward transform's twiddles.
  std::vector<float> twiddles;
};

// Filters [M, C, kh, kw]; empty spectra where the processor lacks AVX-512.
RowFftFilters pack_row_fft_filters(const float* w, std::int64_t M, std::int64_t C, std::int64_t kh,
                                   std::int64_t kw);

// Whether the processor runs row_fft_conv (it needs AVX-512), and whether filters of
// that shape gain from it (packing them is worth it) and a whole shape does: kernel
// rows long enough that the transforms cost less than the sums, enough filters and
// enough output rows to fill the transforms' lanes.
bool row_fft_conv_available();
bool row_fft_conv_pays(std::int64_t M, std::int64_t kh, std::int64_t kw);
bool row_fft_conv_pays(const DirectConvShape& s);

// x [C, H, W], y [M, out_h, out_w], as direct_conv; f packed for s's filters.
void row_fft_conv(const float* x, const DirectConvShape& s, const RowFftFilters& f,
                  const float* bias, bool relu, float* y);

}  // namespace zib::nn
