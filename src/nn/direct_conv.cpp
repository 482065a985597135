#include "nn/direct_conv.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "nn/tensor.h"
#include "nn/vector_path.h"

namespace zib::nn {

std::vector<float> pack_direct_filters(const float* w, std::int64_t M, std::int64_t C,
                                       std::int64_t kh, std::int64_t kw) {
  const std::int64_t blocks = (M + kFilterBlock - 1) / kFilterBlock;
  std::vector<float> p(static_cast<std::size_t>(blocks * C * kh * kw * kFilterBlock), 0.0f);
  for (std::int64_t m = 0; m < M; ++m)
    for (std::int64_t c = 0; c < C; ++c)
      for (std::int64_t i = 0; i < kh; ++i)
        for (std::int64_t j = 0; j < kw; ++j)
          p[packed_filter_index(C, kh, kw, m, c, i, j)] = w[((m * C + c) * kh + i) * kw + j];
  return p;
}

bool direct_conv_available() {
  return vector_path() >= VectorPath::avx2;
}

namespace {

// The input with its pads as zeros, each row Wp long: at least the padded width,
// wide enough that a row's last tile of `tile` positions reads zeros, not past it,
// and a whole number of cache lines, so that every row starts on one.
struct Padded {
  Tensor keep;
  const float* x = nullptr;
  std::int64_t Hp = 0, Wp = 0;
};

std::int64_t padded_width(const DirectConvShape& s, std::int64_t tile) {
  return ((s.out_w() + tile - 1) / tile * tile + s.kw - 1 + 15) / 16 * 16;
}

Padded pad_input(const float* x, const DirectConvShape& s, std::int64_t tile) {
  Padded p;
  p.Hp = s.H + s.ph0 + s.ph1;
  p.Wp = padded_width(s, tile);
  p.keep = Tensor::empty(DType::f32, {s.C * p.Hp * p.Wp});
  float* xp = p.keep.data<float>();
  const std::int64_t right = p.Wp - s.pw0 - s.W;
  for (std::int64_t c = 0; c < s.C; ++c) {
    float* plane = xp + c * p.Hp * p.Wp;
    std::fill_n(plane, s.ph0 * p.Wp, 0.0f);
    for (std::int64_t h = 0; h < s.H; ++h) {
      float* row = plane + (h + s.ph0) * p.Wp;
      std::fill_n(row, s.pw0, 0.0f);
      std::memcpy(row + s.pw0, x + (c * s.H + h) * s.W, s.W * sizeof(float));
      std::fill_n(row + s.pw0 + s.W, right, 0.0f);
    }
    std::fill_n(plane + (s.H + s.ph0) * p.Wp, s.ph1 * p.Wp, 0.0f);
  }
  p.x = xp;
  return p;
}

// ---- plain ----

// One filter at a time, one tap at a time over whole output rows: the loops the
// compiler vectorises for any x86-64, and the reference of the other paths (the
// sums run in the same order, channel, kernel row, kernel column).
void direct_conv_plain(const Padded& p, const DirectConvShape& s, const float* packed,
                       const float* bias, bool relu, float* y) {
  const std::int64_t OH = s.out_h(), OW = s.out_w();
  for (std::int64_t m = 0; m < s.M; ++m)
    for (std::int64_t oh = 0; oh < OH; ++oh) {
      float* out = y + (m * OH + oh) * OW;
      std::fill_n(out, OW, bias ? bias[m] : 0.0f);
      for (std::int64_t c = 0; c < s.C; ++c)
        for (std::int64_t i = 0; i < s.kh; ++i) {
          const float* row = p.x + (c * p.Hp + oh + i) * p.Wp;
          for (std::int64_t j = 0; j < s.kw; ++j) {
            const float w = packed[packed_filter_index(s.C, s.kh, s.kw, m, c, i, j)];
            for (std::int64_t ow = 0; ow < OW; ++ow) out[ow] += w * row[ow + j];
          }
        }
      if (relu)
        for (std::int64_t ow = 0; ow < OW; ++ow) out[ow] = out[ow] > 0.0f ? out[ow] : 0.0f;
    }
}

// ---- AVX2 + FMA ----

constexpr std::int64_t kTile2 = 24;  // output positions per tile (three vectors of 8)

// Accumulates NM filters over one tile of kTile2 positions in each of NR output rows
// from oh on. Four filters by one row, or one filter by three rows, keep enough
// sums in flight for the multiply-add units.
template <int NM, int NR>
__attribute__((target("avx2,fma"))) inline void tile2(const Padded& p, const DirectConvShape& s,
                                                      const float* packed, std::int64_t m0,
                                                      std::int64_t oh, std::int64_t ow0,
                                                      const float* bias, bool relu,
                                                      float* out[NR][NM]) {
  const std::int64_t Hp = p.Hp, Wp = p.Wp, kh = s.kh, kw = s.kw;
  static_assert(kFilterBlock % 4 == 0);  // a tile's filters never straddle two blocks
  __m256 acc[NR][NM][3];
#pragma GCC unroll 4
  for (int r = 0; r < NR; ++r)
#pragma GCC unroll 4
    for (int k = 0; k < NM; ++k)
      acc[r][k][0] = acc[r][k][1] = acc[r][k][2] = _mm256_set1_ps(bias ? bias[m0 + k] : 0.0f);
  const float* block = packed + packed_filter_index(s.C, kh, kw, m0, 0, 0, 0);
  for (std::int64_t c = 0; c < s.C; ++c)
    for (std::int64_t i = 0; i < kh; ++i) {
      const float* row = p.x + (c * Hp + oh + i) * Wp + ow0;
      const float* wrow = block + ((c * kh + i) * kw) * kFilterBlock;
      for (std::int64_t j = 0; j < kw; ++j) {
        const float* wv = wrow + j * kFilterBlock;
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
__attribute__((target("avx2,fma"))) void rows_of_filters2(const Padded& p, const DirectConvShape& s,
                                                          const float* packed, std::int64_t m0,
                                                          std::int64_t oh, const float* bias,
                                                          bool relu, float* y) {
  const std::int64_t OH = s.out_h(), OW = s.out_w();
  float spill[NR][NM][kTile2];
  for (std::int64_t ow0 = 0; ow0 < OW; ow0 += kTile2) {
    bool whole = ow0 + kTile2 <= OW;
    float* out[NR][NM];
    for (int r = 0; r < NR; ++r)
      for (int k = 0; k < NM; ++k)
        out[r][k] = whole ? y + ((m0 + k) * OH + oh + r) * OW + ow0 : spill[r][k];
    tile2<NM, NR>(p, s, packed, m0, oh, ow0, bias, relu, out);
    if (!whole)
      for (int r = 0; r < NR; ++r)
        for (int k = 0; k < NM; ++k)
          std::memcpy(y + ((m0 + k) * OH + oh + r) * OW + ow0, spill[r][k], (OW - ow0) * 4);
  }
}

void direct_conv_avx2(const Padded& p, const DirectConvShape& s, const float* packed,
                      const float* bias, bool relu, float* y) {
  const std::int64_t OH = s.out_h(), M = s.M;
  // Three rows at a time, all filters before the next rows: the input rows they
  // read stay in the cache while every filter passes over them.
  for (std::int64_t oh = 0; oh < OH; oh += 3) {
    const std::int64_t rows = std::min<std::int64_t>(3, OH - oh);
    std::int64_t m0 = 0;
    for (; m0 + 4 <= M; m0 += 4)
      for (std::int64_t r = 0; r < rows; ++r)
        rows_of_filters2<4, 1>(p, s, packed, m0, oh + r, bias, relu, y);
    for (; m0 < M; ++m0)
      if (rows == 3)
        rows_of_filters2<1, 3>(p, s, packed, m0, oh, bias, relu, y);
      else
        for (std::int64_t r = 0; r < rows; ++r)
          rows_of_filters2<1, 1>(p, s, packed, m0, oh + r, bias, relu, y);
  }
}

// ---- AVX-512 ----

constexpr std::int64_t kTile5 = 48;  // output positions per tile (up to three vectors of 16)

// NM filters from m0 over one tile of NV vectors (NV * 16 positions) in each of NR
// output rows from oh on: up to 24 sums in registers, each input vector read once for
// all NM filters and each weight broadcast once for all NR rows. Few filters take
// several rows, so that enough independent sums are in flight for the multiply-add
// units. A row's last tile takes only the vectors it needs (NV below three), so no
// multiply-adds go to positions past the row. `mask` selects the positions of each
// vector inside the row.
template <int NM, int NR, int NV>
ZIB_AVX512 inline void tile5(const Padded& p, const DirectConvShape& s, const float* packed,
                             std::int64_t m0, std::int64_t oh, std::int64_t ow0, const float* bias,
                             bool relu, const __mmask16 mask[3], float* y) {
  const std::int64_t Hp = p.Hp, Wp = p.Wp, kh = s.kh, kw = s.kw;
  const std::int64_t OH = s.out_h(), OW = s.out_w();
  __m512 acc[NR][NM][NV];
#pragma GCC unroll 3
  for (int r = 0; r < NR; ++r)
#pragma GCC unroll 8
    for (int k = 0; k < NM; ++k)
#pragma GCC unroll 3
      for (int v = 0; v < NV; ++v) acc[r][k][v] = _mm512_set1_ps(bias ? bias[m0 + k] : 0.0f);
  const float* wv = packed + packed_filter_index(s.C, kh, kw, m0, 0, 0, 0);
  for (std::int64_t c = 0; c < s.C; ++c) {
    const float* plane = p.x + (c * Hp + oh) * Wp + ow0;
    for (std::int64_t i = 0; i < kh; ++i) {
      const float* row = plane + i * Wp;
      for (std::int64_t j = 0; j < kw; ++j, wv += kFilterBlock) {
        // Every row's input vectors first, then one weight at a time: at most 28
        // vectors live (24 sums), where holding all NM weights as well would spill
        // sums to the stack inside this loop.
        __m512 x[NR][NV];
#pragma GCC unroll 3
        for (int r = 0; r < NR; ++r)
#pragma GCC unroll 3
          for (int v = 0; v < NV; ++v) x[r][v] = _mm512_loadu_ps(row + r * Wp + j + 16 * v);
#pragma GCC unroll 8
        for (int k = 0; k < NM; ++k) {
          const __m512 w = _mm512_set1_ps(wv[k]);
#pragma GCC unroll 3
          for (int r = 0; r < NR; ++r)
#pragma GCC unroll 3
            for (int v = 0; v < NV; ++v) acc[r][k][v] = _mm512_fmadd_ps(w, x[r][v], acc[r][k][v]);
        }
      }
    }
  }
  const __m512 zero = _mm512_setzero_ps();
#pragma GCC unroll 3
  for (int r = 0; r < NR; ++r)
#pragma GCC unroll 8
    for (int k = 0; k < NM; ++k) {
      float* out = y + ((m0 + k) * OH + oh + r) * OW + ow0;
#pragma GCC unroll 3
      for (int v = 0; v < NV; ++v)
        _mm512_mask_storeu_ps(out + 16 * v, mask[v],
                              relu ? _mm512_max_ps(acc[r][k][v], zero) : acc[r][k][v]);
    }
}

template <int NM, int NR, int NV>
ZIB_AVX512 void filters5(const Padded& p, const DirectConvShape& s, const float* packed,
                         std::int64_t m0, std::int64_t oh, std::int64_t ow0, const float* bias,
                         bool relu, const __mmask16 mask[3], float* y) {
  tile5<NM, NR, NV>(p, s, packed, m0, oh, ow0, bias, relu, mask, y);
}

using Filters5 = void (*)(const Padded&, const DirectConvShape&, const float*, std::int64_t,
                          std::int64_t, std::int64_t, const float*, bool, const __mmask16[3],
                          float*);
// By filter count: one row at a time, and the rows a tile of that many filters takes;
// each for a tile of NV vectors.
template <int NV>
constexpr Filters5 kFilters5[] = {filters5<1, 1, NV>, filters5<2, 1, NV>, filters5<3, 1, NV>,
                                  filters5<4, 1, NV>, filters5<5, 1, NV>, filters5<6, 1, NV>,
                                  filters5<7, 1, NV>, filters5<8, 1, NV>};
template <int NV>
constexpr Filters5 kFilters5Rows[] = {filters5<1, 3, NV>, filters5<2, 3, NV>, filters5<3, 2, NV>};
constexpr std::int64_t kRows5[] = {3, 3, 2};

Filters5 pick_filters5(std::int64_t nm, bool several, std::int64_t vectors) {
  const Filters5* const one_row[] = {kFilters5<1>, kFilters5<2>, kFilters5<3>};
  const Filters5* const rows[] = {kFilters5Rows<1>, kFilters5Rows<2>, kFilters5Rows<3>};
  return (several ? rows : one_row)[vectors - 1][nm - 1];
}

void direct_conv_avx512(const Padded& p, const DirectConvShape& s, const float* packed,
                        const float* bias, bool relu, float* y) {
  const std::int64_t OH = s.out_h(), OW = s.out_w(), M = s.M;
  // One block of filters at a time over the whole output: its weights stay in the
  // first-level cache while the input streams past in row order.
  for (std::int64_t m0 = 0; m0 < M; m0 += kFilterBlock) {
    const std::int64_t nm = std::min<std::int64_t>(kFilterBlock, M - m0);
    const std::int64_t rows = nm <= 3 ? kRows5[nm - 1] : 1;
    for (std::int64_t oh = 0; oh < OH;) {
      const bool several = rows > 1 && oh + rows <= OH;
      for (std::int64_t ow0 = 0; ow0 < OW; ow0 += kTile5) {
        __mmask16 mask[3];
        for (int v = 0; v < 3; ++v) {
          const std::int64_t left = std::clamp<std::int64_t>(OW - ow0 - 16 * v, 0, 16);
          mask[v] = static_cast<__mmask16>((1u << left) - 1u);
        }
        const std::int64_t vectors = std::min<std::int64_t>(3, (OW - ow0 + 15) / 16);
        pick_filters5(nm, several, vectors)(p, s, packed, m0, oh, ow0, bias, relu, mask, y);
      }
      oh += several ? rows : 1;
    }
  }
}

std::int64_t path_tile(VectorPath path) {
  return path == VectorPath::avx512 ? kTile5 : path == VectorPath::avx2 ? kTile2 : 1;
}

// The convolution of an input already padded for `path`'s tiles.
void run_padded(const Padded& p, const DirectConvShape& s, const float* packed, const float* bias,
                bool relu, float* y, VectorPath path) {
  switch (path) {
    case VectorPath::avx512:
      return direct_conv_avx512(p, s, packed, bias, relu, y);
    case VectorPath::avx2:
      return direct_conv_avx2(p, s, packed, bias, relu, y);
    case VectorPath::plain:
      return direct_conv_plain(p, s, packed, bias, relu, y);
  }
}

}  // namespace

void direct_conv(const float* x, const DirectConvShape& s, const float* packed, const float* bias,
                 bool relu, float* y, VectorPath path) {
  path = std::min(path, best_vector_path());
  run_padded(pad_input(x, s, path_tile(path)), s, packed, bias, relu, y, path);
}

void direct_conv(const float* x, const DirectConvShape& s, const float* packed, const float* bias,
                 bool relu, float* y) {
  direct_conv(x, s, packed, bias, relu, y, vector_path());
}

}  // namespace zib::nn

namespace zib::nn {

std::vector<float> pack_row_pair_filters(const float* w, std::int64_t M, std::int64_t C,
                                         std::int64_t kw) {
  // The kernel rows g0, g1, g2 become g0, (g0 + g1 + g2) / 2, (g0 - g1 + g2) / 2, g2.
  std::vector<float> rows[4];
  for (auto& r : rows) r.resize(static_cast<std::size_t>(M * C * kw));
  for (std::int64_t mc = 0; mc < M * C; ++mc)
    for (std::int64_t j = 0; j < kw; ++j) {
      const float g0 = w[(mc * 3 + 0) * kw + j], g1 = w[(mc * 3 + 1) * kw + j],
                  g2 = w[(mc * 3 + 2) * kw + j];
      rows[0][mc * kw + j] = g0;
      rows[1][mc * kw + j] = 0.5f * (g0 + g1 + g2);
      rows[2][mc * kw + j] = 0.5f * (g0 - g1 + g2);
      rows[3][mc * kw + j] = g2;
    }
  std::vector<float> packed;
  for (const auto& r : rows) {
    auto p = pack_direct_filters(r.data(), M, C, 1, kw);
    packed.insert(packed.end(), p.begin(), p.end());
  }
  return packed;
}

namespace {

// The sums and differences of one pair's four input rows d (see row_pair_conv), at
// t, t + plane, t + 2 plane and t + 3 plane.
ZIB_AVX512 void mix_rows5(const float* const d[4], std::int64_t n, float* t, std::int64_t plane) {
  for (std::int64_t i = 0; i < n; i += 16) {
    const __mmask16 k = static_cast<__mmask16>((1u << std::min<std::int64_t>(16, n - i)) - 1u);
    const __m512 v0 = _mm512_maskz_loadu_ps(k, d[0] + i), v1 = _mm512_maskz_loadu_ps(k, d[1] + i),
                 v2 = _mm512_maskz_loadu_ps(k, d[2] + i), v3 = _mm512_maskz_loadu_ps(k, d[3] + i);
    _mm512_mask_storeu_ps(t + i, k, _mm512_sub_ps(v0, v2));
    _mm512_mask_storeu_ps(t + plane + i, k, _mm512_add_ps(v1, v2));
    _mm512_mask_storeu_ps(t + 2 * plane + i, k, _mm512_sub_ps(v2, v1));
    _mm512_mask_storeu_ps(t + 3 * plane + i, k, _mm512_sub_ps(v1, v3));
  }
}

void mix_rows(const float* const d[4], std::int64_t n, float* t, std::int64_t plane,
              VectorPath path) {
  if (path == VectorPath::avx512) return mix_rows5(d, n, t, plane);
  for (std::int64_t i = 0; i < n; ++i) {
    const float v0 = d[0][i], v1 = d[1][i], v2 = d[2][i], v3 = d[3][i];
    t[i] = v0 - v2;
    t[plane + i] = v1 + v2;
    t[2 * plane + i] = v2 - v1;
    t[3 * plane + i] = v1 - v3;
  }
}

// One pair of output rows from the four products m: y0 = m0 + m1 + m2 + b and
// y1 = m1 - m2 - m3 + b (y1 null past the last row).
ZIB_AVX512 void combine_rows5(const float* const m[4], std::int64_t n, float b, bool relu,
                              float* y0, float* y1) {
  const __m512 bias = _mm512_set1_ps(b), zero = _mm512_setzero_ps();
  for (std::int64_t i = 0; i < n; i += 16) {
    const __mmask16 k = static_cast<__mmask16>((1u << std::min<std::int64_t>(16, n - i)) - 1u);
    const __m512 m0 = _mm512_maskz_loadu_ps(k, m[0] + i), m1 = _mm512_maskz_loadu_ps(k, m[1] + i),
                 m2 = _mm512_maskz_loadu_ps(k, m[2] + i), m3 = _mm512_maskz_loadu_ps(k, m[3] + i);
    const __m512 v0 = _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(m0, m1), m2), bias);
    _mm512_mask_storeu_ps(y0 + i, k, relu ? _mm512_max_ps(v0, zero) : v0);
    if (!y1) continue;
    const __m512 v1 = _mm512_add_ps(_mm512_sub_ps(_mm512_sub_ps(m1, m2), m3), bias);
    _mm512_mask_storeu_ps(y1 + i, k, relu ? _mm512_max_ps(v1, zero) : v1);
  }
}

void combine_rows(const float* const m[4], std::int64_t n, float b, bool relu, float* y0, float* y1,
                  VectorPath path) {
  if (path == VectorPath::avx512) return combine_rows5(m, n, b, relu, y0, y1);
  for (std::int64_t i = 0; i < n; ++i) {
    const float v = m[0][i] + m[1][i] + m[2][i] + b;
    y0[i] = relu && v < 0.0f ? 0.0f : v;
  }
  if (y1)
    for (std::int64_t i = 0; i < n; ++i) {
      const float v = m[1][i] - m[2][i] - m[3][i] + b;
      y1[i] = relu && v < 0.0f ? 0.0f : v;
    }
}

}  // namespace

void row_pair_conv(const float* x, const DirectConvShape& s, const float* packed, const float* bias,
                   bool relu, float* y, VectorPath path) {
  path = std::min(path, best_vector_path());
  const std::int64_t OH = s.out_h(), OW = s.out_w(), pairs = (OH + 1) / 2;
  const std::int64_t part = (s.M + kFilterBlock - 1) / kFilterBlock * kFilterBlock * s.C * s.kw;
  const DirectConvShape one_row{s.C, 1, s.W, s.M, 1, s.kw, 0, s.pw0, 0, s.pw1};
  const std::int64_t Wp = padded_width(one_row, path_tile(path));
  // A few pairs at a time, so that the mixed rows and the four products stay in the
  // second-level cache between being written and read.
  constexpr std::int64_t kChunk = 8;
  Tensor mixed = Tensor::zeros(DType::f32, {4 * s.C * kChunk * Wp});
  Tensor products = Tensor::empty(DType::f32, {4 * s.M * kChunk * OW});
  const std::vector<float> zeros(static_cast<std::size_t>(s.W), 0.0f);  // the padding rows
  for (std::int64_t r0 = 0; r0 < pairs; r0 += kChunk) {
    const std::int64_t rows = std::min(kChunk, pairs - r0);
    const std::int64_t plane = s.C * rows * Wp, out_plane = s.M * rows * OW;
    // Input rows d0 .. d3 of each pair (2 r .. 2 r + 3 of the padded input) as
    // d0 - d2, d1 + d2, d2 - d1, d1 - d3, each row between its zero pads.
    float* t = mixed.data<float>();
    for (std::int64_t c = 0; c < s.C; ++c)
      for (std::int64_t r = 0; r < rows; ++r) {
        const float* d[4];
        for (int k = 0; k < 4; ++k) {
          const std::int64_t h = 2 * (r0 + r) + k - s.ph0;
          d[k] = h >= 0 && h < s.H ? x + (c * s.H + h) * s.W : zeros.data();
        }
        float* t0 = t + (c * rows + r) * Wp + s.pw0;
        mix_rows(d, s.W, t0, plane, path);
      }
    // The four row convolutions, then y0 = m0 + m1 + m2 and y1 = m1 - m2 - m3.
    DirectConvShape row = one_row;
    row.H = rows;
    float* m = products.data<float>();
    for (int k = 0; k < 4; ++k) {
      Padded p;
      p.x = t + k * plane;
      p.Hp = rows, p.Wp = Wp;
      run_padded(p, row, packed + k * part, nullptr, false, m + k * out_plane, path);
    }
    for (std::int64_t f = 0; f < s.M; ++f) {
      const float b = bias ? bias[f] : 0.0f;
      for (std::int64_t r = 0; r < rows; ++r) {
        const float* m0 = m + (f * rows + r) * OW;
        const float* m1 = m0 + out_plane;
        const float* m2 = m1 + out_plane;
        const float* m3 = m2 + out_plane;
        const std::int64_t oh = 2 * (r0 + r);
        float* y0 = y + (f * OH + oh) * OW;
        const float* m_row[4] = {m0, m1, m2, m3};
        combine_rows(m_row, OW, b, relu, y0, oh + 1 < OH ? y0 + OW : nullptr, path);
      }
    }
  }
}

}  // namespace zib::nn
