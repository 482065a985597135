// Strided single-channel filter banks with constant filters (run over the signal's
// phases) against the same convolution with filters given at run time (the general
// path): strides of two to four, one and several filters, batches, bias and ReLU,
// signals that leave samples over and ones that give a single output, and 2-D windows
// with "same" padding whose width is not a multiple of the stride.
#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

#include "nn/ops.h"
#include "nn_test_support.h"

namespace zib::nn {
namespace {

using test::int_attr;
using test::ints_attr;
using test::text_attr;

TEST(NnStridedConv, PhasesMatchTheGeneralPath) {
  struct Case {
    std::int64_t N, H, W, M, kh, kw, stride;
    bool same, bias, relu;
  } cases[] = {
      {1, 1, 2000, 1, 1, 256, 2, false, true, false},  // the note model's resampling filter
      {2, 1, 100, 3, 1, 12, 3, false, false, true},
      {1, 1, 37, 9, 1, 8, 4, false, true, true},    // samples left over after the last window
      {1, 1, 6, 1, 1, 6, 2, false, false, false},   // one output
      {1, 12, 264, 32, 7, 7, 3, true, true, true},  // the note model's 7 x 7 layer
      {2, 5, 31, 9, 3, 5, 2, true, false, true},
  };
  unsigned seed = 11;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "stride " << c.stride << ", " << c.M << " filters");
    Node n;
    n.op_type = "Conv";
    n.inputs = {"x", "w", c.bias ? "b" : ""};
    n.outputs = {"y"};
    n.attributes = {ints_attr("strides", {1, c.stride}), ints_attr("kernel_shape", {c.kh, c.kw})};
    if (c.same) n.attributes.push_back(text_attr("auto_pad", "SAME_UPPER"));
    if (c.relu) n.attributes.push_back(int_attr("zib.relu", 1));
    Tensor x = test::random_f32({c.N, 1, c.H, c.W}, seed++);
    Tensor w = test::random_f32({c.M, 1, c.kh, c.kw}, seed++);
    Tensor b = test::random_f32({c.M}, seed++);
    std::vector<const Tensor*> consts{nullptr, &w, c.bias ? &b : nullptr};
    std::vector<const Tensor*> none{nullptr, nullptr, nullptr};
    auto phased = make_op(n, OpContext{15, consts});
    auto general = make_op(n, OpContext{15, none});
    ASSERT_TRUE(phased && general);
    std::vector<const Tensor*> in{&x, &w, c.bias ? &b : nullptr};
    std::vector<Tensor> got(1), want(1);
    ASSERT_TRUE((*phased)->run(in, got));
    ASSERT_TRUE((*general)->run(in, want));
    const std::int64_t out_h = c.same ? c.H : c.H - c.kh + 1;
    const std::int64_t out_w =
        c.same ? (c.W + c.stride - 1) / c.stride : (c.W - c.kw) / c.stride + 1;
    ASSERT_EQ(got[0].shape(), (Shape{c.N, c.M, out_h, out_w}));
    ASSERT_EQ(got[0].shape(), want[0].shape());
    double scale = 1.0;
    for (std::int64_t i = 0; i < want[0].size(); ++i)
      scale = std::max(scale, double(std::abs(want[0].data<float>()[i])));
    EXPECT_LE(test::max_abs_diff(got[0], want[0]) / scale, 1e-5);
  }
}

}  // namespace
}  // namespace zib::nn
