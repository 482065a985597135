// Inputs that operators must refuse with a clear text instead of computing nonsense.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "nn/ops.h"
#include "nn_test_support.h"

namespace zib::nn {
namespace {

using test::int_attr;

Tensor ints(std::vector<std::int64_t> v) {
  return Tensor::vector_i64(v);
}
// The elements are all zero because these cases turn on shapes and types, not on float values.
Tensor floats(Shape shape) {
  return Tensor::zeros(DType::f32, std::move(shape));
}

// Each operator is built successfully and must then refuse its inputs when run. The cases sit just
// past a limit where they can: index 3 on an axis of length 3, six elements into rows of 4, or
// pads of -3 on length 2, which would leave -1.
TEST(NnOperators, RefuseInputsThatDoNotFit) {
  struct Case {
    std::string op;
    std::vector<Attribute> attrs;
    std::vector<Tensor> inputs;
    // The exact error text expected; an empty text means the run must succeed, as Transpose does
    // without a perm attribute.
    std::string text;
  } cases[] = {
      {"Reshape", {}, {floats({2, 3}), ints({4, -1})}, "Reshape: cannot reshape [2, 3] to [4, -1]"},
      {"Reshape", {}, {floats({2, 3}), ints({-1, -1})}, "Reshape: more than one -1"},
      {"Gather", {int_attr("axis", 0)}, {floats({3}), ints({3})}, "Gather: index out of range"},
      {"Gather", {int_attr("axis", 2)}, {floats({3}), ints({0})}, "Gather: bad axis"},
      {"Div", {}, {ints({7, 8}), ints({1, 0})}, "Div: integer division by zero"},
      {"Add", {}, {floats({2, 3}), floats({4})}, "Add: shapes [2, 3] and [4] do not broadcast"},
      {"Add", {}, {floats({2}), ints({1, 2})}, "Add: inputs of types float32 and int64"},
      {"Slice", {}, {floats({4}), ints({0}), ints({4}), ints({0}), ints({0})}, "Slice: step 0"},
      {"Concat",
       {int_attr("axis", 1)},
       {floats({2, 3}), floats({3, 3})},
       "Concat: shapes [2, 3] and [3, 3] do not join"},
      {"Transpose", {}, {floats({2, 3})}, ""},
      {"MatMul",
       {},
       {floats({2, 3}), floats({4, 5})},
       "MatMul: shapes [2, 3] and [4, 5] do not multiply"},
      {"ConstantOfShape",
       {},
       {ints({1 << 20, 1 << 20})},
       "ConstantOfShape: result shape [1048576, 1048576] is too large"},
      {"Pad", {}, {floats({2}), ints({-3, 0})}, "Pad: negative result size"},
      {"Pad", {}, {floats({2}), ints({INT64_MIN, 0})}, "Pad: pads too large"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.op + " " + c.text);
    Node n;
    n.op_type = c.op;
    n.attributes = c.attrs;
    n.outputs = {"y"};
    // No constant inputs are given to the builder, so the bad values become known only in run and
    // the build itself has to succeed.
    auto op = make_op(n, OpContext{17, {}});
    ASSERT_TRUE(op) << op.error().text;
    std::vector<const Tensor*> in;
    // The operator gets pointers into the case's own tensors, which stay in place until the run is
    // over.
    for (auto& t : c.inputs) in.push_back(&t);
    std::vector<Tensor> out(1);
    auto r = (*op)->run(in, out);
    if (c.text.empty()) {
      EXPECT_TRUE(r) << r.error().text;
    } else {
      // Stops here if the run succeeded, since there would be no error text to read below.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, c.text);
    }
  }
}

// Not-a-number inputs come out as not-a-number, as in the reference runtime, and
// large arguments saturate instead of overflowing.
TEST(NnOperators, SigmoidKeepsNanAndSaturates) {
  Node n;
  n.op_type = "Sigmoid";
  auto op = make_op(n, OpContext{17, {}});
  ASSERT_TRUE(op);
  Tensor x = floats({4});
  float* v = x.data<float>();
  v[0] = std::numeric_limits<float>::quiet_NaN();
  // The exponential of 1000 is far beyond the float range, so evaluating it directly would give
  // infinity, and infinity over infinity is NaN.
  v[1] = -1000.0f;
  v[2] = 1000.0f;
  v[3] = 0.0f;
  std::vector<const Tensor*> in{&x};
  std::vector<Tensor> out(1);
  ASSERT_TRUE((*op)->run(in, out));
  const float* y = out[0].data<float>();
  EXPECT_TRUE(std::isnan(y[0]));
  // The true value is about e^-1000, too small for a float; a bound accepts both zero and a tiny
  // leftover from clamping the argument.
  EXPECT_LT(y[1], 1e-30f);
  // Here e^-1000 vanishes beside 1, so exactly 1 is expected; at zero, 1 / (1 + 1) is exactly 0.5.
  EXPECT_EQ(y[2], 1.0f);
  EXPECT_EQ(y[3], 0.5f);
}

// These forms must be refused by make_op, before any input exists, so that a model using them
// fails while loading and not in the middle of a run.
TEST(NnOperators, UnsupportedFormsFailAtLoad) {
  struct Case {
    std::string op, domain;
    std::vector<Attribute> attrs;
    // The domain appears in the text only when the node names one; an empty domain is left out.
    std::string text;
  } cases[] = {
      {"Softmax", "", {}, "operator Softmax is not supported"},
      {"LinearClassifier",
       "ai.onnx.ml",
       {},
       "operator LinearClassifier of domain ai.onnx.ml is not supported"},
      {"GRU",
       "",
       {int_attr("hidden_size", 4), int_attr("layout", 1)},
       "GRU: layout 1 is not supported"},
      {"GRU", "", {}, "GRU: hidden_size is required"},
      {"Cast", "", {int_attr("to", 8)}, "Cast: target type 8 is not supported"},
  };
  for (auto& c : cases) {
    Node n;
    n.op_type = c.op;
    // The domain is set along with the type because the refusal of an unknown operator reports
    // both.
    n.domain = c.domain;
    n.attributes = c.attrs;
    auto op = make_op(n, OpContext{17, {}});
    ASSERT_FALSE(op) << c.op;
    EXPECT_EQ(op.error().text, c.text);
  }
}

}  // namespace
}  // namespace zib::nn
