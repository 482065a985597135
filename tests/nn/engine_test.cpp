// Loading failures, input checks and concurrent runs of one plan.
#include <thread>

#include <gtest/gtest.h>

#include "nn/plan.h"
#include "nn_test_support.h"

namespace zib::nn {
namespace {

// Model bytes go through load_plan, or through parse_model and Plan::build, and the resulting plan
// is run on tensors. Failures are expected to come back as a result carrying text, which the tests
// inspect before touching any value. The fixed sizes 1 and 6 and the symbolic last one here let a
// single plan take inputs of different lengths, which the damage and input tests share.
const InputFact kFrames{DType::f32, {1, 6, InputFact::kSymbolic}};

TEST(NnEngine, DamagedBytesGiveAnErrorText) {
  std::string good = test::fixture_bytes("ops/symbolic_frames_op17.onnx");
  ASSERT_FALSE(good.empty());
  ASSERT_TRUE(load_plan(good, kFrames));
  // Every truncation, and a bit flipped at many places: an error or a plan, never a crash.
  for (std::size_t n = 0; n < good.size(); n += 7) {
    auto r = load_plan(std::string_view(good).substr(0, n), kFrames);
    // Success is accepted too, since a changed byte may sit where the model still parses; only a
    // failure has to explain itself.
    if (!r) {
      EXPECT_FALSE(r.error().text.empty());
    }
  }
  for (std::size_t i = 0; i < good.size(); i += 5) {
    std::string bad = good;
    // The mask is not zero, so the byte always changes: 0x5a inverts four of its bits.
    bad[i] = static_cast<char>(bad[i] ^ 0x5a);
    auto r = load_plan(bad, kFrames);
    if (!r) {
      EXPECT_FALSE(r.error().text.empty());
    }
  }
  auto empty = load_plan("", kFrames);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text, "malformed model: no graph");
}

TEST(NnEngine, UnsupportedOperatorIsNamed) {
  auto model = parse_model(test::fixture_bytes("ops/positive_unary_op15.onnx"));
  ASSERT_TRUE(model);
  // Editing the parsed model leaves the bytes valid, so the error has to come from building the
  // plan.
  model->graph.nodes[0].op_type = "Softplus";
  auto plan = Plan::build(*model, {DType::f32, {4, 7}});
  ASSERT_FALSE(plan);
  EXPECT_NE(plan.error().text.find("operator Softplus is not supported"), std::string::npos)
      << plan.error().text;
}

TEST(NnEngine, InputMustFitTheFact) {
  auto plan = load_plan(test::fixture_bytes("ops/symbolic_frames_op17.onnx"), kFrames);
  ASSERT_TRUE(plan) << plan.error().text;
  struct Case {
    Shape shape;
    bool ok;
  } cases[] = {{{1, 6, 1}, true},  {{1, 6, 528}, true}, {{1, 6}, false},
               {{1, 5, 9}, false}, {{2, 6, 9}, false},  {{1, 6, 9, 1}, false}};
  for (const auto& c : cases) {
    std::vector<Tensor> in{test::random_f32(c.shape, 1)};
    auto r = (*plan)->run(in);
    EXPECT_EQ(r.has_value(), c.ok) << shape_text(c.shape);
    if (r) {
      // The symbolic length moves from the last axis to the middle: {1, 6, 528} gives {1, 528, 5}.
      EXPECT_EQ((*r)[0].shape(), (Shape{1, c.shape[2], 5}));
    } else {
      EXPECT_NE(r.error().text.find("the model takes float32 [1, 6, F]"), std::string::npos)
          << r.error().text;
    }
  }
  // This shape fits the fact, which leaves the element type as the reason to refuse.
  std::vector<Tensor> ints{Tensor::zeros(DType::i64, {1, 6, 3})};
  EXPECT_FALSE((*plan)->run(ints));
}

TEST(NnEngine, ConcurrentRunsGiveTheSameResults) {
  auto plan = load_plan(test::fixture_bytes("ops/gru_op17.onnx"), {DType::f32, {3, 2, 5}});
  ASSERT_TRUE(plan) << plan.error().text;
  std::vector<Tensor> in{test::random_f32({3, 2, 5}, 7), test::random_f32({1, 2, 4}, 8)};
  auto want = (*plan)->run(in);
  ASSERT_TRUE(want);
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        auto got = (*plan)->run(in);
        // A failed run counts as a mismatch before its value is read. Each thread writes only its
        // own slot, so the counters need no lock and are read after the joins.
        if (!got || test::max_abs_diff((*got)[0], (*want)[0]) != 0.0) ++mismatches[t];
      }
    });
  for (auto& t : threads) t.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

}  // namespace
}  // namespace zib::nn
