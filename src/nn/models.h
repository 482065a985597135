// The three models the analysis runs (spectrum, chord, note), built once per process
// from the bytes embedded in the executable into plans that every later run shares.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "nn/plan.h"

namespace zib {

// The engine's name, which prefixes every failure text of the model set.
inline constexpr std::string_view kEngineName = "zib-nn";

struct ModelSet {
  std::shared_ptr<const nn::Plan> spectrum;  // input f32 [1, 84, F]
  std::shared_ptr<const nn::Plan> chord;     // input f32 [1, F, 128]
  std::shared_ptr<const nn::Plan> note;      // input f32 [1, 43844, 1]
};

using ModelSetResult = Result<ModelSet>;

// The model files; an empty view is a model this build does not carry.
struct ModelBytes {
  std::string_view spectrum, chord, note;
};
ModelBytes embedded_models();

// One plan whose input 0 is f32 [1, n, F] (channels first) or [1, F, n].
Result<std::shared_ptr<const nn::Plan>> load_model(std::string_view bytes, std::int64_t n,
                                                   bool channels_first);

// Builds the spectrum, chord and note plans in that order; the first failure ends the
// attempt with "<engine>: <error>".
ModelSetResult init_models(const ModelBytes& bytes);
ModelSetResult init_models();

// A slot built at most once, on first use; later calls return the stored set or a
// copy of the stored failure without building again. Concurrent first callers
// wait for the one build.
class ModelSetSlot {
 public:
  explicit ModelSetSlot(std::function<ModelSetResult()> build) : build_(std::move(build)) {}
  Result<const ModelSet*> get();

 private:
  std::function<ModelSetResult()> build_;
  std::once_flag once_;
  std::optional<ModelSetResult> result_;
};

// The process's model set (built from the embedded models).
Result<const ModelSet*> model_set();

}  // namespace zib
