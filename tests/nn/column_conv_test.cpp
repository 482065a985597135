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

const ColumnConvShape kShapes[] = {
    // The spectrum model's stages on 528 frames (264 pairs of columns).
    {.groups = 4,
     .in_channels = 16,
     .out_channels = 16,
     .in_rows = 84,
     .width = 264,
     .kernel_rows = 3,
     .pad_top = 1,
     .out_rows = 84},
    {.groups = 4,
     .in_channels = 16,
     .out_channels = 32,
     .in_rows = 42,
     .width = 264,
     .kernel_rows = 3,
     .pad_top = 1,
     .out_rows = 42},
    {.groups = 4,
     .in_channels = 32,
     .out_channels = 32,
     .in_rows = 42,
     .width = 264,
     .kernel_rows = 3,
     .pad_top = 1,
     .out_rows = 42},
    // Edge shapes.
    {.groups = 4,
     .in_channels = 32,
     .out_channels = 32,
     .in_rows = 21,
     .width = 5,
     .kernel_rows = 3,
     .pad_top = 1,
     .out_rows = 21},
    {.groups = 1,
     .in_channels = 8,
     .out_channels = 8,
     .in_rows = 1,
     .width = 1,
     .kernel_rows = 3,
     .pad_top = 1,
     .out_rows = 1},
    {.groups = 2,
     .in_channels = 24,
     .out_channels = 40,
     .in_rows = 6,
     .width = 13,
     .kernel_rows = 3,
     .pad_top = 1,
     .out_rows = 6},
    {.groups = 3,
     .in_channels = 8,
     .out_channels = 48,
     .in_rows = 9,
     .width = 12,
     .kernel_rows = 5,
     .pad_top = 0,
     .out_rows = 5},
    {.batch = 2,
     .groups = 4,
     .in_channels = 16,
     .out_channels = 24,
     .in_rows = 4,
     .width = 25,
     .kernel_rows = 3,
     .pad_top = 3,
     .out_rows = 7},
    {.groups = 1,
     .in_channels = 32,
     .out_channels = 56,
     .in_rows = 3,
     .width = 7,
     .kernel_rows = 1,
     .pad_top = 0,
     .out_rows = 3},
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

}  // namespace
}  // namespace zib::nn
