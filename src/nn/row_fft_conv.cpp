#include "nn/row_fft_conv.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

#include "nn/tensor.h"
#include "nn/vector_path.h"

namespace zib::nn {

namespace {

constexpr std::int64_t kLanes = 16;  // transforms at once, one a lane
constexpr std::int64_t kBlockM = 8;  // filters whose sums stay in registers

std::int64_t transform_length(std::int64_t kw) {
  // Blocks of at least twice the overlap keep the outputs a block gives above
  // half its length.
  return std::max<std::int64_t>(32, std::bit_ceil(static_cast<std::uint64_t>(3 * (kw - 1))));
}

struct Twiddles {
  const float* re;
  const float* im;
};

// 16 complex values, one a lane.
struct Lanes {
  __m512 r, i;
};

// A transform's butterflies: (a, b) becomes (a + b, (a - b) w) going forward and
// (a + b w*, a - b w*) going back, w the twiddle t (one at t = 0).
ZIB_AVX512 inline void forward_butterfly(Lanes& a, Lanes& b, const Twiddles& tw, std::int64_t t) {
  const __m512 dr = _mm512_sub_ps(a.r, b.r), di = _mm512_sub_ps(a.i, b.i);
  a.r = _mm512_add_ps(a.r, b.r), a.i = _mm512_add_ps(a.i, b.i);
  if (t == 0) {
    b.r = dr, b.i = di;
    return;
  }
  const __m512 wr = _mm512_set1_ps(tw.re[t]), wi = _mm512_set1_ps(tw.im[t]);
  b.r = _mm512_fmsub_ps(dr, wr, _mm512_mul_ps(di, wi));
  b.i = _mm512_fmadd_ps(dr, wi, _mm512_mul_ps(di, wr));
}

ZIB_AVX512 inline void inverse_butterfly(Lanes& a, Lanes& b, const Twiddles& tw, std::int64_t t) {
  __m512 yr = b.r, yi = b.i;
  if (t != 0) {
    const __m512 wr = _mm512_set1_ps(tw.re[t]), wi = _mm512_set1_ps(tw.im[t]);
    yr = _mm512_fmadd_ps(b.r, wr, _mm512_mul_ps(b.i, wi));
    yi = _mm512_fmsub_ps(b.i, wr, _mm512_mul_ps(b.r, wi));
  }
  b.r = _mm512_sub_ps(a.r, yr), b.i = _mm512_sub_ps(a.i, yi);
  a.r = _mm512_add_ps(a.r, yr), a.i = _mm512_add_ps(a.i, yi);
}

// The points of one transform pass: point k at re/im + k * stride.
struct Points {
  float* re;
  float* im;
  std::int64_t stride;
  ZIB_AVX512 Lanes load(std::int64_t k) const {
    return {_mm512_loadu_ps(re + k * stride), _mm512_loadu_ps(im + k * stride)};
  }
  ZIB_AVX512 void store(std::int64_t k, const Lanes& v) const {
    _mm512_storeu_ps(re + k * stride, v.r);
    _mm512_storeu_ps(im + k * stride, v.i);
  }
};

// Two stages of the transforms over the points four at a time, each point loaded
// and stored once for both: stages len and len / 2 going forward, len / 2 and len
// going back.
template <bool kForward>
ZIB_AVX512 void two_stages(const Points& x, std::int64_t n, std::int64_t len, const Twiddles& tw) {
  const std::int64_t half = len / 2, quarter = len / 4, step = n / len;
  for (std::int64_t s0 = 0; s0 < n; s0 += len)
    for (std::int64_t j = 0; j < quarter; ++j) {
      const std::int64_t k = s0 + j;
      Lanes a = x.load(k), b = x.load(k + quarter), c = x.load(k + half),
            d = x.load(k + half + quarter);
      if constexpr (kForward) {
        forward_butterfly(a, c, tw, j * step);
        forward_butterfly(b, d, tw, (j + quarter) * step);
        forward_butterfly(a, b, tw, 2 * j * step);
        forward_butterfly(c, d, tw, 2 * j * step);
      } else {
        inverse_butterfly(a, b, tw, 2 * j * step);
        inverse_butterfly(c, d, tw, 2 * j * step);
        inverse_butterfly(a, c, tw, j * step);
        inverse_butterfly(b, d, tw, (j + quarter) * step);
      }
      x.store(k, a), x.store(k + quarter, b), x.store(k + half, c);
      x.store(k + half + quarter, d);
    }
}

// The stage of neighbouring points, whose twiddle is one.
template <bool kForward>
ZIB_AVX512 void pairs_stage(const Points& x, std::int64_t n, const Twiddles& tw) {
  for (std::int64_t k = 0; k < n; k += 2) {
    Lanes a = x.load(k), b = x.load(k + 1);
    if constexpr (kForward)
      forward_butterfly(a, b, tw, 0);
    else
      inverse_butterfly(a, b, tw, 0);
    x.store(k, a), x.store(k + 1, b);
  }
}

// In place, 16 transforms of n points: decimation in frequency, so the spectrum
// comes out in bit-reversed order, which the products never need undone.
ZIB_AVX512 void forward_transforms(float* re, float* im, std::int64_t stride, std::int64_t n,
                                   const Twiddles& tw) {
  const Points x{re, im, stride};
  std::int64_t len = n;
  for (; len >= 4; len >>= 2) two_stages<true>(x, n, len, tw);
  if (len == 2) pairs_stage<true>(x, n, tw);
}

// The inverse of forward_transforms times n: bit-reversed spectrum in, points out in
// order (decimation in time with the conjugate twiddles), its stages in the reverse
// order.
ZIB_AVX512 void inverse_transforms(float* re, float* im, std::int64_t stride, std::int64_t n,
                                   const Twiddles& tw) {
  const Points x{re, im, stride};
  std::int64_t len = 4;
  if (std::countr_zero(static_cast<std::uint64_t>(n)) % 2 == 1) {
    pairs_stage<false>(x, n, tw);
    len = 8;
  }
  for (; len <= n; len <<= 2) two_stages<false>(x, n, len, tw);
}

// Input rows and output spectra are held position by position: at each spectrum
// position k, every channel's (or filter's) real then imaginary part of its rows, so
// that the products read one short stretch a position. A few floats of padding
// between positions keep the transforms' strided points off one cache set.
constexpr std::int64_t kSlotRows = 2 * kLanes;  // the rows of z held: one vector of
                                                // rows and the kernel rows below it

// The spectra of 16 output row pairs of 8 filters at once, at every position:
// y[k][m] = sum over channels c and kernel rows i of z[k][c] (rows i on) times
// g[m][k][c][i].
ZIB_AVX512 void multiply_spectra(const float* z, std::int64_t zs, std::int64_t C, std::int64_t kh,
                                 std::int64_t n, const float* g, float* y, std::int64_t ys) {
  for (std::int64_t k = 0; k < n; ++k) {
    __m512 ar[kBlockM], ai[kBlockM];
#pragma GCC unroll 8
    for (int m = 0; m < kBlockM; ++m) ar[m] = ai[m] = _mm512_setzero_ps();
    const float* gk = g + k * C * kh * 2 * kBlockM;
    const float* zk = z + k * zs;
    for (std::int64_t c = 0; c < C; ++c)
      for (std::int64_t i = 0; i < kh; ++i, gk += 2 * kBlockM) {
        const __m512 xr = _mm512_loadu_ps(zk + 2 * c * kSlotRows + i);
        const __m512 xi = _mm512_loadu_ps(zk + (2 * c + 1) * kSlotRows + i);
#pragma GCC unroll 8
        for (int m = 0; m < kBlockM; ++m) {
          const __m512 wr = _mm512_set1_ps(gk[m]), wi = _mm512_set1_ps(gk[kBlockM + m]);
          ar[m] = _mm512_fmadd_ps(wr, xr, ar[m]);
          ar[m] = _mm512_fnmadd_ps(wi, xi, ar[m]);
          ai[m] = _mm512_fmadd_ps(wr, xi, ai[m]);
          ai[m] = _mm512_fmadd_ps(wi, xr, ai[m]);
        }
      }
    float* yk = y + k * ys;
#pragma GCC unroll 8
    for (int m = 0; m < kBlockM; ++m) {
      _mm512_storeu_ps(yk + 2 * m * kLanes, ar[m]);
      _mm512_storeu_ps(yk + (2 * m + 1) * kLanes, ai[m]);
    }
  }
}

// 16 vectors of 16 as rows of a matrix, transposed in place.
ZIB_AVX512 inline void transpose16(__m512 r[16]) {
  __m512 t[16];
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) {
    t[2 * i] = _mm512_unpacklo_ps(r[2 * i], r[2 * i + 1]);
    t[2 * i + 1] = _mm512_unpackhi_ps(r[2 * i], r[2 * i + 1]);
  }
  // Each 128-bit lane L of r[4 i + k]: rows 4 i .. 4 i + 3 of column 4 L + k.
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    r[4 * i] = _mm512_shuffle_ps(t[4 * i], t[4 * i + 2], 0x44);
    r[4 * i + 1] = _mm512_shuffle_ps(t[4 * i], t[4 * i + 2], 0xEE);
    r[4 * i + 2] = _mm512_shuffle_ps(t[4 * i + 1], t[4 * i + 3], 0x44);
    r[4 * i + 3] = _mm512_shuffle_ps(t[4 * i + 1], t[4 * i + 3], 0xEE);
  }
  // Then the 128-bit lanes of r[k], r[4 + k], r[8 + k], r[12 + k] as a 4 x 4 matrix.
#pragma GCC unroll 4
  for (int k = 0; k < 4; ++k) {
    t[k] = _mm512_shuffle_f32x4(r[k], r[4 + k], 0x88);
    t[4 + k] = _mm512_shuffle_f32x4(r[k], r[4 + k], 0xDD);
    t[8 + k] = _mm512_shuffle_f32x4(r[8 + k], r[12 + k], 0x88);
    t[12 + k] = _mm512_shuffle_f32x4(r[8 + k], r[12 + k], 0xDD);
  }
#pragma GCC unroll 4
  for (int k = 0; k < 4; ++k) {
    r[k] = _mm512_shuffle_f32x4(t[k], t[8 + k], 0x88);
    r[4 + k] = _mm512_shuffle_f32x4(t[4 + k], t[12 + k], 0x88);
    r[8 + k] = _mm512_shuffle_f32x4(t[k], t[8 + k], 0xDD);
    r[12 + k] = _mm512_shuffle_f32x4(t[4 + k], t[12 + k], 0xDD);
  }
}

