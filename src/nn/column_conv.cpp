#include "nn/column_conv.h"

#include <algorithm>
#include <cstring>

#include "nn/vector_path.h"

namespace zib::nn {

namespace {

// The wide paths are written once on GCC's vector types and instantiated inside
// functions built for AVX2 + FMA and for AVX-512; their helpers are always inlined, so
// they take the instruction set of the function they land in.
#define ZIB_WIDE [[gnu::always_inline]] inline

typedef float F32x16 __attribute__((vector_size(64)));
typedef float F32x8 __attribute__((vector_size(32)));

constexpr std::int64_t kBlock = 8;  // channels a block of the layout

// How many blocks of output channels one pass over the input computes on `path` when
// `left` remain: as many as the registers hold sums for, then halves of that.
std::int64_t chunk_blocks(VectorPath path, std::int64_t left) {
  std::int64_t nb = path == VectorPath::avx512 ? 4 : path == VectorPath::avx2 ? 2 : 1;
  while (nb > left) nb /= 2;
  return nb;
}

// Sizes in floats of one block's plane, one row, and the filters of one group.
struct Geometry {
  std::int64_t C, CB, MB, KH, T;
  std::int64_t in_plane, out_plane, row, group_filters;
  explicit Geometry(const ColumnConvShape& s)
      : C(s.in_channels),
        CB(s.in_channels / kBlock),
        MB(s.out_channels / kBlock),
        KH(s.kernel_rows),
        T(s.width),
        in_plane(s.in_rows * s.width * kBlock),
        out_plane(s.out_rows * s.width * kBlock),
        row(s.width * kBlock),
        group_filters(s.out_channels * s.in_channels * s.kernel_rows) {}
};

// The input rows output row `oh` reads, as [first, first + count).
struct Rows {
  std::int64_t first_input, first_tap, count;
};
Rows rows_of(const ColumnConvShape& s, std::int64_t oh) {
  const std::int64_t top = oh - s.pad_top;
  const std::int64_t lo = std::max<std::int64_t>(0, -top);
  const std::int64_t hi = std::min(s.kernel_rows, s.in_rows - top);
  return {top + lo, lo, std::max<std::int64_t>(0, hi - lo)};
}

// One tile: the first input row, block and column it reads, the chunk's filters from
// its first tap on, and the first output block, row and column it writes.
struct Tile {
  const float* x;
  const float* w;
  float* y;
  std::int64_t rows;
};

template <class V>
ZIB_WIDE V load(const float* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// TW columns of MV vectors of output channels: every input value is broadcast once
// and multiplied into all MV sums of its column, each filter vector is loaded once
// for all TW columns.
template <class V, int MV, int TW>
ZIB_WIDE void tile(const Tile& a, const Geometry& q) {
  constexpr int W = sizeof(V) / sizeof(float), blocks_per_vector = W / kBlock;
  V acc[MV][TW];
#pragma GCC unroll 4
  for (int v = 0; v < MV; ++v)
#pragma GCC unroll 16
    for (int j = 0; j < TW; ++j) acc[v][j] = V{};
  for (std::int64_t r = 0; r < a.rows; ++r)
    for (std::int64_t cb = 0; cb < q.CB; ++cb) {
      const float* xs = a.x + cb * q.in_plane + r * q.row;
      const float* ws = a.w + (r * q.C + cb * kBlock) * MV * W;
#pragma GCC unroll 8
      for (int l = 0; l < kBlock; ++l) {
        V wv[MV];
#pragma GCC unroll 4
        for (int v = 0; v < MV; ++v) wv[v] = load<V>(ws + (l * MV + v) * W);
#pragma GCC unroll 16
        for (int j = 0; j < TW; ++j) {
          // x - 0 is x itself, so this is one broadcast (0 + x is not, for x = -0).
          const V b = xs[j * kBlock + l] - V{};
#pragma GCC unroll 4
          for (int v = 0; v < MV; ++v) acc[v][j] += b * wv[v];
        }
      }
    }
#pragma GCC unroll 4
  for (int v = 0; v < MV; ++v)
#pragma GCC unroll 16
    for (int j = 0; j < TW; ++j)
#pragma GCC unroll 2
      for (int h = 0; h < blocks_per_vector; ++h)
        std::memcpy(a.y + (v * blocks_per_vector + h) * q.out_plane + j * kBlock,
                    reinterpret_cast<const float*>(&acc[v][j]) + h * kBlock,
                    kBlock * sizeof(float));
}

template <VectorPath P, int TW>
ZIB_WIDE void tile_of(std::int64_t nb, const Tile& a, const Geometry& q) {
  if constexpr (P == VectorPath::avx512) {
    if (nb == 4) return tile<F32x16, 2, TW>(a, q);
    if (nb == 2) return tile<F32x16, 1, TW>(a, q);
  } else {
    if (nb == 2) return tile<F32x8, 2, TW>(a, q);
  }
  tile<F32x8, 1, TW>(a, q);
}

// Columns [t0, t0 + TW) of one output row, every chunk of the group in turn while the
// input they share is in the first-level cache.
template <VectorPath P, int TW>
ZIB_WIDE void chunks_at(const Tile& at, const Rows& rows, const Geometry& q, std::int64_t t0) {
  for (std::int64_t b0 = 0, nb = 0; b0 < q.MB; b0 += nb) {
    nb = chunk_blocks(P, q.MB - b0);
    const Tile a{at.x + t0 * kBlock,
                 at.w + b0 * kBlock * q.C * q.KH + rows.first_tap * q.C * nb * kBlock,
                 at.y + b0 * q.out_plane + t0 * kBlock, rows.count};
    tile_of<P, TW>(nb, a, q);
  }
}

// Columns a tile: as many as leave room in the registers for the sums of a chunk.
constexpr int tile_columns(VectorPath path) {
  return path == VectorPath::avx512 ? 12 : path == VectorPath::avx2 ? 6 : 1;
}

template <VectorPath P>
ZIB_WIDE void column_conv_wide(const float* x, const ColumnConvShape& s, const float* packed,
                               float* y) {
  constexpr int TW = tile_columns(P);
  const Geometry q(s);
  for (std::int64_t n = 0; n < s.batch; ++n)
    for (std::int64_t g = 0; g < s.groups; ++g) {
      const float* xg = x + (n * s.groups + g) * q.CB * q.in_plane;
      float* yg = y + (n * s.groups + g) * q.MB * q.out_plane;
      const float* wg = packed + g * q.group_filters;
      for (std::int64_t oh = 0; oh < s.out_rows; ++oh) {
        const Rows rows = rows_of(s, oh);
        const Tile at{xg + rows.first_input * q.row, wg, yg + oh * q.row, rows.count};
        if (q.T < TW) {
          for (std::int64_t t = 0; t < q.T; ++t) chunks_at<P, 1>(at, rows, q, t);
          continue;
        }
        for (std::int64_t t0 = 0; t0 + TW <= q.T; t0 += TW) chunks_at<P, TW>(at, rows, q, t0);
        // The last columns as one more whole tile ending at the edge; the columns it
        // shares with the tile before come out the same.
        if (q.T % TW) chunks_at<P, TW>(at, rows, q, q.T - TW);
      }
    }
}

ZIB_AVX512 void column_conv_avx512(const float* x, const ColumnConvShape& s, const float* packed,
                                   float* y) {
  column_conv_wide<VectorPath::avx512>(x, s, packed, y);
}

__attribute__((target("avx2,fma"))) void column_conv_avx2(const float* x, const ColumnConvShape& s,
                                                          const float* packed, float* y) {
  column_conv_wide<VectorPath::avx2>(x, s, packed, y);
}

// The reference the wide paths are checked against: one output block and column at a
// time, the taps in order and the channels in order within each.
void column_conv_plain(const float* x, const ColumnConvShape& s, const float* packed, float* y) {
  const Geometry q(s);
  for (std::int64_t n = 0; n < s.batch; ++n)
    for (std::int64_t g = 0; g < s.groups; ++g)
      for (std::int64_t ob = 0; ob < q.MB; ++ob)
        for (std::int64_t oh = 0; oh < s.out_rows; ++oh) {
          const Rows rows = rows_of(s, oh);
          const float* w = packed + g * q.group_filters + ob * kBlock * q.C * q.KH;
          for (std::int64_t t = 0; t < q.T; ++t) {
            float acc[kBlock] = {};
            for (std::int64_t r = 0; r < rows.count; ++r)
              for (std::int64_t c = 0; c < q.C; ++c) {
                const float a = x[((n * s.groups + g) * q.CB + c / kBlock) * q.in_plane +
                                  (rows.first_input + r) * q.row + t * kBlock + c % kBlock];
                const float* wc = w + ((rows.first_tap + r) * q.C + c) * kBlock;
                for (std::int64_t o = 0; o < kBlock; ++o) acc[o] += a * wc[o];
              }
            std::copy(acc, acc + kBlock,
                      y + ((n * s.groups + g) * q.MB + ob) * q.out_plane + oh * q.row + t * kBlock);
          }
        }
}

}  // namespace

ColumnFilters pack_column_filters(const float* filters, const ColumnConvShape& shape,
                                  VectorPath path) {
  ColumnFilters f;
  f.shape = shape;
  f.path = std::min(path, best_vector_path());
  const Geometry q(shape);
  f.packed.resize(static_cast<std::size_t>(shape.groups * q.group_filters));
  // Per group, each chunk of output blocks holds its filters tap by tap, channel by
  // channel, the chunk's output channels side by side.
  for (std::int64_t g = 0; g < shape.groups; ++g)
    for (std::int64_t b0 = 0, nb = 0; b0 < q.MB; b0 += nb) {
      nb = chunk_blocks(f.path, q.MB - b0);
      float* chunk = f.packed.data() + g * q.group_filters + b0 * kBlock * q.C * q.KH;
      for (std::int64_t r = 0; r < q.KH; ++r)
        for (std::int64_t c = 0; c < q.C; ++c)
          for (std::int64_t o = 0; o < nb * kBlock; ++o)
            chunk[(r * q.C + c) * nb * kBlock + o] =
                filters[((g * shape.out_channels + b0 * kBlock + o) * q.C + c) * q.KH + r];
    }
  return f;
}

std::int64_t column_conv_tile_columns(VectorPath path) {
  return tile_columns(std::min(path, best_vector_path()));
}

void column_conv(const float* x, const ColumnFilters& filters, float* y) {
  column_conv(x, filters, filters.shape.width, y);
}

void column_conv(const float* x, const ColumnFilters& filters, std::int64_t width, float* y) {
  ColumnConvShape s = filters.shape;
  s.width = width;
  switch (filters.path) {
    case VectorPath::avx512:
      return column_conv_avx512(x, s, filters.packed.data(), y);
    case VectorPath::avx2:
      return column_conv_avx2(x, s, filters.packed.data(), y);
    case VectorPath::plain:
      return column_conv_plain(x, s, filters.packed.data(), y);
  }
}

}  // namespace zib::nn
