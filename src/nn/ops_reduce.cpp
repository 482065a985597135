// ReduceMax, ReduceMin and ReduceSum over any set of axes.
#include <algorithm>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "nn/ops.h"

namespace zib::nn {

namespace {

enum class Reduce { max, min, sum };

// Splits the work in two: run settles the axes, checks the input and sizes the output, then reduce
// accumulates into it for the one element type visit_dtype picks.
class ReduceOp final : public Op {
 public:
  ReduceOp(std::string_view name, Reduce kind, std::vector<std::int64_t> axes, bool axes_input,
           bool keepdims, bool noop_empty)
      : name_(name),
        kind_(kind),
        axes_(std::move(axes)),
        axes_input_(axes_input),
        keepdims_(keepdims),
        noop_empty_(noop_empty) {}

  Result<void> run(std::span<const Tensor* const> in, std::span<Tensor> out) const override {
    if (in.empty() || !in[0]) return fail(op_error(name_, "needs an input"));
    const Tensor& x = *in[0];
    std::vector<std::int64_t> axes = axes_;
    if (axes_input_ && in.size() > 1 && in[1]) {
      if (in[1]->type() != DType::i64) return fail(op_error(name_, "axes are not int64"));
      axes = in[1]->to_i64();
    }
    if (axes.empty() && noop_empty_) {
      out[0] = x;
      return {};
    }
    auto r = x.rank();
    // An empty axis list that gets this far marks the whole shape, so the result is a full
    // reduction.
    std::vector<bool> mark(r, axes.empty());
    for (auto a : axes) {
      auto n = normalise_axis(a, r);
      if (n < 0) return fail(op_error(name_, "bad axes"));
      mark[n] = true;
    }
    // Both shapes hold the same number of elements, but kept has the input's rank, so its strides
    // line up with the input's axes. Reducing {2,3,4} over axis 1 without keepdims gives os {2,4}
    // and kept {2,1,4}.
    Shape os, kept;
    for (std::int64_t d = 0; d < r; ++d) {
      if (mark[d]) {
        if (keepdims_) os.push_back(1);
        kept.push_back(1);
        // A maximum or minimum of no values has no answer, while a sum of none is 0 and goes on.
        if (kind_ != Reduce::sum && x.shape()[d] == 0)
          return fail(op_error(name_, "reduction over an empty axis"));
      } else {
        os.push_back(x.shape()[d]);
        kept.push_back(x.shape()[d]);
      }
    }
    if (x.type() != DType::f32 && x.type() != DType::i64)
      return fail(op_error(name_, fmt::format("input of type {}", dtype_name(x.type()))));
    out[0] = Tensor::empty(x.type(), os);
    visit_dtype(x.type(), [&]<class T>(T*) { reduce<T>(x, kept, mark, out[0].data<T>()); });
    return {};
  }

 private:
  template <class T>
  void reduce(const Tensor& x, const Shape& kept, const std::vector<bool>& mark, T* dst) const {
    std::int64_t n_out = element_count(kept);
    T init = kind_ == Reduce::sum   ? T(0)
             : kind_ == Reduce::max ? std::numeric_limits<T>::lowest()
                                    : std::numeric_limits<T>::max();
    std::fill(dst, dst + n_out, init);
    auto r = x.rank();
    // Strides of the output laid against the input (0 along reduced axes).
    std::vector<std::int64_t> ost(r, 0);
    std::int64_t s = 1;
    // For kept {2,1,4} with axis 1 marked, ost becomes {4,0,1}: moving along axis 1 stays on the
    // same output element.
    for (std::int64_t d = r; d-- > 0;) {
      ost[d] = mark[d] ? 0 : s;
      s *= kept[d];
    }
    const T* src = x.data<T>();
    std::int64_t total = x.size();
    // The output has its starting value by now, so an empty sum is left as zeros.
    if (total == 0) return;
    std::vector<std::int64_t> idx(r, 0);
    std::int64_t off = 0;
    // Rank 0 runs as a single element with step 0.
    std::int64_t inner = r ? x.shape()[r - 1] : 1, step = r ? ost[r - 1] : 0;
    for (std::int64_t i = 0; i < total; i += inner) {
      const T* p = src + i;
      T* q = dst + off;
      for (std::int64_t j = 0; j < inner; ++j) {
        // When the last axis is reduced, step is 0 and the whole run gathers in one accumulator;
        // otherwise it is 1.
        T& acc = q[j * step];
        T v = p[j];
        if (kind_ == Reduce::sum) {
          if constexpr (std::is_integral_v<T>)  // wraps instead of overflowing
            acc = static_cast<T>(static_cast<std::uint64_t>(acc) + static_cast<std::uint64_t>(v));
          else
            acc = acc + v;
        } else if (kind_ == Reduce::max) {
          // v != v holds only for NaN. Once stored, a NaN stays, because no later comparison with
          // it is true.
          if (v > acc || v != v) acc = v;
        } else {
          if (v < acc || v != v) acc = v;
        }
      }
      // Advances the outer axes like an odometer. An axis that wraps takes back its full travel
      // from off before the carry moves on.
      for (std::int64_t d = r - 1; d-- > 0;) {
        off += ost[d];
        if (++idx[d] < x.shape()[d]) break;
        off -= ost[d] * x.shape()[d];
        idx[d] = 0;
      }
    }
  }

  std::string_view name_;
  Reduce kind_;
  // Used unless axes_input_ is set and the node supplies a second input, which then replaces the
  // list.
  std::vector<std::int64_t> axes_;
  bool axes_input_, keepdims_, noop_empty_;
};

template <Reduce K>
Result<std::unique_ptr<Op>> make_reduce(const Node& n, const OpContext& c) {
  std::string_view name = K == Reduce::sum   ? "ReduceSum"
                          : K == Reduce::max ? "ReduceMax"
                                             : "ReduceMin";
  // ReduceSum takes its axes as an input from set 13 on, the others from set 18 on.
  bool axes_input = K == Reduce::sum ? c.opset >= 13 : c.opset >= 18;
  return std::make_unique<ReduceOp>(name, K, attr_ints(n, "axes"), axes_input,
                                    attr_int(n, "keepdims", 1) != 0,
                                    attr_int(n, "noop_with_empty_axes", 0) != 0);
}

constexpr OpEntry kOps[] = {
    {"ReduceMax", make_reduce<Reduce::max>},
    {"ReduceMin", make_reduce<Reduce::min>},
    {"ReduceSum", make_reduce<Reduce::sum>},
};

}  // namespace

std::span<const OpEntry> reduce_ops() {
  return kOps;
}

}  // namespace zib::nn
