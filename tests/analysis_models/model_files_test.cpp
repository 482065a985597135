// The embedded spectrum and chord models: their interface (names, shapes, IR and
// operator set, only the operators the engine is meant to run) and the engine's results
// against torch's for fixed inputs (golden files written by tools/train/goldens.py).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nn/onnx.h"
#include "nn/plan.h"
#include "platform/files.h"
#include "support/model_operators.h"

namespace zib::nn {
namespace {

// The model files are examined in two ways: parse_model exposes the graph for checks of its
// structure, and load_plan builds something that can be run on tensors. Inputs computed from small
// integer formulas are run through the plans and compared with stored results of the same
// formulas. A last test changes one input frame and measures how far along the output the change
// spreads. The input facts leave only the frame axis open, so one plan serves clips of different
// lengths. Files that cannot be read come back empty, and the assertions in the tests report them.
std::string model_bytes(const std::string& name) {
  auto bytes = platform::read_file(std::string(ZIB_SOURCE_DIR) + "/assets/models/" + name);
  return bytes ? *bytes : std::string();
}

// Golden files are bare 32-bit floats in the machine's byte order, with no header. A missing file
// gives an empty vector, which the caller asserts against.
std::vector<float> golden(const std::string& name) {
  auto bytes = platform::read_file(std::string(ZIB_FIXTURES_DIR) + "/models/" + name);
  if (!bytes) return {};
  std::vector<float> v(bytes->size() / sizeof(float));
  // Copied as bytes into a float vector, because the string's buffer need not be aligned for
  // floats.
  std::copy_n(bytes->data(), v.size() * sizeof(float), reinterpret_cast<char*>(v.data()));
  return v;
}

// The golden inputs, from integer formulas that torch's side uses too.
Tensor spectrum_input(std::int64_t frames) {
  // Row-major with the frames innermost, so semitone r of frame f sits at r * frames + f. Values
  // are eighths from 0 to 3.5, which floats hold exactly, so both sides start from identical
  // numbers: r = 2, f = 3 gives 53 % 29 = 24, hence 3.0.
  Tensor t = Tensor::empty(DType::f32, {1, 84, frames});
  float* p = t.data<float>();
  for (std::int64_t r = 0; r < 84; ++r)
    for (std::int64_t f = 0; f < frames; ++f)
      p[r * frames + f] = static_cast<float>((7 * r + 13 * f) % 29) / 8.0f;
  return t;
}

Tensor features_input(std::int64_t frames) {
  // Here the frame axis comes before the 128 features, the other way round from the spectrum
  // input. Sixteenths up to 1.375 are exact as well: f = 2, j = 3 gives 43 % 23 = 20, hence 1.25.
  Tensor t = Tensor::empty(DType::f32, {1, frames, 128});
  float* p = t.data<float>();
  for (std::int64_t f = 0; f < frames; ++f)
    for (std::int64_t j = 0; j < 128; ++j)
      p[f * 128 + j] = static_cast<float>((5 * f + 11 * j) % 23) / 16.0f;
  return t;
}

// The order of the axes must match the input tensors above; only the frame count is symbolic.
const InputFact kSpectrumFact{DType::f32, {1, 84, InputFact::kSymbolic}};
const InputFact kChordFact{DType::f32, {1, InputFact::kSymbolic, 128}};

struct Expected {
  const char* file;
  const char* input;
  std::vector<std::int64_t> input_dims;  // -1 = symbolic
  const char* output;
  std::int64_t weights;  // float values in the initialisers
};

TEST(ModelFiles, InterfaceAndOperators) {
  const std::set<std::string>& allowed = zib::test::model_operators;
  const Expected models[] = {
      {"spectrum_model.onnx", "spectrum", {1, 84, -1}, "features", 75952},
      {"chord_model.onnx", "features", {1, -1, 128}, "chords", 146388},
  };
  for (const auto& m : models) {
    SCOPED_TRACE(m.file);
    auto model = parse_model(model_bytes(m.file));
    ASSERT_TRUE(model) << model.error().text;
    EXPECT_EQ(model->ir_version, 8);
    EXPECT_EQ(model->default_opset(), 17);
    ASSERT_EQ(model->graph.inputs.size(), 1u);
    EXPECT_EQ(model->graph.inputs[0].name, m.input);
    EXPECT_EQ(model->graph.inputs[0].type, DType::f32);
    ASSERT_EQ(model->graph.inputs[0].dims.size(), 3u);
    for (std::size_t d = 0; d < 3; ++d)
      EXPECT_EQ(model->graph.inputs[0].dims[d].value, m.input_dims[d]) << d;
    ASSERT_EQ(model->graph.outputs.size(), 1u);
    EXPECT_EQ(model->graph.outputs[0].name, m.output);
    // An empty domain is ONNX's own operator set, so a custom operator fails here even if its name
    // is on the allowed list.
    for (const auto& node : model->graph.nodes) {
      EXPECT_TRUE(node.domain.empty()) << node.op_type;
      EXPECT_TRUE(allowed.count(node.op_type)) << node.op_type;
    }
    // Only f32 initialisers count, so integer constants such as shapes do not disturb the total. A
    // layer of another size does.
    std::int64_t floats = 0;
    for (const auto& init : model->graph.initializers)
      if (init.value.type() == DType::f32) floats += init.value.size();
    EXPECT_EQ(floats, m.weights);
  }
  auto chords = parse_model(model_bytes("chord_model.onnx"));
  ASSERT_TRUE(chords);
  auto bias = std::find_if(chords->graph.initializers.begin(), chords->graph.initializers.end(),
                           [](const Initializer& i) { return i.name == "m.out.bias"; });
  ASSERT_NE(bias, chords->graph.initializers.end());
  EXPECT_EQ(bias->value.shape(), (Shape{84}));
  auto gru = std::find_if(chords->graph.nodes.begin(), chords->graph.nodes.end(),
                          [](const Node& n) { return n.op_type == "GRU"; });
  ASSERT_NE(gru, chords->graph.nodes.end());
  // With linear_before_reset at 1 the reset gate acts after the hidden state's linear step, as in
  // torch's GRU. ONNX defaults to 0, which would give other results from the same weights, so the
  // attribute has to be present. The ASSERT also guards the dereference on the next line.
  ASSERT_NE(gru->attribute("linear_before_reset"), nullptr);
  EXPECT_EQ(gru->attribute("linear_before_reset")->i_value, 1);
  ASSERT_NE(gru->attribute("hidden_size"), nullptr);
  EXPECT_EQ(gru->attribute("hidden_size")->i_value, 96);
}

// A size mismatch gives infinity, so it fails whatever the tolerance.
double max_diff(const Tensor& got, const std::vector<float>& want) {
  if (static_cast<std::size_t>(got.size()) != want.size()) return INFINITY;
  double worst = 0;
  for (std::size_t i = 0; i < want.size(); ++i)
    worst = std::max(worst, std::fabs(static_cast<double>(got.data<float>()[i]) - want[i]));
  return worst;
}

// The input is a function, so each frame count gets a tensor of its own length. The golden file's
// name is the prefix, the count and ".f32", as in spectrum_F9.f32.
struct GoldenCase {
  const char* model;
  InputFact fact;
  Tensor (*input)(std::int64_t frames);
  const char* golden_prefix;
  std::int64_t width;  // values per output frame
  std::vector<std::int64_t> frame_counts;
};

TEST(ModelFiles, EngineMatchesTorch) {
  const GoldenCase cases[] = {
      {"spectrum_model.onnx", kSpectrumFact, spectrum_input, "spectrum_F", 128, {1, 9, 528}},
      {"chord_model.onnx", kChordFact, features_input, "chords_T", 84, {1, 1100}},
  };
  for (const auto& c : cases) {
    auto plan = load_plan(model_bytes(c.model), c.fact);
    ASSERT_TRUE(plan) << c.model << ": " << plan.error().text;
    // The same plan runs every length in turn, so a buffer sized for an earlier run would show up
    // in a later one.
    for (std::int64_t frames : c.frame_counts) {
      SCOPED_TRACE(std::string(c.model) + " frames " + std::to_string(frames));
      std::vector<Tensor> in{c.input(frames)};
      auto out = (*plan)->run(in);
      ASSERT_TRUE(out) << out.error().text;
      EXPECT_EQ((*out)[0].shape(), (Shape{1, frames, c.width}));
      auto want = golden(c.golden_prefix + std::to_string(frames) + ".f32");
      ASSERT_FALSE(want.empty());
      EXPECT_LE(max_diff((*out)[0], want), 1e-4);
    }
  }
}

// The analysis runs the spectrum model in chunks with 8 frames of context on each
// side; that is exact only while a frame's features depend on at most 8 neighbours.
// The six-output Winograd tiles of the AVX2 path mix a tile's inputs before they
// cancel, so frames further away may move by rounding, never by more.
TEST(ModelFiles, SpectrumFeaturesSeeOnlySixFramesEachSide) {
  auto spectrum = load_plan(model_bytes("spectrum_model.onnx"), kSpectrumFact);
  ASSERT_TRUE(spectrum) << spectrum.error().text;
  std::vector<Tensor> base{spectrum_input(40)};
  // Built afresh instead of copied from base, so the test does not depend on whether copying a
  // Tensor copies its data.
  Tensor poked = spectrum_input(40);
  // Raises all 84 semitones of frame 20, the middle of the clip, which leaves frames on both sides
  // beyond the reach of six.
  for (std::int64_t r = 0; r < 84; ++r) poked.data<float>()[r * 40 + 20] += 3.0f;
  std::vector<Tensor> changed{poked};
  auto a = (*spectrum)->run(base);
  auto b = (*spectrum)->run(changed);
  ASSERT_TRUE(a && b);
  const Tensor& before = (*a)[0];
  const Tensor& after = (*b)[0];
  double largest = 0;
  for (std::int64_t i = 0; i < before.size(); ++i)
    largest = std::max(largest, static_cast<double>(std::fabs(before.data<float>()[i])));
  // The allowance scales with the largest output: if that is 10, frames out of reach may move by
  // 1e-4.
  const double rounding = 1e-5 * largest;
  double at_poke = 0;
  for (std::int64_t f = 0; f < 40; ++f) {
    double d = 0;
    for (int j = 0; j < 128; ++j)
      d = std::max(d, static_cast<double>(std::fabs(before.data<float>()[f * 128 + j] -
                                                    after.data<float>()[f * 128 + j])));
    // Frames 14 to 26 are 20 ± 6 and may change freely. Six is stricter than the eight frames of
    // context the chunks carry.
    if (f < 14 || f > 26) EXPECT_LE(d, rounding) << "frame " << f;
    if (f == 20) at_poke = d;
  }
  // The poked frame must move by more than 1% of the largest output; otherwise a model that
  // ignores its input would pass the check above.
  EXPECT_GT(at_poke, 1000 * rounding);
}

}  // namespace
}  // namespace zib::nn
