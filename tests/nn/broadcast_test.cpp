// Elementwise operators over broadcast shapes, whose walk merges dimensions the
// operands step through as one, against the index arithmetic: trailing pairs,
// constants along the outer and inner dimensions, dimensions of length one between
// others, and inputs of different ranks.
#include <gtest/gtest.h>

#include "nn/ops.h"
#include "nn_test_support.h"

namespace zib::nn {
namespace {

TEST(NnBroadcast, ElementwiseMatchesTheIndexArithmetic) {
  struct Case {
    Shape a, b;
  } cases[] = {
      {{1, 30, 17, 2}, {1, 30, 17, 2}},
      {{1, 30, 17, 2}, {1, 30, 1, 1}},  // a factor per bin over frames and parts
      {{1, 30, 17, 2}, {2}},
      {{1, 17, 30}, {1, 1, 1}},
      {{4, 1, 5, 3}, {1, 6, 1, 3}},  // both sides broadcast
      {{3, 1, 1, 7}, {3, 1, 1, 7}},
      {{5, 1}, {1, 9}},
      {{2, 3, 1}, {3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shape_text(c.a) + " and " + shape_text(c.b));
    Node n;
    n.op_type = "Sub";
    auto op = make_op(n, OpContext{15, {}});
    ASSERT_TRUE(op);
    Tensor a = test::random_f32(c.a, 1), b = test::random_f32(c.b, 2);
    std::vector<const Tensor*> in{&a, &b};
    std::vector<Tensor> out(1);
    ASSERT_TRUE((*op)->run(in, out));
    const Shape& os = out[0].shape();
    const std::size_t r = os.size();
    // Each input's element for an output index, right-aligned as numpy does.
    auto at = [&](const Tensor& t, const std::vector<std::int64_t>& idx) {
      std::int64_t off = 0;
      const std::size_t lead = r - t.shape().size();
      for (std::size_t d = 0; d < t.shape().size(); ++d)
        off = off * t.shape()[d] + (t.shape()[d] == 1 ? 0 : idx[lead + d]);
      return t.data<float>()[off];
    };
    int wrong = 0;
    std::vector<std::int64_t> idx(r, 0);
    for (std::int64_t i = 0; i < out[0].size(); ++i) {
      if (out[0].data<float>()[i] != at(a, idx) - at(b, idx)) ++wrong;
      test::advance_index(idx, os);
    }
    EXPECT_EQ(wrong, 0);
  }
}

}  // namespace
}  // namespace zib::nn
