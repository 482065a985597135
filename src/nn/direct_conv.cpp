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

// Accumulates NM filters over one tile of kTile positions in each of NR output rows
// from oh on. Four filters by one row, or one filter by three rows, keep enough
// sums in flight for the multiply-add units.
template <int NM, int NR>
__attribute__((target("avx2,fma"))) inline void tile(
    const float* xp, std::int64_t C, std::int64_t Hp, std::int64_t Wp, const float* packed,
    std::int64_t M, std::int64_t m0, std::int64_t kh, std::int64_t kw, std::int64_t oh,
    std::int64_t ow0, const float* bias, bool relu, float* out[NR][NM]) {
  __m256 acc[NR][NM][3];
#pragma GCC unroll 4
  for (int r = 0; r < NR; ++r)
#pragma GCC unroll 4
    for (int k = 0; k < NM; ++k)
      acc[r][k][0] = acc[r][k][1] = acc[r][k][2] = _mm256_set1_ps(bias ? bias[m0 + k] : 0.0f);
  for (std::int64_t c = 0; c < C; ++c)
    for (std::int64_t i = 0; i < kh; ++i) {
      const float* row = xp + (c * Hp + oh + i) * Wp + ow0;
      const float* wrow = packed + ((c * kh + i) * kw) * M + m0;
      for (std::int64_t j = 0; j < kw; ++j) {
        const float* wv = wrow + j * M;
#pragma GCC unroll 4
        for (int r = 0; r < NR; ++r) {
          __m256 x0 = _mm256_loadu_ps(row + r * Wp + j);
          __m256 x1 = _mm256_loadu_ps(row + r * Wp + j + 8);
          __m256 x2 = _mm256_loadu_ps(row + r * Wp + j + 16);
#pragma GCC unroll 4
          for (int k = 0; k < NM; ++k) {
            __m256 wk = _mm256_broadcast_ss(wv + k);
            acc[r][k][0] = _mm256_fmadd_ps(wk, x0, acc[r][k][0]);
            acc[r][k][1] = _mm256_fmadd_ps(wk, x1, acc[r][k][1]);
            acc[r][k][2] = _mm256_fmadd_ps(wk, x2, acc[r][k][2]);
          }
        }
      }
    }
  const __m256 zero = _mm256_setzero_ps();
#pragma GCC unroll 4
  for (int r = 0; r < NR; ++r)
#pragma GCC unroll 4
    for (int k = 0; k < NM; ++k)
#pragma GCC unroll 3
      for (int v = 0; v < 3; ++v)
        _mm256_storeu_ps(out[r][k] + 8 * v,
                         relu ? _mm256_max_ps(acc[r][k][v], zero) : acc[r][k][v]);
}

// Filters m0 .. m0 + NM - 1 over output rows oh .. oh + NR - 1.
template <int NM, int NR>
__attribute__((target("avx2,fma"))) void rows_of_filters(
    const float* xp, std::int64_t C, std::int64_t Hp, std::int64_t Wp, const float* packed,
    std::int64_t M, std::int64_t m0, std::int64_t kh, std::int64_t kw, std::int64_t oh,
    std::int64_t OH, std::int64_t OW, const float* bias, bool relu, float* y) {
  float spill[NR][NM][kTile];
  for (std::int64_t ow0 = 0; ow0 < OW; ow0 += kTile) {
    bool whole = ow0 + kTile <= OW;
    float* out[NR][NM];
    for (int r = 0; r < NR; ++r)
      for (int k = 0; k < NM; ++k)
        out[r][k] = whole ? y + ((m0 + k) * OH + oh + r) * OW + ow0 : spill[r][k];
    tile<NM, NR>(xp, C, Hp, Wp, packed, M, m0, kh, kw, oh, ow0, bias, relu, out);
    if (!whole)
      for (int r = 0; r < NR; ++r)
        for (int k = 0; k < NM; ++k)
          std::memcpy(y + ((m0 + k) * OH + oh + r) * OW + ow0, spill[r][k], (OW - ow0) * 4);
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
  // Three rows at a time, all filters before the next rows: the input rows they
  // read stay in the cache while every filter passes over them.
  for (std::int64_t oh = 0; oh < OH; oh += 3) {
    const std::int64_t rows = std::min<std::int64_t>(3, OH - oh);
    std::int64_t m0 = 0;
    for (; m0 + 4 <= M; m0 += 4)
      for (std::int64_t r = 0; r < rows; ++r)
        rows_of_filters<4, 1>(xp, C, Hp, Wp, packed, M, m0, kh, kw, oh + r, OH, OW, bias, relu, y);
    for (; m0 < M; ++m0)
      if (rows == 3)
        rows_of_filters<1, 3>(xp, C, Hp, Wp, packed, M, m0, kh, kw, oh, OH, OW, bias, relu, y);
      else
        for (std::int64_t r = 0; r < rows; ++r)
          rows_of_filters<1, 1>(xp, C, Hp, Wp, packed, M, m0, kh, kw, oh + r, OH, OW, bias, relu,
                                y);
  }
}

}  // namespace zib::nn
