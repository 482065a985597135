// The runnable form of a model: the graph in execution order with its constants
// folded, each node turned into an immutable operator. A plan never changes after it
// is built; every run keeps its own table of values, so one plan may run on many
// threads at once.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "nn/onnx.h"
#include "nn/ops.h"
#include "nn/tensor.h"

namespace zib::nn {

// What a run's first input must be: its element type and dimensions, where
// kSymbolic stands for a dimension (such as a frame count) that may vary per run.
struct InputFact {
  static constexpr std::int64_t kSymbolic = -1;
  DType type = DType::f32;
  Shape dims;
};

class Plan {
 public:
  // Builds the plan for `model` with its first input fixed to `fact`.
  static Result<std::shared_ptr<const Plan>> build(const Model& model, const InputFact& fact);

  // Runs the graph on one tensor per graph input (in the graph's order) and returns
  // the graph's outputs in their order.
  Result<std::vector<Tensor>> run(std::span<const Tensor> inputs) const;
  // The same for a caller that reads only the outputs whose indices are in `wanted`:
  // operators that feed none of them are skipped, and the other outputs come back as
  // empty tensors in their places. The wanted outputs are the same values as from run().
  Result<std::vector<Tensor>> run(std::span<const Tensor> inputs,
                                  std::span<const std::size_t> wanted) const;

  const std::vector<std::string>& input_names() const { return input_names_; }
  const std::vector<std::string>& output_names() const { return output_names_; }
  // How many operators run per call (after folding); for tests and diagnostics.
  std::size_t step_count() const { return steps_.size(); }

 private:
  struct Step {
    std::unique_ptr<Op> op;
    std::string label;  // "<op type> <node name>" for error texts
    std::vector<int> in, out, release;
  };
  // Runs of convolutions and max pools become one chain operator (conv_chain.h).
  void chain_convolutions();
  // Which steps some output in `wanted` depends on (all of them when wanted is null).
  std::vector<bool> steps_for(std::span<const std::size_t> const* wanted) const;
  Result<std::vector<Tensor>> run_steps(std::span<const Tensor> inputs,
                                        std::span<const std::size_t> const* wanted) const;

  struct Input {
    int id;
    InputFact fact;
  };

  std::vector<Step> steps_;
  std::vector<Tensor> constants_;  // indexed by value id; invalid where computed at run time
  std::vector<Input> inputs_;
  std::vector<int> outputs_;
  std::vector<std::string> input_names_, output_names_;
};

// Parses `bytes` as an ONNX model and builds its plan with input 0 set to `fact`.
Result<std::shared_ptr<const Plan>> load_plan(std::string_view bytes, const InputFact& fact);

}  // namespace zib::nn
