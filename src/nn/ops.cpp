/*
 * Picks the operator for a graph node and holds the small helpers that operators share. make_op
 * searches the operator tables by type name and lets the matching entry build the operator from
 * the node and its context. The helpers read attributes, limit result sizes and work out axes and
 * padding.
 */
#include "nn/ops.h"

#include <algorithm>

#include <fmt/format.h>

namespace zib::nn {

Error op_error(std::string_view op, std::string_view what) {
  return Error::invalid(fmt::format("{}: {}", op, what));
}

std::int64_t attr_int(const Node& n, std::string_view name, std::int64_t fallback) {
  const Attribute* a = n.attribute(name);
  // The fallback covers only an absent attribute; one present with value 0 yields 0.
  return a ? a->i_value : fallback;
}

float attr_float(const Node& n, std::string_view name, float fallback) {
  const Attribute* a = n.attribute(name);
  return a ? a->f_value : fallback;
}

std::string attr_string(const Node& n, std::string_view name, std::string fallback) {
  const Attribute* a = n.attribute(name);
  return a ? a->s_value : fallback;
}

std::vector<std::int64_t> attr_ints(const Node& n, std::string_view name) {
  const Attribute* a = n.attribute(name);
  return a ? a->ints_value : std::vector<std::int64_t>{};
}

Result<void> check_size(std::string_view op, const Shape& shape) {
  std::int64_t n = element_count(shape);
  // A negative element count is refused along with one above the limit.
  if (n < 0 || n > kMaxElements)
    return fail(op_error(op, fmt::format("result shape {} is too large", shape_text(shape))));
  return {};
}

// Maps an axis to 0..rank-1, or to -1 if out of range: with rank 3, -1 gives 2 and 3 gives -1.
std::int64_t normalise_axis(std::int64_t axis, std::int64_t rank) {
  if (axis < -rank || axis >= rank) return -1;
  return axis < 0 ? axis + rank : axis;
}

std::int64_t same_pads(std::int64_t in, std::int64_t span, std::int64_t stride, bool upper,
                       std::int64_t& p0, std::int64_t& p1) {
  // Rounds in / stride up, then pads just enough for that many windows. With in 6, span 3 and
  // stride 2, out is 3 and total is 1; the odd element goes to p1 if `upper`, else to p0.
  const std::int64_t out = (in + stride - 1) / stride;
  const std::int64_t total = std::max<std::int64_t>(0, (out - 1) * stride + span - in);
  p0 = upper ? total / 2 : total - total / 2;
  p1 = total - p0;
  return out;
}

Result<std::unique_ptr<Op>> make_op(const Node& node, const OpContext& ctx) {
  if (!node.domain.empty() && node.domain != "ai.onnx")
    return fail(Error::invalid(
        fmt::format("operator {} of domain {} is not supported", node.op_type, node.domain)));
  for (auto table : {elementwise_ops(), shape_ops(), reduce_ops(), layer_ops()})
    for (const auto& e : table)
      if (e.type == node.op_type) return e.make(node, ctx);
  return fail(Error::invalid(fmt::format("operator {} is not supported", node.op_type)));
}

}  // namespace zib::nn
