// Pads (constant and reflected, growing and cropping, on inner and outer axes) against
// the index arithmetic, and slices that keep everything sharing their input's buffer.
#include <gtest/gtest.h>

#include "nn/ops.h"
#include "nn_test_support.h"

namespace zib::nn {
namespace {

using test::text_attr;

Node op_node(std::string type, std::vector<Attribute> attrs = {}) {
  Node n;
  n.op_type = std::move(type);
  n.attributes = std::move(attrs);
  return n;
}

TEST(NnPad, MatchesTheIndexArithmetic) {
  struct Case {
    Shape shape;
    std::vector<std::int64_t> pads;
    bool reflect;
  } cases[] = {
      {{1, 1, 40}, {0, 0, 7, 0, 0, 9}, false},           // a signal's two ends
      {{1, 1, 40}, {0, 0, 8, 0, 0, 8}, true},            // reflected
      {{1, 6, 11, 1}, {0, 0, 4, 0, 0, 0, 0, 0}, false},  // a shift along an inner axis
      {{1, 6, 11, 1}, {0, 0, 0, 0, 0, 0, 5, 0}, false},
      {{3, 4, 5}, {1, 0, 2, 0, 2, 1}, false},   // outer rows of the constant
      {{3, 4, 5}, {0, -1, 2, 1, 0, -2}, true},  // cropping and reflecting at once
      {{2, 9}, {0, 8, 0, 8}, true},             // as far as reflecting reaches
      {{2, 3, 4}, {0, 0, -4, 0, 0, 0}, false},  // cropped to nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << shape_text(c.shape) << (c.reflect ? " reflect" : ""));
    auto op = make_op(op_node("Pad", {text_attr("mode", c.reflect ? "reflect" : "constant")}),
                      OpContext{15, {}});
    ASSERT_TRUE(op);
    Tensor x = test::random_f32(c.shape, 9);
    Tensor pads = Tensor::vector_i64(c.pads);
    Tensor value = Tensor::scalar_f32(-2.5f);
    std::vector<const Tensor*> in{&x, &pads, &value};
    std::vector<Tensor> out(1);
    ASSERT_TRUE((*op)->run(in, out));
    const std::size_t r = c.shape.size();
    Shape os(r);
    for (std::size_t d = 0; d < r; ++d) os[d] = c.shape[d] + c.pads[d] + c.pads[d + r];
    ASSERT_EQ(out[0].shape(), os);
    const std::vector<std::int64_t> stride = test::row_major_strides(c.shape);
    int wrong = 0;
    std::vector<std::int64_t> idx(r, 0);
    for (std::int64_t i = 0; i < out[0].size(); ++i) {
      std::int64_t src = 0;
      bool constant = false;
      for (std::size_t d = 0; d < r; ++d) {
        std::int64_t j = idx[d] - c.pads[d], n = c.shape[d];
        if (c.reflect && n > 1) {
          while (j < 0 || j >= n) j = j < 0 ? -j : 2 * (n - 1) - j;
        } else if (c.reflect) {
          j = 0;
        }
        if (j < 0 || j >= n) constant = true;
        src += j * stride[d];
      }
      float want = constant ? -2.5f : x.data<float>()[src];
      if (out[0].data<float>()[i] != want) ++wrong;
      test::advance_index(idx, os);
    }
    EXPECT_EQ(wrong, 0);
  }
}

TEST(NnSlice, KeepingEverythingSharesTheInput) {
  struct Case {
    std::vector<std::int64_t> starts, ends, axes, steps;
    bool shares;
  } cases[] = {
      {{0}, {9223372036854775807}, {3}, {1}, true},
      {{0, 0}, {264, 8}, {-1, 1}, {1, 1}, true},  // ends past the end are clamped
      {{0}, {-10}, {0}, {-1}, true},              // one element either way
      {{1}, {264}, {3}, {1}, false},
      {{0}, {264}, {3}, {2}, false},
      {{-1}, {-265}, {3}, {-1}, false},  // the whole axis, reversed
  };
  Tensor x = test::random_f32({1, 8, 3, 264}, 4);
  auto op = make_op(op_node("Slice"), OpContext{15, {}});
  ASSERT_TRUE(op);
  for (const auto& c : cases) {
    Tensor starts = Tensor::vector_i64(c.starts), ends = Tensor::vector_i64(c.ends),
           axes = Tensor::vector_i64(c.axes), steps = Tensor::vector_i64(c.steps);
    std::vector<const Tensor*> in{&x, &starts, &ends, &axes, &steps};
    std::vector<Tensor> out(1);
    ASSERT_TRUE((*op)->run(in, out));
    EXPECT_EQ(out[0].raw() == x.raw(), c.shares) << c.starts[0] << " " << c.steps[0];
    if (c.shares) {
      EXPECT_EQ(out[0].shape(), x.shape());
    }
  }
}

}  // namespace
}  // namespace zib::nn
