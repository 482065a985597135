// A direct 2-D convolution of stride 1 for processors with AVX2 and FMA: tiles of
// 24 output positions by 4 filters accumulate in registers over every input channel
// and kernel tap, reading a zero-padded copy of the input, so no patch matrix is built.
#pragma once

#include <cstdint>
#include <vector>

namespace zib::nn {

// Filters [M, C, kh, kw] rearranged as [C, kh, kw, M], the order the tiles read them.
std::vector<float> pack_direct_filters(const float* w, std::int64_t M, std::int64_t C,
                                       std::int64_t kh, std::int64_t kw);

bool direct_conv_available();

// x [C, H, W] (one image), y [M, OH, OW] with OH = H + ph0 + ph1 - kh + 1 and
// OW likewise; bias may be null; relu applies max(0, .) to the results.
void direct_conv(const float* x, std::int64_t C, std::int64_t H, std::int64_t W,
                 const float* packed, std::int64_t M, std::int64_t kh, std::int64_t kw,
                 std::int64_t ph0, std::int64_t pw0, std::int64_t ph1, std::int64_t pw1,
                 const float* bias, bool relu, float* y);

}  // namespace zib::nn
