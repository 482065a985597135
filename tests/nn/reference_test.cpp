// Every operator model under tests/fixtures/nn/ops, run by our engine and compared
// with onnxruntime's outputs for the same inputs.
#include <gtest/gtest.h>

#include "model/json.h"
#include "nn/plan.h"
#include "nn_test_support.h"

namespace zib::nn {
namespace {

Shape shape_of(const json::Value& v) {
  Shape s;
  for (const auto& d : v.as_array()) s.push_back(*d.as_int64());
  return s;
}

TEST(NnReference, OperatorModelsMatchOnnxruntime) {
  auto manifest = json::parse(test::fixture_bytes("ops/manifest.json"));
  ASSERT_TRUE(manifest) << manifest.error().text;
  int checked = 0;
  for (const auto& c : manifest->as_array()) {
    std::string name = c.find("case")->as_string();
    SCOPED_TRACE(name);
    auto model = parse_model(test::fixture_bytes("ops/" + c.find("model")->as_string()));
    ASSERT_TRUE(model) << model.error().text;
    std::vector<Tensor> inputs;
    for (const auto& in : c.find("inputs")->as_array())
      inputs.push_back(
          test::read_f32("ops/" + in.find("file")->as_string(), shape_of(*in.find("shape"))));
    // Input 0 takes the declared shape with symbolic dimensions kept symbolic.
    InputFact fact;
    for (const auto& d : model->graph.inputs[0].dims) fact.dims.push_back(d.value);
    auto plan = Plan::build(*model, fact);
    ASSERT_TRUE(plan) << plan.error().text;
    auto outs = (*plan)->run(inputs);
    ASSERT_TRUE(outs) << outs.error().text;
    const auto& want = c.find("outputs")->as_array();
    ASSERT_EQ(outs->size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) {
      Tensor ref = test::read_f32("ops/" + want[k].find("file")->as_string(),
                                  shape_of(*want[k].find("shape")));
      Tensor got = (*outs)[k];
      EXPECT_EQ(shape_text(got.shape()), shape_text(ref.shape())) << "output " << k;
      EXPECT_LE(test::max_abs_diff(got, ref), 1e-4) << "output " << k;
    }
    ++checked;
  }
  EXPECT_GE(checked, 30);
}

}  // namespace
}  // namespace zib::nn