__mmask16 span_mask(std::int64_t from, std::int64_t to) {
  from = std::clamp<std::int64_t>(from, 0, 16), to = std::clamp<std::int64_t>(to, from, 16);
  return static_cast<__mmask16>(((1u << to) - 1u) & ~((1u << from) - 1u));
}

// Points 0 .. n - 1 of 16 rows (null rows are zeros; only points t0 .. t1 - 1 are
// read, from row + t) into lanes, point t at to + t * stride.
ZIB_AVX512 void rows_into_lanes(const float* const rows[16], std::int64_t t0, std::int64_t t1,
                                std::int64_t n, float* to, std::int64_t stride) {
  for (std::int64_t t = 0; t < n; t += 16) {
    const __mmask16 k = span_mask(t0 - t, t1 - t);
    __m512 v[16];
#pragma GCC unroll 16
    for (int l = 0; l < 16; ++l)
      v[l] = rows[l] ? _mm512_maskz_loadu_ps(k, rows[l] + t) : _mm512_setzero_ps();
    transpose16(v);
#pragma GCC unroll 16
    for (int j = 0; j < 16; ++j) _mm512_storeu_ps(to + (t + j) * stride, v[j]);
  }
}

// The reverse: lanes at from + t * stride, points 0 .. cols - 1 written to rows that
// are not null, plus `add`, through max(0, .) if relu.
ZIB_AVX512 void lanes_into_rows(const float* from, std::int64_t stride, std::int64_t cols,
                                float add, bool relu, float* const rows[16]) {
  const __m512 bias = _mm512_set1_ps(add), zero = _mm512_setzero_ps();
  for (std::int64_t t = 0; t < cols; t += 16) {
    const __mmask16 k = span_mask(0, cols - t);
    __m512 v[16];
#pragma GCC unroll 16
    for (int j = 0; j < 16; ++j) v[j] = _mm512_loadu_ps(from + (t + j) * stride);
    transpose16(v);
#pragma GCC unroll 16
    for (int l = 0; l < 16; ++l) {
      if (!rows[l]) continue;
      const __m512 o = _mm512_add_ps(v[l], bias);
      _mm512_mask_storeu_ps(rows[l] + t, k, relu ? _mm512_max_ps(o, zero) : o);
    }
  }
}

}  // namespace

