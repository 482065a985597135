// The grouped row-only convolutions on every path against a direct evaluation from the
// unpacked filters: the spectrum model's Winograd shapes, and edge shapes with widths
// below, at and just past one tile, a single output row, output channels that leave
// one or two blocks after the widest chunks, taps reaching past the top and bottom
// rows, and two images. Values past the output stay untouched.
#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "nn/column_conv.h"
#include "nn_test_support.h"

namespace zib::nn {
namespace {

// groups, channels in and out per group, input rows, width, taps, pad above, output rows.
ColumnConvShape shape(std::int64_t groups, std::int64_t in_channels, std::int64_t out_channels,
                      std::int64_t in_rows, std::int64_t width, std::int64_t taps,
                      std::int64_t pad_top, std::int64_t out_rows, std::int64_t batch = 1) {
  return {batch, groups, in_channels, out_channels, in_rows, width, taps, pad_top, out_rows};
}

const ColumnConvShape kShapes[] = {
    // The spectrum model's stages on 528 frames (264 pairs of columns).
    shape(4, 16, 16, 84, 264, 3, 1, 84),
    shape(4, 16, 32, 42, 264, 3, 1, 42),
    shape(4, 32, 32, 42, 264, 3, 1, 42),
    // Edge shapes.
    shape(4, 32, 32, 21, 5, 3, 1, 21),
    shape(1, 8, 8, 1, 1, 3, 1, 1),
    shape(2, 24, 40, 6, 13, 3, 1, 6),
    shape(3, 8, 48, 9, 12, 5, 0, 5),
    shape(4, 16, 24, 4, 25, 3, 3, 7, 2),
    shape(1, 32, 56, 3, 7, 1, 0, 3),
};

// y from x [batch, groups * C / 8, in_rows, width, 8] and filters [groups, M, C, taps].
std::vector<double> direct(const ColumnConvShape& s, const float* x, const float* w) {
  const std::int64_t C = s.in_channels, M = s.out_channels, T = s.width;
  std::vector<double> y(static_cast<std::size_t>(s.batch * s.groups * M * s.out_rows * T));
  for (std::int64_t n = 0; n < s.batch; ++n)
    for (std::int64_t g = 0; g < s.groups; ++g)
      for (std::int64_t m = 0; m < M; ++m)
        for (std::int64_t oh = 0; oh < s.out_rows; ++oh)
          for (std::int64_t t = 0; t < T; ++t) {
            double sum = 0.0;
            for (std::int64_t k = 0; k < s.kernel_rows; ++k) {
              const std::int64_t ih = oh - s.pad_top + k;
              if (ih < 0 || ih >= s.in_rows) continue;
              for (std::int64_t c = 0; c < C; ++c) {
                const std::int64_t block = (n * s.groups + g) * (C / 8) + c / 8;
                sum += double(w[((g * M + m) * C + c) * s.kernel_rows + k]) *
                       x[((block * s.in_rows + ih) * T + t) * 8 + c % 8];
              }
            }
            const std::int64_t block = (n * s.groups + g) * (M / 8) + m / 8;
            y[static_cast<std::size_t>(((block * s.out_rows + oh) * T + t) * 8 + m % 8)] = sum;
          }
  return y;
}

// The largest difference of `path` from the direct sums, relative to the largest sum.
double worst_difference(VectorPath path) {
  double worst = 0.0;
  unsigned seed = 11;
  for (const ColumnConvShape& s : kShapes) {
    Tensor x = test::random_f32({s.batch * s.groups * s.in_channels * s.in_rows * s.width}, seed++);
    Tensor w =
        test::random_f32({s.groups * s.out_channels * s.in_channels * s.kernel_rows}, seed++);
    const std::vector<double> want = direct(s, x.data<float>(), w.data<float>());
    const ColumnFilters f = pack_column_filters(w.data<float>(), s, path);
    EXPECT_EQ(f.path, path);
    const std::size_t n = want.size();
    std::vector<float> got(n + 64, 7.0f);
    column_conv(x.data<float>(), f, got.data());
    double scale = 1.0, diff = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      scale = std::max(scale, std::abs(want[i]));
      diff = std::max(diff, std::abs(want[i] - got[i]));
    }
    worst = std::max(worst, diff / scale);
    for (std::size_t i = n; i < n + 64; ++i) EXPECT_EQ(got[i], 7.0f);
  }
  return worst;
}

TEST(NnColumnConv, PlainPathMatchesTheDirectSums) {
  EXPECT_LT(worst_difference(VectorPath::plain), 1e-5);
}

TEST(NnColumnConv, Avx2PathMatchesTheDirectSums) {
  if (best_vector_path() < VectorPath::avx2) GTEST_SKIP() << "this processor has no AVX2 and FMA";
  EXPECT_LT(worst_difference(VectorPath::avx2), 1e-5);
}

TEST(NnColumnConv, Avx512PathMatchesTheDirectSums) {
  if (best_vector_path() < VectorPath::avx512) GTEST_SKIP() << "this processor has no AVX-512";
  EXPECT_LT(worst_difference(VectorPath::avx512), 1e-5);
}

// Filters packed for one width run on narrower data, as the Winograd steps run a few
// tiles at a time: the same sums, bit for bit, as filters packed for that width, and
// nothing written past the narrower output.
TEST(NnColumnConv, NarrowerDataGivesTheSameSumsAsItsOwnPacking) {
  for (VectorPath path : {VectorPath::plain, VectorPath::avx2, VectorPath::avx512}) {
    if (path > best_vector_path()) continue;
    SCOPED_TRACE(vector_path_name(path));
    const ColumnConvShape packed_for = shape(8, 16, 24, 10, 40, 3, 1, 10);
    Tensor w = test::random_f32({8 * 24 * 16 * 3}, 5);
    const ColumnFilters wide = pack_column_filters(w.data<float>(), packed_for, path);
    for (std::int64_t width : {1, 5, 6, 12, 13, 40}) {
      SCOPED_TRACE(width);
      ColumnConvShape s = packed_for;
      s.width = width;
      Tensor x = test::random_f32({8 * 16 * 10 * width}, unsigned(width));
      const std::size_t n = static_cast<std::size_t>(8 * 24 * 10 * width);
      std::vector<float> want(n), got(n + 64, 7.0f);
      column_conv(x.data<float>(), pack_column_filters(w.data<float>(), s, path), want.data());
      column_conv(x.data<float>(), wide, width, got.data());
      EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin()));
      for (std::size_t i = n; i < n + 64; ++i) EXPECT_EQ(got[i], 7.0f);
    }
  }
}

}  // namespace
}  // namespace zib::nn
