// The process-wide model set: build order, failure texts, and exactly one build.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "nn/models.h"
#include "nn_test_support.h"

namespace zib {
namespace {

// The views must outlive the returned bytes: pass literals or strings kept alive.
ModelBytes structure_models(std::string_view spectrum, std::string_view chord) {
  return {spectrum, chord, embedded_models().note};
}

TEST(NnModels, BuildsTheThreePlans) {
  std::string spectrum = nn::test::fixture_bytes("structure/spectrum_random_weights.onnx");
  std::string chord = nn::test::fixture_bytes("structure/chord_random_weights.onnx");
  auto set = init_models(structure_models(spectrum, chord));
  ASSERT_TRUE(set) << set.error().text;
  // The spectrum and chord plans take every frame count and keep it.
  for (std::int64_t frames : {1, 9, 528}) {
    std::vector<nn::Tensor> in{nn::test::random_f32({1, 84, frames}, 3)};
    auto out = set->spectrum->run(in);
    ASSERT_TRUE(out) << out.error().text;
    EXPECT_EQ((*out)[0].shape(), (nn::Shape{1, frames, 128}));
    std::vector<nn::Tensor> feats{nn::test::random_f32({1, frames, 128}, 4)};
    auto chords = set->chord->run(feats);
    ASSERT_TRUE(chords) << chords.error().text;
    EXPECT_EQ((*chords)[0].shape(), (nn::Shape{1, frames, 84}));
  }
  std::vector<nn::Tensor> wrong{nn::test::random_f32({1, 128, 9}, 5)};
  EXPECT_FALSE(set->chord->run(wrong));
}

TEST(NnModels, FailureTextsNameTheEngine) {
  std::string spectrum = nn::test::fixture_bytes("structure/spectrum_random_weights.onnx");
  std::string chord = nn::test::fixture_bytes("structure/chord_random_weights.onnx");
  const std::string half = chord.substr(0, chord.size() / 2);
  struct Case {
    ModelBytes bytes;
    std::string text;
  } cases[] = {
      {structure_models("", chord), "zib-nn: the spectrum model is not part of this build"},
      {structure_models("\x0a\x05", chord), "zib-nn: field length past the end"},
      {structure_models("junk", chord), "zib-nn: "},
      // A model file cut in half in the chord slot.
      {structure_models(spectrum, half), "zib-nn: "},
  };
  for (const auto& c : cases) {
    auto r = init_models(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text.substr(0, c.text.size()), c.text) << r.error().text;
  }
}

TEST(NnModels, SlotBuildsOnceAndKeepsTheFailure) {
  std::atomic<int> builds = 0;
  ModelSetSlot slot([&]() -> ModelSetResult {
    ++builds;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return init_models(structure_models("corrupt", "corrupt"));
  });
  std::vector<std::string> texts(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      auto r = slot.get();
      texts[i] = r ? "" : r.error().text;
    });
  for (auto& t : threads) t.join();
  auto again = slot.get();
  ASSERT_FALSE(again);
  EXPECT_EQ(builds.load(), 1);
  for (const auto& t : texts) EXPECT_EQ(t, again.error().text);
  EXPECT_EQ(again.error().text.substr(0, 8), "zib-nn: ");
}

// Until the spectrum and chord models are trained the process set names the first
// missing one; with all three embedded it builds.
TEST(NnModels, ProcessSetIsBuiltOnceFromTheEmbeddedModels) {
  auto a = model_set();
  auto b = model_set();
  ModelBytes embedded = embedded_models();
  if (embedded.spectrum.empty() || embedded.chord.empty()) {
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().text, b.error().text);
    EXPECT_EQ(a.error().kind, ErrorKind::not_found);
    EXPECT_EQ(a.error().text, std::string("zib-nn: the ") +
                                  (embedded.spectrum.empty() ? "spectrum" : "chord") +
                                  " model is not part of this build");
  } else {
    ASSERT_TRUE(a) << a.error().text;
    EXPECT_EQ(*a, *b);
  }
}

}  // namespace
}  // namespace zib
