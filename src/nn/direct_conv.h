// A direct 2-D convolution of stride 1: tiles of output positions by several filters
// accumulate in vector registers over every input channel and kernel tap, reading a
// zero-padded copy of the input, so no patch matrix is built. One form per vector
// path (vector_path.h): AVX-512 tiles of 48 positions by up to 8 filters, AVX2 tiles
// of 24 positions by 4 filters, and plain loops the others are checked against.
#pragma once

#include <cstdint>
#include <vector>

#include "nn/vector_path.h"

namespace zib::nn {

// Filters [M, C, kh, kw] rearranged in blocks of kFilterBlock filters as
// [ceil(M / 8), C, kh, kw, 8] (the last block padded with zeros): the order the
// tiles read them, each block's weights in one piece.
inline constexpr std::int64_t kFilterBlock = 8;
std::vector<float> pack_direct_filters(const float* w, std::int64_t M, std::int64_t C,
                                       std::int64_t kh, std::int64_t kw);
inline std::int64_t packed_filter_index(std::int64_t C, std::int64_t kh, std::int64_t kw,
                                        std::int64_t m, std::int64_t c, std::int64_t i,
                                        std::int64_t j) {
  return (((m / kFilterBlock * C + c) * kh + i) * kw + j) * kFilterBlock + m % kFilterBlock;
}

// Whether the current vector path has a direct kernel faster than the patch matrix
// and product the convolution falls back on.
bool direct_conv_available();

struct DirectConvShape {
  std::int64_t C = 1, H = 1, W = 1;  // input channels and size
  std::int64_t M = 1, kh = 1, kw = 1;
  std::int64_t ph0 = 0, pw0 = 0, ph1 = 0, pw1 = 0;
  std::int64_t out_h() const { return H + ph0 + ph1 - kh + 1; }
  std::int64_t out_w() const { return W + pw0 + pw1 - kw + 1; }
};

// x [C, H, W] (one image), y [M, out_h, out_w]; bias may be null; relu applies
// max(0, .) to the results. Runs on `path` (at most the best one), by default the
// current one.
void direct_conv(const float* x, const DirectConvShape& s, const float* packed, const float* bias,
                 bool relu, float* y);
void direct_conv(const float* x, const DirectConvShape& s, const float* packed, const float* bias,
                 bool relu, float* y, VectorPath path);

}  // namespace zib::nn

namespace zib::nn {

// A convolution of three kernel rows (kh = 3), stride 1, as Winograd's F(2, 3) down
// the rows: each pair of output rows comes from four sums and differences of four
// input rows, each convolved with one combination of the kernel rows, so four row
// convolutions where the direct kernel does six. Pays where the kernel rows are long
// (many multiply-adds per input value moved). `packed` holds the four combinations
// laid out for direct_conv, one after the other.
std::vector<float> pack_row_pair_filters(const float* w, std::int64_t M, std::int64_t C,
                                         std::int64_t kw);
void row_pair_conv(const float* x, const DirectConvShape& s, const float* packed, const float* bias,
                   bool relu, float* y, VectorPath path);

}  // namespace zib::nn
