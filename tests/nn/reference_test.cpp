// Every operator model under tests/fixtures/nn/ops, run by our engine and compared
// with onnxruntime's outputs for the same inputs.
#include <gtest/gtest.h>

#include "json/json.h"
#include "nn/plan.h"
#include "nn/vector_path.h"
#include "nn_test_support.h"

namespace zib::nn {
namespace {

Shape shape_of(const json::Value& v) {
  Shape s;
  for (const auto& d : v.as_array()) s.push_back(*d.as_int64());
  return s;
}

// Runs every case of one manifest; returns how many were checked.
int check_manifest(const std::string& dir) {
  auto manifest = json::parse(test::fixture_bytes(dir + "/manifest.json"));
  EXPECT_TRUE(manifest) << manifest.error().text;
  if (!manifest) return 0;
  int checked = 0;
  for (const auto& c : manifest->as_array()) {
    std::string name = c.find("case")->as_string();
    SCOPED_TRACE(name);
    auto model = parse_model(test::fixture_bytes(dir + "/" + c.find("model")->as_string()));
    EXPECT_TRUE(model) << model.error().text;
    if (!model) continue;
    std::vector<Tensor> inputs;
    for (const auto& in : c.find("inputs")->as_array())
      inputs.push_back(
          test::read_f32(dir + "/" + in.find("file")->as_string(), shape_of(*in.find("shape"))));
    // Input 0 takes the declared shape with symbolic dimensions kept symbolic.
    InputFact fact;
    for (const auto& d : model->graph.inputs[0].dims) fact.dims.push_back(d.value);
    auto plan = Plan::build(*model, fact);
    EXPECT_TRUE(plan) << plan.error().text;
    if (!plan) continue;
    auto outs = (*plan)->run(inputs);
    EXPECT_TRUE(outs) << outs.error().text;
    if (!outs) continue;
    const auto& want = c.find("outputs")->as_array();
    EXPECT_EQ(outs->size(), want.size());
    if (outs->size() != want.size()) continue;
    for (std::size_t k = 0; k < want.size(); ++k) {
      Tensor ref = test::read_f32(dir + "/" + want[k].find("file")->as_string(),
                                  shape_of(*want[k].find("shape")));
      Tensor got = (*outs)[k];
      EXPECT_EQ(shape_text(got.shape()), shape_text(ref.shape())) << "output " << k;
      EXPECT_LE(test::max_abs_diff(got, ref), 1e-4) << "output " << k;
    }
    ++checked;
  }
  return checked;
}

TEST(NnReference, OperatorModelsMatchOnnxruntime) {
  EXPECT_GE(check_manifest("ops"), 42);
}

// Random weights in the exact structure of the spectrum and chord models.
TEST(NnReference, ModelStructuresMatchOnnxruntime) {
  EXPECT_EQ(check_manifest("structure"), 5);
}

// The same on the AVX2 path, as on a processor without AVX-512: the GRU steps on the
// engine's AVX2 kernels, the convolutions' Winograd groups on oneDNN's instead of the
// engine's AVX-512 kernel.
TEST(NnReference, ModelStructuresMatchOnnxruntimeOnTheAvx2Path) {
  if (best_vector_path() < VectorPath::avx2) GTEST_SKIP() << "this processor has no AVX2 and FMA";
  cap_vector_path(VectorPath::avx2);
  EXPECT_EQ(check_manifest("structure"), 5);
  cap_vector_path(VectorPath::avx512);
}

}  // namespace
}  // namespace zib::nn
