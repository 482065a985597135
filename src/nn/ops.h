// The operators the engine runs. Each ONNX node becomes an `Op` when the plan is built:
// its attributes are read and checked once, constant weights may be repacked, and the
// object is immutable afterwards so that many runs may call it at the same time.
#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "nn/onnx.h"
#include "nn/tensor.h"

namespace zib::nn {

struct ChainStage;

class Op {
 public:
  virtual ~Op() = default;
  // What the operator computes as one stage of a chain of convolutions (conv_chain.h),
  // or null when it cannot be one.
  virtual const ChainStage* chain_stage() const { return nullptr; }
  // `in` holds one pointer per node input, null for an omitted optional input;
  // `out` has one slot per node output, to be filled.
  virtual Result<void> run(std::span<const Tensor* const> in, std::span<Tensor> out) const = 0;
};

struct OpContext {
  std::int64_t opset = 0;
  // The values of inputs known when the plan is built (initialisers and folded
  // results), null for inputs computed at run time.
  std::span<const Tensor* const> constants;
};

// The operator for `node`, or an error naming the operator when it is unknown or its
// attributes are not supported.
Result<std::unique_ptr<Op>> make_op(const Node& node, const OpContext& ctx);

// Helpers shared by the operator files.
Error op_error(std::string_view op, std::string_view what);
std::int64_t attr_int(const Node& n, std::string_view name, std::int64_t fallback);
float attr_float(const Node& n, std::string_view name, float fallback);
std::string attr_string(const Node& n, std::string_view name, std::string fallback);
std::vector<std::int64_t> attr_ints(const Node& n, std::string_view name);
// The largest tensor an operator makes (in elements): damaged models fail instead of
// exhausting memory.
constexpr std::int64_t kMaxElements = std::int64_t(1) << 30;
// An error unless `shape` is valid and within kMaxElements.
Result<void> check_size(std::string_view op, const Shape& shape);
// Pads of automatic SAME padding along one axis, so that the output is
// ceil(in / stride) long; the odd pad goes at the end (upper) or at the start.
// Returns that output length.
std::int64_t same_pads(std::int64_t in, std::int64_t span, std::int64_t stride, bool upper,
                       std::int64_t& p0, std::int64_t& p1);
// An axis in [-rank, rank) made non-negative, or -1 when out of range.
std::int64_t normalise_axis(std::int64_t axis, std::int64_t rank);

using OpFactory = Result<std::unique_ptr<Op>> (*)(const Node&, const OpContext&);
struct OpEntry {
  std::string_view type;
  OpFactory make;
};
std::span<const OpEntry> elementwise_ops();
std::span<const OpEntry> shape_ops();
std::span<const OpEntry> reduce_ops();
std::span<const OpEntry> layer_ops();

}  // namespace zib::nn