RowFftFilters pack_row_fft_filters(const float* w, std::int64_t M, std::int64_t C, std::int64_t kh,
                                   std::int64_t kw) {
  RowFftFilters f;
  if (best_vector_path() < VectorPath::avx512) return f;
  f.n = transform_length(kw);
  f.M = M, f.C = C, f.kh = kh, f.kw = kw;
  const std::int64_t n = f.n, blocks = (M + kBlockM - 1) / kBlockM;
  for (int part = 0; part < 2; ++part)
    for (std::int64_t k = 0; k < n / 2; ++k) {
      const double a = 2.0 * std::numbers::pi * double(k) / double(n);
      f.twiddles.push_back(float(part == 0 ? std::cos(a) : -std::sin(a)));
    }
  f.spectra.assign(static_cast<std::size_t>(blocks * n * C * kh * 2 * kBlockM), 0.0f);
  // A block's output t is sum_j g[j] u[t + j]: its spectrum is u's times
  // sum_j g[j] e^(+2 pi i j k / n), the conjugate of g's transform. The kernel rows
  // go through the same transform 16 at a time.
  const Twiddles tw{f.twiddles.data(), f.twiddles.data() + n / 2};
  const std::int64_t rows = M * C * kh;
  std::vector<float> re(static_cast<std::size_t>(n * kLanes)), im(re.size());
  for (std::int64_t r0 = 0; r0 < rows; r0 += kLanes) {
    std::fill(re.begin(), re.end(), 0.0f);
    std::fill(im.begin(), im.end(), 0.0f);
    for (std::int64_t l = 0; l < kLanes && r0 + l < rows; ++l)
      for (std::int64_t j = 0; j < kw; ++j) re[j * kLanes + l] = w[(r0 + l) * kw + j];
    forward_transforms(re.data(), im.data(), kLanes, n, tw);
    for (std::int64_t l = 0; l < kLanes && r0 + l < rows; ++l) {
      const std::int64_t m = (r0 + l) / (C * kh), c = (r0 + l) / kh % C, i = (r0 + l) % kh;
      for (std::int64_t p = 0; p < n; ++p) {
        float* at = f.spectra.data() + (((m / kBlockM * n + p) * C + c) * kh + i) * 2 * kBlockM;
        at[m % kBlockM] = re[p * kLanes + l] / float(n);
        at[kBlockM + m % kBlockM] = -im[p * kLanes + l] / float(n);
      }
    }
  }
  return f;
}

