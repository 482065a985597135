// Transposes of several blocks and partial ones, and ones that only move axes of
// length one, against the index arithmetic.
#include <gtest/gtest.h>

#include "nn/ops.h"
#include "nn_test_support.h"

namespace zib::nn {
namespace {

TEST(NnTranspose, MatchesTheIndexArithmetic) {
  struct Case {
    Shape shape;
    std::vector<std::int64_t> perm;
    bool shares_the_input = false;
  } cases[] = {
      {{1, 37, 21, 8}, {0, 3, 1, 2}},  // channels-last to channels-first
      {{1, 8, 37, 21}, {0, 2, 3, 1}},  // and back
      {{3, 5, 40, 17}, {3, 2, 1, 0}},  // reversed, with batches around the 2-D part
      {{33, 18}, {1, 0}},
      {{2, 19, 3, 20}, {0, 3, 2, 1}},
      // Only axes of length one move, and the output shares the input's buffer...
      {{1, 37, 21}, {1, 0, 2}, true},
      {{50, 2, 1, 8}, {2, 0, 1, 3}, true},
      // ...or they move as well as longer ones, which still swap.
      {{1, 5, 1, 4}, {2, 3, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shape_text(c.shape));
    Node n;
    n.op_type = "Transpose";
    n.attributes.push_back(test::ints_attr("perm", c.perm));
    auto op = make_op(n, OpContext{17, {}});
    ASSERT_TRUE(op);
    Tensor x = test::random_f32(c.shape, 5);
    std::vector<const Tensor*> in{&x};
    std::vector<Tensor> out(1);
    ASSERT_TRUE((*op)->run(in, out));
    const std::size_t r = c.shape.size();
    Shape os(r);
    for (std::size_t d = 0; d < r; ++d) os[d] = c.shape[c.perm[d]];
    ASSERT_EQ(out[0].shape(), os);
    EXPECT_EQ(out[0].raw() == x.raw(), c.shares_the_input);
    const std::vector<std::int64_t> stride = test::row_major_strides(c.shape);
    int wrong = 0;
    std::vector<std::int64_t> idx(r, 0);
    for (std::int64_t i = 0; i < out[0].size(); ++i) {
      std::int64_t src = 0;
      for (std::size_t d = 0; d < r; ++d) src += idx[d] * stride[c.perm[d]];
      if (out[0].data<float>()[i] != x.data<float>()[src]) ++wrong;
      test::advance_index(idx, os);
    }
    EXPECT_EQ(wrong, 0);
  }
}

}  // namespace
}  // namespace zib::nn
