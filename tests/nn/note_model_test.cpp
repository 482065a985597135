// The embedded note model: its interface, and its results against the TensorFlow.js
// original and onnxruntime on three windows (white noise, silence, a piano chord).
#include <algorithm>
#include <cstring>
#include <numeric>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "nn/models.h"
#include "nn_test_support.h"
#include "support/model_operators.h"

namespace zib::nn {
namespace {

constexpr std::int64_t kWindow = 43844;

// The other tests here address outputs by position and feed one fixed input shape, so a replaced
// model file that reorders or renames its interface should fail here first.
TEST(NnNoteModel, HasTheInterfaceTheAnalysisReads) {
  auto model = parse_model(embedded_models().note);
  ASSERT_TRUE(model) << model.error().text;
  EXPECT_EQ(model->ir_version, 8);
  EXPECT_EQ(model->default_opset(), 15);
  bool ml = false;
  for (const auto& o : model->opsets) ml |= o.domain == "ai.onnx.ml" && o.version == 2;
  EXPECT_TRUE(ml);
  ASSERT_EQ(model->graph.inputs.size(), 1u);
  EXPECT_EQ(model->graph.inputs[0].name, "serving_default_input_2:0");
  const std::set<std::string>& allowed = zib::test::model_operators;
  // Prints the operator type on failure, so a model that needs an operator outside the shared list
  // names it.
  for (const auto& n : model->graph.nodes) EXPECT_TRUE(allowed.contains(n.op_type)) << n.op_type;
  std::vector<std::string> names;
  for (const auto& o : model->graph.outputs) names.push_back(o.name);
  // The order counts, not just the set: positions 0 and 1 are read as 88 columns wide and position
  // 2 as 264, while the name suffixes run backwards from 2 to 0.
  EXPECT_EQ(names,
            (std::vector<std::string>{"StatefulPartitionedCall:2", "StatefulPartitionedCall:1",
                                      "StatefulPartitionedCall:0"}));
}

// The parameter is a fixture's base name, from which the input (.bin) and both reference files
// (.tfjs.bin, .ort.bin) are found.
class NnNoteWindows : public ::testing::TestWithParam<const char*> {};

TEST_P(NnNoteWindows, MatchesTheOriginalAndOnnxruntime) {
  auto plan = load_plan(embedded_models().note, {DType::f32, {1, kWindow, 1}});
  ASSERT_TRUE(plan) << plan.error().text;
  std::string name = GetParam();
  std::vector<Tensor> in{test::read_f32("note/" + name + ".bin", {1, kWindow, 1})};
  // A missing or wrongly sized fixture arrives as an invalid tensor; stop before running the plan
  // on it.
  ASSERT_TRUE(in[0].valid());
  auto outs = (*plan)->run(in);
  ASSERT_TRUE(outs) << outs.error().text;
  ASSERT_EQ(outs->size(), 3u);
  const Shape shapes[] = {{1, 172, 88}, {1, 172, 88}, {1, 172, 264}};
  std::string tfjs = test::fixture_bytes("note/" + name + ".tfjs.bin");
  // The three outputs lie back to back in one file: 15136 + 15136 + 45408 floats, or 302720 bytes.
  // Checking the total first keeps the copies in the loop from reading past its end.
  ASSERT_EQ(tfjs.size(), (2 * 172 * 88 + 172 * 264) * sizeof(float));
  std::size_t offset = 0;
  for (int k = 0; k < 3; ++k) {
    ASSERT_EQ((*outs)[k].shape(), shapes[k]) << k;
    Tensor ref = Tensor::empty(DType::f32, shapes[k]);
    std::memcpy(ref.raw(), tfjs.data() + offset, ref.bytes());
    // Outputs start at bytes 0, 60544 and 121088, so the file must hold them in the plan's output
    // order.
    offset += ref.bytes();
    EXPECT_LE(test::max_abs_diff((*outs)[k], ref), 1e-3) << "output " << k;
  }
  // Only output 1 has an onnxruntime reference, and it is held to a limit ten times tighter than
  // the TensorFlow.js one.
  Tensor ort = test::read_f32("note/" + name + ".ort.bin", shapes[1]);
  EXPECT_LE(test::max_abs_diff((*outs)[1], ort), 1e-4);
}

INSTANTIATE_TEST_SUITE_P(Windows, NnNoteWindows, ::testing::Values("noise", "silence", "chord"));

// Asking for some outputs skips the layers only the others need: the outputs asked for
// are bit for bit those of the whole run, the others come back empty.
TEST(NnNoteModel, OutputsAskedForAloneEqualTheWholeRun) {
  auto plan = load_plan(embedded_models().note, {DType::f32, {1, kWindow, 1}});
  ASSERT_TRUE(plan) << plan.error().text;
  std::vector<Tensor> in{test::read_f32("note/chord.bin", {1, kWindow, 1})};
  auto whole = (*plan)->run(in);
  ASSERT_TRUE(whole) << whole.error().text;
  // Covers single outputs, a request out of order, an empty request, and index 7, which no output
  // has and which must be ignored rather than fail the run.
  const std::vector<std::vector<std::size_t>> asked = {{1}, {0}, {2}, {2, 0}, {}, {1, 7}};
  for (const auto& wanted : asked) {
    auto part = (*plan)->run(in, wanted);
    ASSERT_TRUE(part) << part.error().text;
    // Results keep their own positions whatever was asked: {2, 0} fills slots 0 and 2 and leaves
    // slot 1 invalid.
    ASSERT_EQ(part->size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
      const bool kept = std::find(wanted.begin(), wanted.end(), k) != wanted.end();
      const std::string what = fmt::format("output {} of {}", k, fmt::join(wanted, ","));
      ASSERT_EQ((*part)[k].valid(), kept) << what;
      if (!kept) continue;
      ASSERT_EQ((*part)[k].shape(), (*whole)[k].shape()) << what;
      // Compares bytes rather than values, so even a last-bit rounding change from skipping layers
      // fails.
      EXPECT_EQ(std::memcmp((*part)[k].raw(), (*whole)[k].raw(), (*whole)[k].bytes()), 0) << what;
    }
  }
}

TEST(NnNoteModel, ThePlayedChordsKeysAreTheMostActive) {
  auto plan = load_plan(embedded_models().note, {DType::f32, {1, kWindow, 1}});
  ASSERT_TRUE(plan);
  std::vector<Tensor> in{test::read_f32("note/chord.bin", {1, kWindow, 1})};
  auto outs = (*plan)->run(in);
  ASSERT_TRUE(outs);
  // Mean activity of each key over the rows the analysis keeps (15 .. 156).
  std::vector<double> mean(88, 0.0);
  // Output 1 is [1, 172, 88] in row-major order, so key k of a row sits at row * 88 + k.
  const float* keys = (*outs)[1].data<float>();
  for (int row = 15; row <= 156; ++row)
    for (int k = 0; k < 88; ++k) mean[k] += keys[row * 88 + k];
  // Sorts key numbers by activity instead of the sums themselves, which would lose track of the
  // key. The sums over 142 rows are never divided, as that would not change the ranking.
  std::vector<int> order(88);
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](int a, int b) { return mean[a] > mean[b]; });
  std::set<int> top(order.begin(), order.begin() + 3);
  // Column 0 is MIDI note 21, the lowest piano key, so notes 60, 64 and 67 are columns 39, 43 and
  // 46. Comparing sets leaves the order among the three open.
  EXPECT_EQ(top, (std::set<int>{60 - 21, 64 - 21, 67 - 21}));  // C4, E4, G4
}

}  // namespace
}  // namespace zib::nn
