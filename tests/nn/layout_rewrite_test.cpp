// The plan's folding of layout changes: small graphs in the patterns the models hold
// (transposes that undo each other, around a concatenation, past a slice, duplicate
// branches, slices padded back to their length) give exactly the values of running every node as
// written, with the transposes, duplicates and slices before constant pads gone.
#include <map>

#include <gtest/gtest.h>

#include "nn/layout_rewrite.h"
#include "nn/ops.h"
#include "nn/plan.h"
#include "nn_test_support.h"

namespace zib::nn {
namespace {

using test::int_attr;
using test::ints_attr;
using test::text_attr;

// Each entry of a table of small graphs is checked in two ways. The folded graph is only counted,
// for transposes and for nodes in total. The values come from the unfolded model, evaluated once
// node by node through run_as_written and once through Plan::build and run, and must agree
// exactly. Nodes are linked by value names alone: an input finds the node, constant or graph input
// of that name, so names must be unique within a graph.
Node node(std::string op, std::vector<std::string> in, std::string out,
          std::vector<Attribute> attrs = {}) {
  Node n;
  n.name = out;
  n.op_type = std::move(op);
  n.inputs = std::move(in);
  n.outputs = {std::move(out)};
  n.attributes = std::move(attrs);
  return n;
}

// Output axis i is input axis perm[i]: {0, 2, 3, 1} turns a shape {2, 5, 7, 3} into {2, 7, 3, 5}.
Node transpose(std::string in, std::string out, std::vector<std::int64_t> perm) {
  return node("Transpose", {std::move(in)}, std::move(out), {ints_attr("perm", std::move(perm))});
}

// Every node run as written, in the file's order (the graphs here are sorted).
std::vector<Tensor> run_as_written(const Model& m, const Tensor& x) {
  // Holds constants, the graph input and every node output by name. A node's inputs are looked up
  // with at(), so one listed before its producer would throw.
  std::map<std::string, Tensor> values;
  for (const auto& init : m.graph.initializers) values[init.name] = init.value;
  values[m.graph.inputs[0].name] = x;
  for (const auto& n : m.graph.nodes) {
    std::vector<const Tensor*> in;
    // An empty name is ONNX's mark for an optional input left out, and is passed as null.
    for (const auto& name : n.inputs) in.push_back(name.empty() ? nullptr : &values.at(name));
    auto op = make_op(n, OpContext{15, in});
    EXPECT_TRUE(op) << n.op_type;
    // An empty result makes the caller's size check stop the test, as ASSERT cannot be used in a
    // function that returns a value.
    if (!op) return {};
    std::vector<Tensor> out(n.outputs.size());
    EXPECT_TRUE((*op)->run(in, out)) << n.op_type;
    for (std::size_t k = 0; k < out.size(); ++k) values[n.outputs[k]] = out[k];
  }
  std::vector<Tensor> result;
  // Declared output order is kept, so index k means the same output here, in the plan's results
  // and in the case's names.
  for (const auto& o : m.graph.outputs) result.push_back(values.at(o.name));
  return result;
}

struct Case {
  const char* what;
  Shape input;
  std::vector<Node> nodes;
  std::vector<Initializer> constants;
  std::vector<std::string> outputs;
  // Both are counts after folding, and nodes_left includes the transposes.
  int transposes_left, nodes_left;
};

std::vector<Case> cases() {
  // Makes a one-dimensional int64 constant, used for slice bounds and axes as well as for pads.
  auto axes = [](std::string name, std::vector<std::int64_t> v) {
    return Initializer{std::move(name), Tensor::vector_i64(v)};
  };
  // Pads list the starts of all axes, then the ends, so in eight values index 2 is the start of
  // axis 2 and index 6 its end. In the padded case, slicing 11 entries from 2 leaves 9, and two at
  // the end restore 11; stopping at -3 leaves 8, and three in front restore 11. The largest int64
  // as an end is clamped to the axis length. Of that case's seven nodes two slices go, leaving
  // five. The three transposes in a row compose to the identity, yet one node remains to produce
  // y.
  return {
      {"a transpose and its inverse",
       {2, 5, 7, 3},
       {transpose("x", "a", {0, 2, 3, 1}), transpose("a", "b", {0, 3, 1, 2}),
        node("Relu", {"b"}, "y")},
       {},
       {"y"},
       1,  // one transpose that only renames the shape
       2},
      {"three transposes in a row",
       {4, 3, 6},
       {transpose("x", "a", {2, 0, 1}), transpose("a", "b", {1, 0, 2}),
        transpose("b", "y", {0, 2, 1})},
       {},
       {"y"},
       1,
       1},
      {"a channels-last concatenation turned channels-first",
       {1, 6, 5, 3},
       {node("Relu", {"x"}, "r"), transpose("r", "rl", {0, 2, 3, 1}),
        transpose("x", "xl", {0, 2, 3, 1}),
        node("Concat", {"xl", "rl", "xl"}, "c", {int_attr("axis", -1)}),
        transpose("c", "y", {0, 3, 1, 2})},
       {},
       {"y"},
       2,  // the inputs' transposes cancel into shape changes
       4},
      {"stacked shifted copies sliced, then turned channels-first",
       {1, 9, 11, 1},
       {node("Slice", {"x", "s0", "e", "ax"}, "p0"), node("Slice", {"x", "s1", "e", "ax"}, "p1"),
        node("Concat", {"x", "p0", "p1", "p0"}, "c", {int_attr("axis", 2)}),
        node("Slice", {"c", "s00", "e30", "axm2"}, "cs"), transpose("cs", "y", {0, 3, 1, 2})},
       {axes("s0", {2}), axes("s1", {4}), axes("e", {9223372036854775807}), axes("ax", {2}),
        axes("s00", {0}), axes("e30", {30}), axes("axm2", {-2})},
       {"y"},
       3,  // one per distinct input, each only moving an axis of length one
       7},
      {"shifted copies padded straight from their source",
       {1, 6, 11, 1},
       {node("Slice", {"x", "s2", "end", "ax"}, "p"), node("Pad", {"p", "pads_hi"}, "q"),
        node("Slice", {"x", "s0", "e-3", "ax"}, "r"), node("Pad", {"r", "pads_lo", "half"}, "u"),
        node("Slice", {"x", "s1", "end", "ax"}, "v"),
        node("Pad", {"v", "pads_one"}, "w", {text_attr("mode", "reflect")}),
        node("Concat", {"q", "u", "w"}, "y", {int_attr("axis", 3)})},
       {axes("s2", {2}),
        axes("s0", {0}),
        axes("s1", {1}),
        axes("end", {9223372036854775807}),
        axes("e-3", {-3}),
        axes("ax", {2}),
        axes("pads_hi", {0, 0, 0, 0, 0, 0, 2, 0}),
        axes("pads_lo", {0, 0, 3, 0, 0, 0, 0, 0}),
        axes("pads_one", {0, 0, 1, 0, 0, 0, 0, 0}),
        {"half", Tensor::scalar_f32(0.5f)}},
       {"y"},
       0,
       5},  // a reflected pad keeps its slice
      {"duplicate branches computed once",
       {3, 8},
       {node("Slice", {"x", "s1", "e", "ax"}, "p"), node("Slice", {"x", "s1", "e", "ax"}, "q"),
        node("Sigmoid", {"p"}, "sp"), node("Sigmoid", {"q"}, "sq"), node("Add", {"sp", "sq"}, "y"),
        node("Sigmoid", {"q"}, "z")},
       {axes("s1", {1}), axes("e", {6}), axes("ax", {1})},
       {"y", "z"},  // z is an output: its node stays
       0,
       4},
      {"a transposed value read twice stays",
       {2, 3, 4},
       {transpose("x", "a", {2, 1, 0}), transpose("a", "y", {2, 1, 0}), node("Neg", {"a"}, "z")},
       {},
       {"y", "z"},
       2,
       3},
      {"a concatenation read twice keeps its transpose",
       {2, 3},
       {node("Concat", {"x", "x"}, "c", {int_attr("axis", 0)}), transpose("c", "y", {1, 0}),
        node("Neg", {"c"}, "z")},
       {},
       {"y", "z"},
       1,
       3},
  };
}

TEST(NnLayoutRewrite, GivesTheValuesOfTheNodesAsWritten) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    Model m;
    m.ir_version = 8;
    // The same 15 is given to make_op in run_as_written, so both evaluations use one operator set
    // version.
    m.opsets = {{"", 15}};
    ValueInfo in;
    in.name = "x";
    in.type = DType::f32;
    in.has_shape = true;
    for (auto d : c.input) in.dims.push_back({d, {}});
    m.graph.inputs = {in};
    m.graph.nodes = c.nodes;
    m.graph.initializers = c.constants;
    for (const auto& o : c.outputs) {
      ValueInfo vi;
      vi.name = o;
      m.graph.outputs.push_back(vi);
    }
    // Only the counts below use this graph; the plan is built from m.
    Graph folded = fold_layout_changes(m.graph);
    int transposes = 0;
    for (const auto& n : folded.nodes) transposes += n.op_type == "Transpose";
    EXPECT_EQ(transposes, c.transposes_left);
    EXPECT_EQ(static_cast<int>(folded.nodes.size()), c.nodes_left);

    Tensor x = test::random_f32(c.input, 3);
    auto want = run_as_written(m, x);
    auto plan = Plan::build(m, {DType::f32, c.input});
    // A failed ASSERT ends the whole test, later cases included, while the EXPECT counts above let
    // the values still be compared.
    ASSERT_TRUE(plan) << plan.error().text;
    std::vector<Tensor> inputs{x};
    auto got = (*plan)->run(inputs);
    ASSERT_TRUE(got) << got.error().text;
    ASSERT_EQ(got->size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) {
      // Shapes are settled first, because the same elements under a different shape would be a
      // wrong layout.
      ASSERT_EQ((*got)[k].shape(), want[k].shape()) << c.outputs[k];
      // No tolerance is given: folding may change how values are moved, not the values themselves.
      EXPECT_EQ(test::max_abs_diff((*got)[k], want[k]), 0.0) << c.outputs[k];
    }
  }
}

}  // namespace
}  // namespace zib::nn
