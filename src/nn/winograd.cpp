/*
 * Turns blocked rows into transformed columns, and the convolved columns back into output rows,
 * tile by tile. A caller transforms the weights with winograd_filters, then runs winograd_input,
 * its own grouped 3 x 1 convolution and winograd_output, with the same `outputs` throughout. Both
 * transforms are written once over a form (Pairs or Sixes) and a vector type; the entry points
 * pick the combination from `outputs` and the path. Tiles in the transformed data count from the
 * call's first tile, while x and y are addressed by absolute column.
 */
#include "nn/winograd.h"

#include <algorithm>
#include <cstring>

namespace zib::nn {

namespace {

// Written once on GCC's vector types: eight lanes (one block) where AVX2 is there, four
// (half a block) on plain x86-64; the helpers are always inlined, so they take the
// instruction set of the function they land in.
#define ZIB_WIDE [[gnu::always_inline]] inline

typedef float F32x8 __attribute__((vector_size(32)));
typedef float F32x4 __attribute__((vector_size(16)));

constexpr int kBlock = 8;
constexpr float kZeros[kBlock] = {};  // the padding column

// Copying through memcpy lets p have any float alignment; dereferencing a V pointer would demand
// 16 or 32 bytes.
template <class V>
ZIB_WIDE V load(const float* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class V>
ZIB_WIDE void store(float* p, V v) {
  std::memcpy(p, &v, sizeof v);
}

// d0..d3 = x[2t - 1 .. 2t + 2] become d0 - d2, d1 + d2, d2 - d1, d1 - d3; the four
// results m0..m3 give y[2t] = m0 + m1 + m2 and y[2t + 1] = m1 - m2 - m3.
struct Pairs {
  static constexpr int outputs = kWinogradPairs, inputs = outputs + 2;
  // With g = {1, 2, 3} this gives u = {1, 3, 1, 3}. Inputs {1, 2, 3, 4} become {-2, 5, 1, -2}, the
  // products are {-2, 15, 1, -6}, and the outputs are 14 and 20, the same as 1*1 + 2*2 + 3*3 and
  // 1*2 + 2*3 + 3*4.
  static void filter(const float* g, float* u) {
    u[0] = g[0];
    u[1] = 0.5f * (g[0] + g[1] + g[2]);
    u[2] = 0.5f * (g[0] - g[1] + g[2]);
    u[3] = g[2];
  }
  template <class V>
  ZIB_WIDE static void input(const V* d, V* v) {
    v[0] = d[0] - d[2];
    v[1] = d[1] + d[2];
    v[2] = d[2] - d[1];
    v[3] = d[1] - d[3];
  }
  // The results with the bias b.
  template <class V>
  ZIB_WIDE static void output(const V* m, V b, V* y) {
    y[0] = (m[0] + m[1]) + (m[2] + b);
    y[1] = (m[1] - m[2]) - (m[3] - b);
  }
};

// The transforms of F(6, 3) factored into sums and differences of the even and the odd
// columns, which the points +-1, +-2 and +-1/2 share.
struct Sixes {
  static constexpr int outputs = kWinogradSixes, inputs = outputs + 2;
  // The divisions sit here, done once per filter, and must match the factors in input() and
  // output(). For eight inputs of 1, only v[1] = -4.5 is nonzero; g = {1, 2, 3} gives u[1] =
  // -12/9, so m[1] = 6 and all six outputs are 6, the sum of the taps.
  static void filter(const float* g, float* u) {
    u[0] = g[0];
    u[1] = -2 * (g[0] + g[1] + g[2]) / 9;
    u[2] = -2 * (g[0] - g[1] + g[2]) / 9;
    u[3] = (g[0] + 2 * g[1] + 4 * g[2]) / 90;
    u[4] = (g[0] - 2 * g[1] + 4 * g[2]) / 90;
    u[5] = (32 * g[0] + 16 * g[1] + 8 * g[2]) / 45;
    u[6] = (32 * g[0] - 16 * g[1] + 8 * g[2]) / 45;
    u[7] = g[2];
  }
  template <class V>
  ZIB_WIDE static void input(const V* d, V* v) {
    const V odd = d[1] + d[5] - 4.25f * d[3], even = d[2] + d[6] - 4.25f * d[4];
    const V half_odd = 0.5f * d[1] - 2.5f * d[3] + 2.0f * d[5];
    const V half_even = d[6] + 0.25f * d[2] - 1.25f * d[4];
    const V two_odd = 2.0f * d[1] - 2.5f * d[3] + 0.5f * d[5];
    const V two_even = d[6] + 4.0f * d[2] - 5.0f * d[4];
    v[0] = d[0] - d[6] + 5.25f * (d[4] - d[2]);
    v[1] = even + odd;
    v[2] = even - odd;
    v[3] = half_even + half_odd;
    v[4] = half_even - half_odd;
    v[5] = two_even + two_odd;
    v[6] = two_even - two_odd;
    v[7] = d[7] - d[1] + 5.25f * (d[3] - d[5]);
  }
  template <class V>
  ZIB_WIDE static void output(const V* m, V b, V* y) {
    // Even outputs take the sums and odd ones the differences, because an odd power of a negative
    // point changes sign. In y[j] the second pair is scaled by 2^j and the third by 2^-j, so 8 and
    // 0.125 at j = 3.
    const V p1 = m[1] + m[2], n1 = m[1] - m[2];
    const V p2 = m[3] + m[4], n2 = m[3] - m[4];
    const V p3 = m[5] + m[6], n3 = m[5] - m[6];
    y[0] = m[0] + p1 + p2 + p3 + b;
    y[1] = n1 + 2.0f * n2 + 0.5f * n3 + b;
    y[2] = p1 + 4.0f * p2 + 0.25f * p3 + b;
    y[3] = n1 + 8.0f * n2 + 0.125f * n3 + b;
    y[4] = p1 + 16.0f * p2 + 0.0625f * p3 + b;
    y[5] = n1 + 32.0f * n2 + 0.03125f * n3 + m[7] + b;
  }
};

template <class Form, class V>
ZIB_WIDE void input_rows(const float* x, float* v, const WinogradPlanes& s) {
  constexpr int lanes = sizeof(V) / sizeof(float);
  const std::int64_t T = s.tiles;
  // This is also the distance in v between two transformed columns of the same tile, which is why
  // the stores below step by k * group.
  const std::int64_t group = s.blocks * s.rows * T * kBlock;  // one group's part of an image
  for (std::int64_t n = 0; n < s.images; ++n)
    for (std::int64_t cb = 0; cb < s.blocks; ++cb)
      for (std::int64_t h = 0; h < s.rows; ++h) {
        const float* row = x + ((n * s.blocks + cb) * s.rows + h) * s.width * kBlock;
        float* out = v + n * Form::inputs * group + (cb * s.rows + h) * T * kBlock;
        for (std::int64_t t = 0; t < T; ++t) {
          const float* d[Form::inputs];
#pragma GCC unroll 8
          for (int k = 0; k < Form::inputs; ++k) {
            // A tile reads one column before its outputs and one after. With Pairs and width 5,
            // tile 0 reads -1 to 2 and tile 2 reads 3 to 6; columns -1, 5 and 6 come from kZeros,
            // so nothing outside the row is touched.
            const std::int64_t column = Form::outputs * (s.first_tile + t) - 1 + k;
            d[k] = column >= 0 && column < s.width ? row + column * kBlock : kZeros;
          }
          float* o = out + t * kBlock;
#pragma GCC unroll 2
          for (int l = 0; l < kBlock; l += lanes) {
            V a[Form::inputs], r[Form::inputs];
#pragma GCC unroll 8
            for (int k = 0; k < Form::inputs; ++k) a[k] = load<V>(d[k] + l);
            Form::input(a, r);
#pragma GCC unroll 8
            for (int k = 0; k < Form::inputs; ++k) store(o + k * group + l, r[k]);
          }
        }
      }
}

// One row's results of tile t from the products at `in` (see output_rows).
template <class Form, class V>
ZIB_WIDE void tile_results(const float* in, std::int64_t group, V b, bool relu,
                           V (&r)[Form::outputs]) {
  V a[Form::inputs];
#pragma GCC unroll 8
  for (int k = 0; k < Form::inputs; ++k) a[k] = load<V>(in + k * group);
  Form::output(a, b, r);
  // The larger of the sum and zero the way maxps takes it: zero for -0 and NaN.
  if (relu)
#pragma GCC unroll 8
    for (int j = 0; j < Form::outputs; ++j) r[j] = r[j] > V{} ? r[j] : V{};
}

template <class Form, class V>
ZIB_WIDE void output_rows(const float* m, float* y, const WinogradPlanes& s, const float* bias,
                          bool relu) {
  constexpr int lanes = sizeof(V) / sizeof(float);
  const std::int64_t T = s.tiles;
  const std::int64_t group = s.blocks * s.rows * T * kBlock;
  // Pooling reads two rows of m for each row of y: 5 rows give y_rows = 2 and row 4 is never read.
  // The group stride still counts all 5, since m holds them.
  const std::int64_t rows_read = s.pooled_rows ? 2 : 1, y_rows = s.rows / rows_read;
  for (std::int64_t n = 0; n < s.images; ++n)
    for (std::int64_t mb = 0; mb < s.blocks; ++mb)
#pragma GCC unroll 2
      for (int l = 0; l < kBlock; l += lanes) {
        const V b = bias ? load<V>(bias + mb * kBlock + l) : V{};
        for (std::int64_t oy = 0; oy < y_rows; ++oy) {
          const float* in =
              m + n * Form::inputs * group + (mb * s.rows + oy * rows_read) * T * kBlock + l;
          float* row = y + ((n * s.blocks + mb) * y_rows + oy) * s.width * kBlock + l;
          for (std::int64_t t = 0; t < T; ++t) {
            const std::int64_t first = Form::outputs * (s.first_tile + t);
            // The last tile may reach past the row: with Sixes and width 7, tile 1 starts at
            // column 6 and keeps one result. All results are computed and only the store is
            // guarded, so the loops keep a constant length.
            const int columns = int(std::min<std::int64_t>(Form::outputs, s.width - first));
            V r[Form::outputs];
            tile_results<Form>(in + t * kBlock, group, b, relu, r);
            if (s.pooled_rows) {
              // The second row wins when larger or not a number, as in the plain pool.
              V second[Form::outputs];
              tile_results<Form>(in + (T + t) * kBlock, group, b, relu, second);
#pragma GCC unroll 8
              // A NaN in the first row also survives, since no comparison with it is true. The
              // masks are joined with | because the comparisons yield a value per lane.
              for (int j = 0; j < Form::outputs; ++j)
                r[j] = (second[j] > r[j]) | (second[j] != second[j]) ? second[j] : r[j];
            }
#pragma GCC unroll 8
            for (int j = 0; j < Form::outputs; ++j)
              if (j < columns) store(row + (first + j) * kBlock, r[j]);
          }
        }
      }
}

// The shared body is inlined here and so compiled for AVX2 and FMA; call this only after the
// processor check in winograd_input.
template <class Form>
__attribute__((target("avx2,fma"))) void input_avx2(const float* x, float* v,
                                                    const WinogradPlanes& s) {
  input_rows<Form, F32x8>(x, v, s);
}

template <class Form>
void input_plain(const float* x, float* v, const WinogradPlanes& s) {
  input_rows<Form, F32x4>(x, v, s);
}

template <class Form>
__attribute__((target("avx2,fma"))) void output_avx2(const float* m, float* y,
                                                     const WinogradPlanes& s, const float* bias,
                                                     bool relu) {
  output_rows<Form, F32x8>(m, y, s, bias, relu);
}

template <class Form>
void output_plain(const float* m, float* y, const WinogradPlanes& s, const float* bias, bool relu) {
  output_rows<Form, F32x4>(m, y, s, bias, relu);
}

// Transforms each three-tap kernel row by itself and stores result k in group k, n floats apart.
// With M = 1 and C = 2, n is 6; channel 1, row 1 is r = 4, read from filters + 12 and written to
// u[k * 6 + 4].
template <class Form>
std::vector<float> filters_of(const float* filters, std::int64_t M, std::int64_t C) {
  const std::int64_t n = M * C * 3;
  std::vector<float> u(static_cast<std::size_t>(Form::inputs * n));
  for (std::int64_t r = 0; r < n; ++r) {  // r = (m * C + c) * 3 + kernel row
    float t[Form::inputs];
    Form::filter(filters + r * 3, t);
    for (int k = 0; k < Form::inputs; ++k) u[k * n + r] = t[k];
  }
  return u;
}

}  // namespace

// Rounds up, so 13 columns in sixes take 18 / 6 = 3 tiles, and a width of 0 takes none.
std::int64_t winograd_tiles(std::int64_t width, int outputs) {
  return (width + outputs - 1) / outputs;
}

std::vector<float> winograd_filters(int outputs, const float* filters, std::int64_t M,
                                    std::int64_t C) {
  return outputs == Sixes::outputs ? filters_of<Sixes>(filters, M, C)
                                   : filters_of<Pairs>(filters, M, C);
}

void winograd_input(int outputs, const float* x, float* v, const WinogradPlanes& in,
                    VectorPath path) {
  // Taking the minimum keeps a path the processor lacks from reaching AVX2 code. avx512 also lands
  // on the eight-lane version, as one block is only eight floats.
  const bool wide = std::min(path, best_vector_path()) >= VectorPath::avx2;
  if (outputs == Sixes::outputs)
    return wide ? input_avx2<Sixes>(x, v, in) : input_plain<Sixes>(x, v, in);
  wide ? input_avx2<Pairs>(x, v, in) : input_plain<Pairs>(x, v, in);
}

void winograd_output(int outputs, const float* m, float* y, const WinogradPlanes& out,
                     const float* bias, bool relu, VectorPath path) {
  const bool wide = std::min(path, best_vector_path()) >= VectorPath::avx2;
  if (outputs == Sixes::outputs)
    return wide ? output_avx2<Sixes>(m, y, out, bias, relu)
                : output_plain<Sixes>(m, y, out, bias, relu);
  wide ? output_avx2<Pairs>(m, y, out, bias, relu) : output_plain<Pairs>(m, y, out, bias, relu);
}

}  // namespace zib::nn
