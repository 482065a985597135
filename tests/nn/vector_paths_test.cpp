// Each vector path of the kernels against the plain loops on the same inputs. The
// direct convolution: shapes with whole and partial tiles, filter counts that are and
// are not multiples of the register blocks (down to the one to three filters that
// take several rows at a time, with rows left over), uneven pads, and wide kernels. The
// vector-matrix product: column counts that fill the register blocks, leave tails
// after them, or are too few for one.
#include <cmath>
#include <cstdio>
#include <utility>

#include <gtest/gtest.h>

#include "nn/direct_conv.h"
#include "nn/kernels.h"
#include "nn_test_support.h"

namespace zib::nn {
namespace {

const DirectConvShape kShapes[] = {
    {.C = 1, .H = 84, .W = 528, .M = 16, .kh = 3, .kw = 3, .ph0 = 1, .pw0 = 1, .ph1 = 1, .pw1 = 1},
    {.C = 16, .H = 21, .W = 100, .M = 32, .kh = 3, .kw = 3, .ph0 = 1, .pw0 = 1, .ph1 = 1, .pw1 = 1},
    {.C = 3, .H = 9, .W = 47, .M = 11, .kh = 3, .kw = 5, .ph0 = 0, .pw0 = 2, .ph1 = 2, .pw1 = 1},
    {.C = 8, .H = 5, .W = 1, .M = 3, .kh = 5, .kw = 1, .ph0 = 2, .pw0 = 0, .ph1 = 2, .pw1 = 0},
    {.C = 2, .H = 40, .W = 64, .M = 9, .kh = 7, .kw = 7, .ph0 = 3, .pw0 = 3, .ph1 = 3, .pw1 = 3},
    {.C = 4, .H = 8, .W = 70, .M = 2, .kh = 3, .kw = 3, .ph0 = 1, .pw0 = 1, .ph1 = 1, .pw1 = 1},
    {.C = 5, .H = 12, .W = 17, .M = 1, .kh = 1, .kw = 39, .ph0 = 0, .pw0 = 19, .ph1 = 0, .pw1 = 19},
};

// The largest difference of `path` from the plain loops over every shape, with and
// without bias and ReLU; the values past the output must stay untouched.
double worst_difference(VectorPath path) {
  double worst = 0.0;
  unsigned seed = 3;
  for (const DirectConvShape& s : kShapes)
    for (bool with_bias : {false, true}) {
      const bool relu = with_bias;
      Tensor x = test::random_f32({s.C, s.H, s.W}, seed++);
      Tensor w = test::random_f32({s.M, s.C, s.kh, s.kw}, seed++);
      Tensor b = test::random_f32({s.M}, seed++);
      auto packed = pack_direct_filters(w.data<float>(), s.M, s.C, s.kh, s.kw);
      const std::int64_t n = s.M * s.out_h() * s.out_w();
      Tensor want = Tensor::zeros(DType::f32, {n + 64});
      Tensor got = Tensor::zeros(DType::f32, {n + 64});
      for (std::int64_t i = n; i < n + 64; ++i) want.data<float>()[i] = got.data<float>()[i] = 7.0f;
      const float* bias = with_bias ? b.data<float>() : nullptr;
      direct_conv(x.data<float>(), s, packed.data(), bias, relu, want.data<float>(),
                  VectorPath::plain);
      direct_conv(x.data<float>(), s, packed.data(), bias, relu, got.data<float>(), path);
      double scale = 1.0;
      for (std::int64_t i = 0; i < n; ++i)
        scale = std::max(scale, double(std::abs(want.data<float>()[i])));
      worst = std::max(worst, test::max_abs_diff(want, got) / scale);
      for (std::int64_t i = n; i < n + 64; ++i) EXPECT_EQ(got.data<float>()[i], 7.0f);
    }
  return worst;
}

TEST(NnDirectConv, Avx2PathMatchesThePlainLoops) {
  if (best_vector_path() < VectorPath::avx2) GTEST_SKIP() << "this processor has no AVX2 and FMA";
  EXPECT_LT(worst_difference(VectorPath::avx2), 1e-5);
}

TEST(NnDirectConv, Avx512PathMatchesThePlainLoops) {
  if (best_vector_path() < VectorPath::avx512) GTEST_SKIP() << "this processor has no AVX-512";
  EXPECT_LT(worst_difference(VectorPath::avx512), 1e-5);
}

// The largest difference of the product on `path` from the plain loop, relative to
// the largest value.
double worst_product_difference(VectorPath path) {
  double worst = 0.0;
  unsigned seed = 40;
  for (auto [rows, cols] : {std::pair<std::int64_t, std::int64_t>{96, 288},
                            {1, 16},
                            {7, 5},
                            {33, 200},
                            {128, 400},
                            {3, 113}}) {
    Tensor v = test::random_f32({rows}, seed++);
    Tensor m = test::random_f32({rows, cols}, seed++);
    Tensor want = Tensor::zeros(DType::f32, {cols + 16});
    Tensor got = Tensor::zeros(DType::f32, {cols + 16});
    for (std::int64_t i = cols; i < cols + 16; ++i)
      want.data<float>()[i] = got.data<float>()[i] = 7.0f;
    kernels::vec_mat(v.data<float>(), m.data<float>(), rows, cols, want.data<float>(),
                     VectorPath::plain);
    kernels::vec_mat(v.data<float>(), m.data<float>(), rows, cols, got.data<float>(), path);
    double scale = 1.0;
    for (std::int64_t i = 0; i < cols; ++i)
      scale = std::max(scale, double(std::abs(want.data<float>()[i])));
    worst = std::max(worst, test::max_abs_diff(want, got) / scale);
    for (std::int64_t i = cols; i < cols + 16; ++i) EXPECT_EQ(got.data<float>()[i], 7.0f);
  }
  return worst;
}

TEST(NnVecMat, Avx2PathMatchesThePlainLoop) {
  if (best_vector_path() < VectorPath::avx2) GTEST_SKIP() << "this processor has no AVX2 and FMA";
  EXPECT_LT(worst_product_difference(VectorPath::avx2), 1e-5);
}

TEST(NnVecMat, Avx512PathMatchesThePlainLoop) {
  if (best_vector_path() < VectorPath::avx512) GTEST_SKIP() << "this processor has no AVX-512";
  EXPECT_LT(worst_product_difference(VectorPath::avx512), 1e-5);
}

}  // namespace
}  // namespace zib::nn
