#include "nn/direct_conv.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "nn/tensor.h"

namespace zib::nn {

std::vector<float> pack_direct_filters(const float* w, std::int64_t M, std::int64_t C,
                                       std::int64_t kh, std::int64_t kw) {
  std::vector<float> p(static_cast<std::size_t>(M * C * kh * kw));
  for (std::int64_t m = 0; m < M; ++m)
    for (std::int64_t c = 0; c < C; ++c)
      for (std::int64_t i = 0; i < kh; ++i)
        for (std::int64_t j = 0; j < kw; ++j)
          p[((c * kh + i) * kw + j) * M + m] = w[((m * C + c) * kh + i) * kw + j];
  return p;
}

bool direct_conv_available() {
  static const bool ok = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return ok;
}

namespace {

constexpr std::int64_t kTile = 24;  // output positions per tile (three vectors)

// Accumulates NM (1..4) filters over one tile of 16 positions of output row oh.
template <int NM>
__attribute__((target("avx2,fma"))) inline void tile(
    const float* xp, std::int64_t C, std::int64_t Hp, std::int64_t Wp, const float* packed,
    std::int64_t M, std::int64_t m0, std::int64_t kh, std::int64_t kw, std::int64_t oh,
    std::int64_t ow0, const float* bias, bool relu, float* out[NM]) {
  __m256 a0[NM], a1[NM], a2[NM];
#pragma GCC unroll 4
  for (int k = 0; k < NM; ++k) {
    a0[k] = a1[k] = a2[k] = _mm256_set1_ps(bias ? bias[m0 + k] : 0.0f);
  }
  for (std::int64_t c = 0; c < C; ++c)
    for (std::int64_t i = 0; i < kh; ++i) {
      const float* row = xp + (c * Hp + oh + i) * Wp + ow0;
      const float* wrow = packed + ((c * kh + i) * kw) * M + m0;
      for (std::int64_t j = 0; j < kw; ++j) {
        __m256 x0 = _mm256_loadu_ps(row + j);
        __m256 x1 = _mm256_loadu_ps(row + j + 8);
        __m256 x2 = _mm256_loadu_ps(row + j + 16);
        const float* wv = wrow + j * M;
#pragma GCC unroll 4
        for (int k = 0; k < NM; ++k) {
          __m256 wk = _mm256_broadcast_ss(wv + k);
          a0[k] = _mm256_fmadd_ps(wk, x0, a0[k]);
          a1[k] = _mm256_fmadd_ps(wk, x1, a1[k]);
          a2[k] = _mm256_fmadd_ps(wk, x2, a2[k]);
        }
      }
    }
  const __m256 zero = _mm256_setzero_ps();
#pragma GCC unroll 4
  for (int k = 0; k < NM; ++k) {
    if (relu) {
      a0[k] = _mm256_max_ps(a0[k], zero);
      a1[k] = _mm256_max_ps(a1[k], zero);
      a2[k] = _mm256_max_ps(a2[k], zero);
    }
    _mm256_storeu_ps(out[k], a0[k]);
    _mm256_storeu_ps(out[k] + 8, a1[k]);
    _mm256_storeu_ps(out[k] + 16, a2[k]);
  }
}

// Filters m0 .. m0 + NM - 1 over output row oh.
template <int NM>
__attribute__((target("avx2,fma"))) void row_of_filters(
    const float* xp, std::int64_t C, std::int64_t Hp, std::int64_t Wp, const float* packed,
    std::int64_t M, std::int64_t m0, std::int64_t kh, std::int64_t kw, std::int64_t oh,
    std::int64_t OH, std::int64_t OW, const float* bias, bool relu, float* y) {
  float spill[NM][kTile];
  for (std::int64_t ow0 = 0; ow0 < OW; ow0 += kTile) {
    bool whole = ow0 + kTile <= OW;
    float* out[NM];
    for (int k = 0; k < NM; ++k) out[k] = whole ? y + ((m0 + k) * OH + oh) * OW + ow0 : spill[k];
    tile<NM>(xp, C, Hp, Wp, packed, M, m0, kh, kw, oh, ow0, bias, relu, out);
    if (!whole)
      for (int k = 0; k < NM; ++k)
        std::memcpy(y + ((m0 + k) * OH + oh) * OW + ow0, spill[k], (OW - ow0) * 4);
  }
}

}  // namespace

void direct_conv(const float* x, std::int64_t C, std::int64_t H, std::int64_t W,
                 const float* packed, std::int64_t M, std::int64_t kh, std::int64_t kw,
                 std::int64_t ph0, std::int64_t pw0, std::int64_t ph1, std::int64_t pw1,
                 const float* bias, bool relu, float* y) {
  const std::int64_t OH = H + ph0 + ph1 - kh + 1, OW = W + pw0 + pw1 - kw + 1;
  // The padded input, wide enough that the last tile of a row reads zeros, not past it.
  const std::int64_t Hp = H + ph0 + ph1;
  const std::int64_t Wp = (OW + kTile - 1) / kTile * kTile + kw - 1;
  Tensor padded = Tensor::zeros(DType::f32, {C * Hp * Wp});
  float* xp = padded.data<float>();
  for (std::int64_t c = 0; c < C; ++c)
    for (std::int64_t h = 0; h < H; ++h)
      std::memcpy(xp + (c * Hp + h + ph0) * Wp + pw0, x + (c * H + h) * W, W * sizeof(float));
  // Row by row, all filters before the next row: the input rows one output row
  // reads stay in the cache while every filter passes over them.
  for (std::int64_t oh = 0; oh < OH; ++oh) {
    std::int64_t m0 = 0;
    for (; m0 + 4 <= M; m0 += 4)
      row_of_filters<4>(xp, C, Hp, Wp, packed, M, m0, kh, kw, oh, OH, OW, bias, relu, y);
    for (; m0 < M; ++m0)
      row_of_filters<1>(xp, C, Hp, Wp, packed, M, m0, kh, kw, oh, OH, OW, bias, relu, y);
  }
}

}  // namespace zib::nn