bool row_fft_conv_available() {
  return vector_path() >= VectorPath::avx512;
}

bool row_fft_conv_pays(std::int64_t M, std::int64_t kh, std::int64_t kw) {
  // The products run on blocks of 8 filters: far fewer would mostly compute zeros.
  return best_vector_path() >= VectorPath::avx512 && M >= 4 && kh >= 1 && kh <= kLanes && kw >= 17;
}

bool row_fft_conv_pays(const DirectConvShape& s) {
  // The lanes hold output rows: fewer than a vector of row pairs would leave most
  // of each transform's lanes empty.
  return row_fft_conv_pays(s.M, s.kh, s.kw) && s.out_h() >= 2 * kLanes;
}

void row_fft_conv(const float* x, const DirectConvShape& s, const RowFftFilters& f,
                  const float* bias, bool relu, float* y) {
  const std::int64_t n = f.n, C = s.C, kh = s.kh, OH = s.out_h(), OW = s.out_w();
  const Twiddles tw{f.twiddles.data(), f.twiddles.data() + n / 2};
  const std::int64_t L = n - s.kw + 1, blocks = (OW + L - 1) / L;
  // Output row q and q + half come from one complex row: the real and the imaginary
  // part of input rows r and r + half.
  const std::int64_t half = (OH + 1) / 2;
  const std::int64_t out_vectors = (half + kLanes - 1) / kLanes;
  const std::int64_t zs = 2 * C * kSlotRows + 16, ys = 2 * kBlockM * kLanes + 16;
  Tensor zt = Tensor::empty(DType::f32, {n * zs});
  Tensor yt = Tensor::empty(DType::f32, {n * ys});
  float* z = zt.data<float>();
  float* yk = yt.data<float>();
  // The input row behind padded row h, or null in the padding.
  auto source_row = [&](std::int64_t c, std::int64_t h) -> const float* {
    h -= s.ph0;
    return h >= 0 && h < s.H ? x + (c * s.H + h) * s.W : nullptr;
  };
  for (std::int64_t b = 0; b < blocks; ++b) {
    // Point t of the block is input column first + t.
    const std::int64_t first = b * L - s.pw0;
    const std::int64_t t0 = std::clamp<std::int64_t>(-first, 0, n);
    const std::int64_t t1 = std::clamp<std::int64_t>(s.W - first, t0, n);
    // Rows r0 .. r0 + 15 of z, transformed, into the slot at `slot` rows.
    auto load_rows = [&](std::int64_t r0, std::int64_t slot) {
      for (std::int64_t c = 0; c < C; ++c) {
        float* re = z + 2 * c * kSlotRows + slot;
        float* im = re + kSlotRows;
        for (int part = 0; part < 2; ++part) {
          const float* rows[16];
          for (int l = 0; l < 16; ++l) {
            const float* row = source_row(c, r0 + l + (part ? half : 0));
            rows[l] = row ? row + first : nullptr;
          }
          rows_into_lanes(rows, t0, t1, n, part ? im : re, zs);
        }
        forward_transforms(re, im, zs, n, tw);
      }
    };
    const std::int64_t cols = std::min(L, OW - b * L);
    for (std::int64_t v = 0; v < out_vectors; ++v) {
      if (v == 0) {
        load_rows(0, 0);
      } else {
        // The next rows were the slot below.
        for (std::int64_t k = 0; k < n; ++k)
          for (std::int64_t cp = 0; cp < 2 * C; ++cp) {
            float* at = z + k * zs + cp * kSlotRows;
            std::copy_n(at + kLanes, kLanes, at);
          }
      }
      if (kh > 1) load_rows((v + 1) * kLanes, kLanes);
      for (std::int64_t m0 = 0; m0 < s.M; m0 += kBlockM) {
        const float* g = f.spectra.data() + m0 / kBlockM * n * C * kh * 2 * kBlockM;
        multiply_spectra(z, zs, C, kh, n, g, yk, ys);
        for (std::int64_t m = 0; m < std::min(kBlockM, s.M - m0); ++m) {
          float* re = yk + 2 * m * kLanes;
          float* im = re + kLanes;
          inverse_transforms(re, im, ys, n, tw);
          for (int part = 0; part < 2; ++part) {
            float* rows[16];
            for (int l = 0; l < 16; ++l) {
              const std::int64_t q = v * kLanes + l, row = part ? q + half : q;
              rows[l] = q < half && row < OH ? y + ((m0 + m) * OH + row) * OW + b * L : nullptr;
            }
            lanes_into_rows(part ? im : re, ys, cols, bias ? bias[m0 + m] : 0.0f, relu, rows);
          }
        }
      }
    }
  }
}

}  // namespace zib::nn
