// Each vector path of the kernels against the plain loops on the same inputs. The
// direct convolution: shapes with whole tiles and last tiles of one, two and three
// vectors (the note model's 3 x 39 layer among them), filter counts that are and
// are not multiples of the register blocks (down to the one to three filters that
// take several rows at a time, with rows left over), uneven pads, and wide kernels. The
// vector-matrix product: column counts that fill the register blocks, leave tails
// after them, or are too few for one. The GRU steps: hidden sizes that fill whole
// chunks, leave single vectors after them, or fit no vector of the path (which then
// steps on a narrower one), one direction and two at once, read front to back and
// back to front.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "nn/direct_conv.h"
#include "nn/kernels.h"
#include "nn/recurrent.h"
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
    {.C = 8, .H = 4, .W = 264, .M = 8, .kh = 3, .kw = 39, .ph0 = 1, .pw0 = 19, .ph1 = 1, .pw1 = 19},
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

// Three kernel rows through row pairs against the direct plain loops, on every path
// this processor has: output row counts even, odd and one, pads above and below of
// zero to two, more pairs than one block of them, filter counts off the register
// blocks, rows narrower than a vector.
TEST(NnRowPairConv, MatchesTheDirectConvolution) {
  const DirectConvShape shapes[] = {
      {.C = 8,
       .H = 40,
       .W = 264,
       .M = 8,
       .kh = 3,
       .kw = 39,
       .ph0 = 1,
       .pw0 = 19,
       .ph1 = 1,
       .pw1 = 19},
      {.C = 3, .H = 21, .W = 50, .M = 11, .kh = 3, .kw = 9, .ph0 = 0, .pw0 = 4, .ph1 = 2, .pw1 = 4},
      {.C = 1, .H = 6, .W = 12, .M = 3, .kh = 3, .kw = 11, .ph0 = 2, .pw0 = 0, .ph1 = 0, .pw1 = 10},
      {.C = 2, .H = 3, .W = 30, .M = 9, .kh = 3, .kw = 13, .ph0 = 0, .pw0 = 6, .ph1 = 0, .pw1 = 6},
      {.C = 4, .H = 1, .W = 70, .M = 16, .kh = 3, .kw = 9, .ph0 = 1, .pw0 = 4, .ph1 = 1, .pw1 = 4},
  };
  unsigned seed = 70;
  for (const DirectConvShape& s : shapes)
    for (VectorPath path : {VectorPath::plain, VectorPath::avx2, VectorPath::avx512}) {
      if (path > best_vector_path()) continue;  // this processor lacks it
      SCOPED_TRACE(::testing::Message()
                   << "path " << int(path) << ", " << s.out_h() << " rows, " << s.M << " filters");
      const auto form = [&](const float* x, const float* w, const float* b, bool relu, float* y) {
        auto pairs = pack_row_pair_filters(w, s.M, s.C, s.kw);
        row_pair_conv(x, s, pairs.data(), b, relu, y, path);
      };
      EXPECT_LT(test::conv_form_difference(s, seed, s.M % 2 == 1, form), 1e-5);
      seed += 3;
    }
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

// Runs a few steps of `dirs` directions on `path` and on the plain path from the same
// weights and start; returns the largest difference of the states. The values past
// each state must stay untouched.
double worst_gru_difference(VectorPath path, std::int64_t H, int dirs) {
  const std::int64_t G = 3 * H;
  const int kSteps = 5;
  unsigned seed = 90 + static_cast<unsigned>(H * 2 + dirs);
  std::vector<Tensor> r, xw, bias, rb_n;
  std::vector<GruRecurrence> wide, plain;
  for (int d = 0; d < dirs; ++d) {
    r.push_back(test::random_f32({G, H}, seed++));
    // Weights of the size training gives them keep the gates away from saturation.
    for (std::int64_t i = 0; i < r.back().size(); ++i)
      r.back().data<float>()[i] /= std::sqrt(static_cast<float>(H));
    xw.push_back(test::random_f32({kSteps, G}, seed++));
    bias.push_back(test::random_f32({G}, seed++));
    rb_n.push_back(test::random_f32({H}, seed++));
    wide.push_back(pack_gru_recurrence(r.back().data<float>(), H, path));
    plain.push_back(pack_gru_recurrence(r.back().data<float>(), H, VectorPath::plain));
  }
  const std::int64_t row = H + 16;
  Tensor h_wide = Tensor::zeros(DType::f32, {kSteps + 1, dirs, row});
  Tensor h_plain = Tensor::zeros(DType::f32, {kSteps + 1, dirs, row});
  for (Tensor* h : {&h_wide, &h_plain}) {
    Tensor start = test::random_f32({dirs, H}, seed);
    for (std::int64_t i = 0; i < h->size(); ++i) h->data<float>()[i] = 7.0f;
    for (int d = 0; d < dirs; ++d)
      std::copy_n(start.data<float>() + d * H, H, h->data<float>() + d * row);
  }
  double worst = 0.0;
  for (int s = 0; s < kSteps; ++s) {
    for (auto [h, weights] : {std::pair{&h_wide, &wide}, std::pair{&h_plain, &plain}}) {
      std::vector<GruStep> steps;
      for (int d = 0; d < dirs; ++d)
        steps.push_back({h->data<float>() + (s * dirs + d) * row, xw[d].data<float>() + s * G,
                         bias[d].data<float>(), rb_n[d].data<float>(), &(*weights)[d],
                         h->data<float>() + ((s + 1) * dirs + d) * row});
      gru_step_lbr(steps, s % 2 == 1);
    }
    for (int d = 0; d < dirs; ++d)
      for (std::int64_t j = 0; j < row; ++j) {
        const float got = h_wide.data<float>()[((s + 1) * dirs + d) * row + j];
        const float want = h_plain.data<float>()[((s + 1) * dirs + d) * row + j];
        if (j >= H) {
          EXPECT_EQ(got, 7.0f) << "past the state, unit " << j;
        }
        worst = std::max(worst, double(std::abs(got - want)));
      }
  }
  return worst;
}

// Hidden sizes and the path each steps on when `path` is the widest allowed.
struct GruCase {
  std::int64_t hidden;
  VectorPath avx512_steps_on;
};
const GruCase kGruCases[] = {
    {96, VectorPath::avx512},  // two whole chunks of three vectors on AVX-512
    {80, VectorPath::avx512},  // one chunk and two single vectors
    {16, VectorPath::avx512},  // a single vector
    {40, VectorPath::avx2},    // whole vectors of eight only
    {12, VectorPath::plain},   // no whole vector at all
};

void check_gru_path(VectorPath path) {
  for (const GruCase& c : kGruCases) {
    SCOPED_TRACE("hidden " + std::to_string(c.hidden));
    Tensor weights = test::random_f32({3 * c.hidden, c.hidden}, 1);
    const GruRecurrence packed = pack_gru_recurrence(weights.data<float>(), c.hidden, path);
    EXPECT_EQ(packed.path, std::min(path, c.avx512_steps_on));
    // A wide load that straddles two cache lines costs two: the weights start on one.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(packed.packed.data()) % 64, 0u);
    for (int dirs : {1, 2}) EXPECT_LT(worst_gru_difference(path, c.hidden, dirs), 1e-5) << dirs;
  }
}

TEST(NnGruStep, Avx2PathMatchesThePlainSteps) {
  if (best_vector_path() < VectorPath::avx2) GTEST_SKIP() << "this processor has no AVX2 and FMA";
  check_gru_path(VectorPath::avx2);
}

TEST(NnGruStep, Avx512PathMatchesThePlainSteps) {
  if (best_vector_path() < VectorPath::avx512) GTEST_SKIP() << "this processor has no AVX-512";
  check_gru_path(VectorPath::avx512);
}

}  // namespace
}  // namespace zib::nn
