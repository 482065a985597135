// Operators that move, cut, join or reinterpret data without arithmetic, and constants:
//   Shape, Reshape (and Squeeze/Unsqueeze as axis views), Transpose (with its
//   blocked and strided copies), Slice, Gather, Concat, Constant,
//   ConstantOfShape, Pad; then their factories and the registry entries.
#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <xmmintrin.h>

#include "nn/ops.h"

namespace zib::nn {

namespace {

#define ZIB_CHECK(expr)                     \
  do {                                      \
    auto zib_r = (expr);                    \
    if (!zib_r) return fail(zib_r.error()); \
  } while (0)

std::vector<std::int64_t> row_strides(const Shape& s) {
  // Counts in elements, not bytes: {2,3,4} gives {12,4,1}. The last stride stays 1, and rank 0
  // gives an empty list.
  std::vector<std::int64_t> st(s.size(), 1);
  for (std::size_t i = s.size(); i-- > 1;) st[i - 1] = st[i] * s[i];
  return st;
}

bool is_int_type(DType t) {
  return t == DType::i64 || t == DType::i32;
}

// Reads an optional 1-D integer input as a vector.
Result<std::vector<std::int64_t>> int_list(std::string_view op, const Tensor* t) {
  // An absent input reads as an empty list and not as an error, so callers can treat empty as "use
  // the default".
  if (!t) return std::vector<std::int64_t>{};
  // Rank 0 passes too, so a lone scalar is accepted as a list.
  if (!is_int_type(t->type()) || t->rank() > 1)
    return fail(op_error(op, "expects a 1-D integer tensor"));
  return t->to_i64();
}

class ShapeOp final : public Op {
 public:
  ShapeOp(std::int64_t start, std::int64_t end) : start_(start), end_(end) {}
  Result<void> run(std::span<const Tensor* const> in, std::span<Tensor> out) const override {
    if (in.empty() || !in[0]) return fail(op_error("Shape", "needs an input"));
    const Shape& s = in[0]->shape();
    auto r = static_cast<std::int64_t>(s.size());
    // Negative bounds count from the end, then both are clamped to [0, r]. With rank 4, start -2
    // and the factory's default end of INT64_MAX, a is 2 and b is 4, which yields the last two
    // dimensions.
    auto clampi = [&](std::int64_t v) { return std::clamp(v < 0 ? v + r : v, std::int64_t(0), r); };
    std::int64_t a = clampi(start_), b = clampi(end_);
    // Crossed bounds give an empty vector; building one from reversed iterators would be
    // undefined.
    out[0] = Tensor::vector_i64(b > a ? std::vector<std::int64_t>(s.begin() + a, s.begin() + b)
                                      : std::vector<std::int64_t>{});
    return {};
  }

 private:
  std::int64_t start_, end_;
};

class ReshapeOp final : public Op {
 public:
  explicit ReshapeOp(bool allowzero) : allowzero_(allowzero) {}
  Result<void> run(std::span<const Tensor* const> in, std::span<Tensor> out) const override {
    if (in.size() < 2 || !in[0] || !in[1]) return fail(op_error("Reshape", "needs two inputs"));
    auto want = int_list("Reshape", in[1]);
    if (!want) return fail(want.error());
    const Tensor& x = *in[0];
    Shape s = *want;
    // Product of the dimensions settled so far, leaving out the one marked -1.
    std::int64_t known = 1;
    int infer = -1;
    for (std::size_t i = 0; i < s.size(); ++i) {
      // Unless allowzero is set, 0 copies the input's dimension at the same position. This comes
      // first so that the copied value takes part in the checks and the product below.
      if (s[i] == 0 && !allowzero_) {
        if (i >= x.shape().size()) return fail(op_error("Reshape", "0 past the input's rank"));
        s[i] = x.shape()[i];
      }
      if (s[i] == -1) {
        if (infer >= 0) return fail(op_error("Reshape", "more than one -1"));
        infer = static_cast<int>(i);
        continue;
      }
      if (s[i] < 0) return fail(op_error("Reshape", "negative dimension"));
      // Dividing the limit instead of multiplying first keeps known from overflowing. A dimension
      // of 0 skips the division and makes the product 0.
      if (s[i] && known > kMaxElements / s[i]) return fail(op_error("Reshape", "shape too large"));
      known *= s[i];
    }
    if (infer >= 0) {
      // Input {2,3,4} with wanted {0,-1} has known 2, so the open dimension becomes 24 / 2 = 12.
      // With known 0 no single value would follow, so that is refused, as is a remainder.
      if (known == 0 || x.size() % known)
        return fail(op_error("Reshape", fmt::format("cannot reshape {} to {}",
                                                    shape_text(x.shape()), shape_text(*want))));
      s[infer] = x.size() / known;
    }
    // Matters when there was no -1: {2,3} to {4,2} passes the loop but would need 8 elements
    // instead of 6.
    if (element_count(s) != x.size())
      return fail(op_error("Reshape", fmt::format("cannot reshape {} to {}", shape_text(x.shape()),
                                                  shape_text(*want))));
    out[0] = x.reshaped(std::move(s));
    return {};
  }

 private:
  bool allowzero_;
};

// Unsqueeze and Squeeze: axes from the attribute (older sets) or the second input.
class AxesViewOp final : public Op {
 public:
  AxesViewOp(bool unsqueeze, std::vector<std::int64_t> attr_axes, bool from_input)
      : unsqueeze_(unsqueeze), attr_axes_(std::move(attr_axes)), from_input_(from_input) {}
  Result<void> run(std::span<const Tensor* const> in, std::span<Tensor> out) const override {
    std::string_view name = unsqueeze_ ? "Unsqueeze" : "Squeeze";
    if (in.empty() || !in[0]) return fail(op_error(name, "needs an input"));
    // The attribute list is the starting point; an axes input, where this operator set takes one,
    // replaces it.
    std::vector<std::int64_t> axes = attr_axes_;
    if (from_input_ && in.size() > 1 && in[1]) {
      auto a = int_list(name, in[1]);
      if (!a) return fail(a.error());
      axes = *a;
    }
    const Shape& s = in[0]->shape();
    if (unsqueeze_) {
      // Unsqueeze axes refer to the output, so they are normalised against the enlarged rank.
      // Input {3,4} with axes {0,3} has r 4 and becomes {1,3,4,1}.
      auto r = static_cast<std::int64_t>(s.size() + axes.size());
      std::vector<bool> mark(r, false);
      for (auto a : axes) {
        auto n = normalise_axis(a, r);
        // Rejecting duplicates leaves exactly s.size() unmarked positions, which keeps s[k++]
        // below within bounds.
        if (n < 0 || mark[n]) return fail(op_error(name, "bad axes"));
        mark[n] = true;
      }
      Shape o;
      std::size_t k = 0;
      for (std::int64_t i = 0; i < r; ++i) o.push_back(mark[i] ? 1 : s[k++]);
      out[0] = in[0]->reshaped(std::move(o));
    } else {
      auto r = static_cast<std::int64_t>(s.size());
      // With no axes given, every position is a candidate, and the size test below then drops just
      // those of length 1.
      std::vector<bool> mark(r, axes.empty());
      for (auto a : axes) {
        auto n = normalise_axis(a, r);
        // A named axis must have length 1, or dropping it would change the element count. Naming
        // one twice does no harm here, since it is only marked again.
        if (n < 0 || s[n] != 1) return fail(op_error(name, "bad axes"));
        mark[n] = true;
      }
      Shape o;
      for (std::int64_t i = 0; i < r; ++i)
        if (!(mark[i] && s[i] == 1)) o.push_back(s[i]);
      out[0] = in[0]->reshaped(std::move(o));
    }
    return {};
  }

 private:
  bool unsqueeze_;
  std::vector<std::int64_t> attr_axes_;
  bool from_input_;
};

// Copies a strided view: out[i...] = in[base + sum(i_d * step_d)], element size w.
// Drops dimensions of size 1 and merges neighbours that are contiguous in the source,
// so that the copy below works on runs as long as possible.
void simplify_strided(Shape& shape, std::vector<std::int64_t>& steps) {
  Shape s;
  std::vector<std::int64_t> st;
  for (std::size_t d = 0; d < shape.size(); ++d) {
    // An axis of length 1 is never stepped along, so its step has no effect. If all axes are like
    // this, the shape ends up empty, which the caller handles as a single element.
    if (shape[d] == 1) continue;
    // The previous axis continues this one when its step equals this axis's whole extent. Shape
    // {4,2,3} with steps {1,12,4} keeps the 4, then merges 2 and 3 because 12 == 4 * 3, giving
    // {4,6} with steps {1,4}.
    if (!s.empty() && st.back() == steps[d] * shape[d]) {
      s.back() *= shape[d];
      st.back() = steps[d];
      continue;
    }
    s.push_back(shape[d]);
    st.push_back(steps[d]);
  }
  shape = std::move(s);
  steps = std::move(st);
}

// d[a * ld + b] = s[a + b * ls] for a < na, b < nb (32-bit elements), four by four
// in registers where the block is whole.
void transpose_block(const std::uint32_t* s, std::int64_t ls, std::uint32_t* d, std::int64_t ld,
                     std::int64_t na, std::int64_t nb) {
  std::int64_t a = 0;
  // Takes four output rows at a time; rows left over when na is not a multiple of four go to the
  // scalar loop at the end.
  for (; a + 4 <= na; a += 4) {
    std::int64_t b = 0;
    for (; b + 4 <= nb; b += 4) {
      // Each load reads four neighbouring values along a for one b, so the source must be
      // contiguous along a. The registers only carry bits: loads, shuffles and stores do no
      // arithmetic, so 32-bit integers pass through unchanged.
      const float* in = reinterpret_cast<const float*>(s + a + b * ls);
      __m128 r0 = _mm_loadu_ps(in), r1 = _mm_loadu_ps(in + ls), r2 = _mm_loadu_ps(in + 2 * ls),
             r3 = _mm_loadu_ps(in + 3 * ls);
      // Before this a register holds one b and four values of a; afterwards it holds one a and
      // four values of b, which is the layout of an output row.
      _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
      float* out = reinterpret_cast<float*>(d + a * ld + b);
      // Unaligned stores, like the loads above, because a block can start at any element of either
      // buffer.
      _mm_storeu_ps(out, r0);
      _mm_storeu_ps(out + ld, r1);
      _mm_storeu_ps(out + 2 * ld, r2);
      _mm_storeu_ps(out + 3 * ld, r3);
    }
    // Finishes these four rows for the last nb % 4 columns.
    for (; b < nb; ++b)
      for (std::int64_t k = 0; k < 4; ++k) d[(a + k) * ld + b] = s[a + k + b * ls];
  }
  for (; a < na; ++a)
    for (std::int64_t b = 0; b < nb; ++b) d[a * ld + b] = s[a + b * ls];
}

// Copies a strided view: out[i...] = in[base + sum(i_d * step_d)], element size w.
void gather_strided(const std::byte* src, std::byte* dst, Shape shape,
                    std::vector<std::int64_t> steps, std::int64_t base, std::size_t w) {
  // Shape, steps and base count elements and w turns them into bytes. The output is written
  // densely in row order, and steps may be negative, as Slice passes them.
  std::int64_t total = element_count(shape);
  // Nothing is read or written for an empty view, so the loops below can rely on every dimension
  // being at least 1.
  if (total <= 0) return;
  simplify_strided(shape, steps);
  std::size_t r = shape.size();
  // Every dimension was 1, so a single element is copied.
  if (r == 0) {
    std::memcpy(dst, src + base * w, w);
    return;
  }
  // Requires the source to be contiguous along the second last axis, as transpose_block does.
  // Shape {1,3,5,7} moved to {1,5,7,3} has steps {105,7,1,35}; simplifying gives {35,3} with steps
  // {1,35}, which lands here with A 35, B 3 and sb 35.
  if (w == 4 && r >= 2 && steps[r - 1] != 1 && steps[r - 2] == 1) {
    // A batch of 2-D transposes (such as between channels-first and channels-last):
    // block by block, so that the rows read stay in the cache while they are gathered.
    const std::int64_t A = shape[r - 2], B = shape[r - 1], sb = steps[r - 1];
    // The axes before the last two select which 2-D transpose is done. If there are none, the loop
    // over o runs once.
    Shape outer(shape.begin(), shape.end() - 2);
    std::vector<std::int64_t> outer_steps(steps.begin(), steps.end() - 2);
    std::vector<std::int64_t> idx(outer.size(), 0);
    std::int64_t off = base;
    for (std::int64_t o = 0; o < total; o += A * B) {
      const auto* s = reinterpret_cast<const std::uint32_t*>(src) + off;
      auto* d = reinterpret_cast<std::uint32_t*>(dst) + o;
      // A multiple of four, so full blocks stay on the register path and just the edges of the
      // matrix fall back to scalar copies.
      constexpr std::int64_t kBlock = 16;
      for (std::int64_t a0 = 0; a0 < A; a0 += kBlock)
        for (std::int64_t b0 = 0; b0 < B; b0 += kBlock) {
          std::int64_t a1 = std::min(A, a0 + kBlock), b1 = std::min(B, b0 + kBlock);
          // Source and destination use mirrored offsets: b0 is scaled by sb in the source, a0 by
          // the row length B in the output.
          transpose_block(s + a0 + b0 * sb, sb, d + a0 * B + b0, B, a1 - a0, b1 - b0);
        }
      // Moves off to the next matrix. An axis that wraps has added its step outer[k] times, so
      // that much is taken back before the carry reaches the next axis.
      for (std::size_t k = outer.size(); k-- > 0;) {
        off += outer_steps[k];
        if (++idx[k] < outer[k]) break;
        off -= outer_steps[k] * outer[k];
        idx[k] = 0;
      }
    }
    return;
  }
  std::vector<std::int64_t> idx(r, 0);
  std::int64_t off = base;
  // The last axis is copied as one run; the axes before it are counted by idx.
  std::int64_t inner = shape[r - 1], step = steps[r - 1];
  for (std::int64_t o = 0; o < total; o += inner) {
    // A contiguous run is one copy. After simplification this covers several original axes where
    // they were adjacent in the source.
    if (step == 1) {
      std::memcpy(dst + o * w, src + off * w, inner * w);
    } else if (w == 4) {
      auto* d = reinterpret_cast<std::uint32_t*>(dst) + o;
      const auto* s = reinterpret_cast<const std::uint32_t*>(src) + off;
      for (std::int64_t i = 0; i < inner; ++i) d[i] = s[i * step];
    } else {
      // For other element sizes, values are copied as w raw bytes, so no element type is needed
      // here.
      for (std::int64_t i = 0; i < inner; ++i)
        std::memcpy(dst + (o + i) * w, src + (off + i * step) * w, w);
    }
    // Same carry as above: with shape {2,3} before the last axis and steps {12,4}, off goes base,
    // +4, +8, then 12 is taken back and 12 added for the next outer index.
    for (std::size_t d = r - 1; d-- > 0;) {
      off += steps[d];
      if (++idx[d] < shape[d]) break;
      off -= steps[d] * shape[d];
      idx[d] = 0;
    }
  }
}

class TransposeOp final : public Op {
 public:
  explicit TransposeOp(std::vector<std::int64_t> perm) : perm_(std::move(perm)) {}
  Result<void> run(std::span<const Tensor* const> in, std::span<Tensor> out) const override {
    if (in.empty() || !in[0]) return fail(op_error("Transpose", "needs an input"));
    const Tensor& x = *in[0];
    auto r = static_cast<std::size_t>(x.rank());
    std::vector<std::int64_t> perm = perm_;
    // An empty perm means reversing the axes: rank 3 becomes {2,1,0}.
    if (perm.empty())
      for (std::size_t i = 0; i < r; ++i) perm.push_back(static_cast<std::int64_t>(r - 1 - i));
    if (perm.size() != r) return fail(op_error("Transpose", "perm does not match the rank"));
    std::vector<bool> seen(r, false);
    auto st = row_strides(x.shape());
    Shape os(r);
    std::vector<std::int64_t> steps(r);
    for (std::size_t i = 0; i < r; ++i) {
      auto p = perm[i];
      // With the length already matched, ruling out duplicates and out-of-range values makes perm
      // a true permutation, so the output has as many elements as the input.
      if (p < 0 || p >= static_cast<std::int64_t>(r) || seen[p])
        return fail(op_error("Transpose", "bad perm"));
      seen[p] = true;
      os[i] = x.shape()[p];
      // Output axis i walks input axis p and so takes over its stride. Input {2,3,4} with perm
      // {2,0,1} gives os {4,2,3} and steps {1,12,4}.
      steps[i] = st[p];
    }
    // Moving only axes of length one keeps every element where it is: the output is
    // the input under its new shape.
    std::int64_t last_moved = -1;
    bool in_order = true;
    for (std::size_t i = 0; i < r; ++i)
      if (os[i] != 1) {
        // Only axes longer than 1 are compared. Shape {1,3,4} with perm {1,0,2} becomes {3,1,4};
        // the axes that count are 1 then 2, still ascending, so no data moves.
        in_order = in_order && perm[i] > last_moved;
        last_moved = perm[i];
      }
    if (in_order) {
      out[0] = x.reshaped(os);
      return {};
    }
    out[0] = Tensor::empty(x.type(), os);
    // gather_strided takes shape and steps by value, so the simplification it does never reaches
    // os or the output's shape.
    gather_strided(static_cast<const std::byte*>(x.raw()), static_cast<std::byte*>(out[0].raw()),
                   os, steps, 0, dtype_size(x.type()));
    return {};
  }

 private:
  std::vector<std::int64_t> perm_;
};

class SliceOp final : public Op {
 public:
  Result<void> run(std::span<const Tensor* const> in, std::span<Tensor> out) const override {
    if (in.size() < 3 || !in[0] || !in[1] || !in[2])
      return fail(op_error("Slice", "needs data, starts and ends"));
    const Tensor& x = *in[0];
    auto starts = int_list("Slice", in[1]);
    auto ends = int_list("Slice", in[2]);
    // Missing axes or steps come back as empty lists, which below mean "axis i for entry i" and
    // "step 1".
    auto axes = int_list("Slice", in.size() > 3 ? in[3] : nullptr);
    auto steps = int_list("Slice", in.size() > 4 ? in[4] : nullptr);
    if (!starts || !ends || !axes || !steps)
      return fail(op_error("Slice", "expects 1-D integer inputs"));
    std::size_t k = starts->size();
    auto r = x.rank();
    if (ends->size() != k || (!axes->empty() && axes->size() != k) ||
        (!steps->empty() && steps->size() != k))
      return fail(op_error("Slice", "inputs of different lengths"));
    // Axes that no entry names keep their full length, begin 0 and step 1.
    Shape os = x.shape();
    auto st = row_strides(x.shape());
    std::vector<std::int64_t> begin(r, 0), step(r, 1);
    std::vector<bool> seen(r, false);
    for (std::size_t i = 0; i < k; ++i) {
      std::int64_t a = axes->empty() ? static_cast<std::int64_t>(i) : normalise_axis((*axes)[i], r);
      // A repeated axis is refused, because its second entry would overwrite the first and not
      // combine with it.
      if (a < 0 || seen[a]) return fail(op_error("Slice", "bad axes"));
      seen[a] = true;
      std::int64_t dim = x.shape()[a];
      std::int64_t s = steps->empty() ? 1 : (*steps)[i];
      if (s == 0) return fail(op_error("Slice", "step 0"));
      std::int64_t sv = (*starts)[i], ev = (*ends)[i];
      // Negative bounds count from the end. Clamping comes after this, so huge values used as "to
      // the end" settle at the edge.
      if (sv < 0) sv += dim;
      if (ev < 0) ev += dim;
      std::int64_t b, e;
      if (s > 0) {
        b = std::clamp(sv, std::int64_t(0), dim);
        e = std::clamp(ev, std::int64_t(0), dim);
      } else {
        // Walking backwards, the first element is at most dim - 1. An empty axis would make that
        // range invalid for clamp, hence the separate 0.
        b = dim ? std::clamp(sv, std::int64_t(0), dim - 1) : 0;
        // The end is exclusive, so going backwards it must be able to reach -1, or element 0 could
        // never be included. With dim 5, start -1, end INT64_MIN and step -2, b is 4, e is -1 and
        // n is 1 + 4 / 2 = 3: elements 4, 2 and 0.
        e = std::clamp(ev, std::int64_t(-1), dim - 1);
      }
      // Steps of any size (INT64_MIN included) without overflow.
      std::int64_t n = 0;
      // Rounds up without adding s, which could overflow: b 1, e 6, s 2 gives 1 + 4 / 2 = 3, for
      // elements 1, 3 and 5.
      if (s > 0 && e > b) n = 1 + (e - b - 1) / s;
      if (s < 0 && b > e && dim)
        n = 1 + static_cast<std::int64_t>(static_cast<std::uint64_t>(b - e - 1) /
                                          (0 - static_cast<std::uint64_t>(s)));
      os[a] = n;
      begin[a] = b;
      step[a] = s;
    }
    // A slice that keeps every element in place is its input under the same shape.
    bool whole = true;
    // An axis of length 1 that keeps its element may have any step, since the step is never taken.
    // Longer axes must start at 0 and go forward by 1; a reversed axis has the same length but a
    // different order.
    for (std::int64_t d = 0; d < r; ++d)
      whole = whole && os[d] == x.shape()[d] && (os[d] <= 1 || (begin[d] == 0 && step[d] == 1));
    if (whole) {
      out[0] = x;
      return {};
    }
    // Element offset of the first value kept. It sums over the axes, and the signed steps then
    // move from there, backwards where a step is negative.
    std::int64_t base = 0;
    std::vector<std::int64_t> steps_el(r);
    for (std::int64_t d = 0; d < r; ++d) {
      if (os[d] > 0) base += begin[d] * st[d];
      // With one element or none the step is never used, and multiplying a huge one by the stride
      // could overflow. With two or more, the step is shorter than the axis, so the product stays
      // within the input.
      steps_el[d] = os[d] > 1 ? step[d] * st[d] : 0;
    }
    out[0] = Tensor::empty(x.type(), os);
    gather_strided(static_cast<const std::byte*>(x.raw()), static_cast<std::byte*>(out[0].raw()),
                   os, steps_el, base, dtype_size(x.type()));
    return {};
  }
};

class GatherOp final : public Op {
 public:
  explicit GatherOp(std::int64_t axis) : axis_(axis) {}
  Result<void> run(std::span<const Tensor* const> in, std::span<Tensor> out) const override {
    if (in.size() < 2 || !in[0] || !in[1])
      return fail(op_error("Gather", "needs data and indices"));
    const Tensor& x = *in[0];
    const Tensor& idx = *in[1];
    if (!is_int_type(idx.type())) return fail(op_error("Gather", "indices are not integers"));
    std::int64_t a = normalise_axis(axis_, x.rank());
    if (a < 0) return fail(op_error("Gather", "bad axis"));
    // The indexed axis is replaced by the whole shape of the indices: data {5,3} with indices
    // {2,2} on axis 0 gives {2,2,3}. Indices of rank 0 add nothing, so the axis disappears.
    Shape os(x.shape().begin(), x.shape().begin() + a);
    os.insert(os.end(), idx.shape().begin(), idx.shape().end());
    os.insert(os.end(), x.shape().begin() + a + 1, x.shape().end());
    // Repeated indices can make the output far larger than the data, so the shape is checked
    // before anything is allocated.
    if (auto c = check_size("Gather", os); !c) return fail(c.error());
    std::int64_t outer = 1, inner = 1, dim = x.shape()[a];
    for (std::int64_t d = 0; d < a; ++d) outer *= x.shape()[d];
    for (std::int64_t d = a + 1; d < x.rank(); ++d) inner *= x.shape()[d];
    auto ids = idx.to_i64();
    // All indices are checked and made non-negative before copying starts, so the copy loop needs
    // no tests. The valid range is [-dim, dim), where -1 is the last entry.
    for (auto& i : ids) {
      if (i < -dim || i >= dim) return fail(op_error("Gather", "index out of range"));
      if (i < 0) i += dim;
    }
    out[0] = Tensor::empty(x.type(), os);
    std::size_t w = dtype_size(x.type());
    const auto* src = static_cast<const std::byte*>(x.raw());
    auto* dst = static_cast<std::byte*>(out[0].raw());
    // Everything after the axis is contiguous for a fixed index, so it moves as one block of this
    // many bytes.
    std::size_t chunk = static_cast<std::size_t>(inner) * w;
    for (std::int64_t o = 0; o < outer; ++o)
      for (std::size_t j = 0; j < ids.size(); ++j) {
        // Data {2,5,3} of 4-byte values on axis 1 has 12-byte chunks; for o 1 and index 4 the
        // source starts at (1 * 5 + 4) * 12 = 108. The output is filled front to back, so dst
        // simply advances.
        std::memcpy(dst, src + (o * dim + ids[j]) * chunk, chunk);
        dst += chunk;
      }
    return {};
  }

 private:
  std::int64_t axis_;
};

class ConcatOp final : public Op {
 public:
  explicit ConcatOp(std::int64_t axis) : axis_(axis) {}
  Result<void> run(std::span<const Tensor* const> in, std::span<Tensor> out) const override {
    if (in.empty()) return fail(op_error("Concat", "needs inputs"));
    for (auto* t : in)
      if (!t) return fail(op_error("Concat", "missing input"));
    const Tensor& first = *in[0];
    std::int64_t a = normalise_axis(axis_, first.rank());
    if (a < 0) return fail(op_error("Concat", "bad axis"));
    Shape os = first.shape();
    // Starts from 0 because the loop adds the length of all inputs, the first included.
    os[a] = 0;
    for (auto* t : in) {
      // Types must match exactly, since the data is joined as raw bytes with no conversion.
      if (t->type() != first.type() || t->rank() != first.rank())
        return fail(op_error("Concat", "inputs differ in type or rank"));
      for (std::int64_t d = 0; d < first.rank(); ++d)
        if (d != a && t->shape()[d] != first.shape()[d])
          return fail(
              op_error("Concat", fmt::format("shapes {} and {} do not join",
                                             shape_text(first.shape()), shape_text(t->shape()))));
      os[a] += t->shape()[a];
    }
    if (auto c = check_size("Concat", os); !c) return fail(c.error());
    std::int64_t outer = 1;
    for (std::int64_t d = 0; d < a; ++d) outer *= os[d];
    out[0] = Tensor::empty(first.type(), os);
    auto* dst = static_cast<std::byte*>(out[0].raw());
    // Bytes in one output row, meaning everything from the joined axis on. A zero dimension before
    // that axis makes outer 0; the row size is then unused and the division must be avoided.
    std::size_t row = outer ? out[0].bytes() / static_cast<std::size_t>(outer) : 0;
    // Byte position within the row where the current input goes. Joining 4-byte {2,3} and {2,1} on
    // axis 1 gives rows of 16 bytes, with chunks of 12 at 0 and 4 at 12.
    std::size_t at = 0;
    for (auto* t : in) {
      std::size_t chunk = outer ? t->bytes() / static_cast<std::size_t>(outer) : 0;
      const auto* src = static_cast<const std::byte*>(t->raw());
      if (chunk == 4) {
        // One float per row: a strided store instead of a copy call per value.
        for (std::int64_t o = 0; o < outer; ++o) std::memcpy(dst + o * row + at, src + o * 4, 4);
      } else {
        for (std::int64_t o = 0; o < outer; ++o)
          std::memcpy(dst + o * row + at, src + o * chunk, chunk);
      }
      // Moves past this input's share, so inputs land side by side in the order they are listed.
      at += chunk;
    }
    return {};
  }

 private:
  std::int64_t axis_;
};

class ConstantOp final : public Op {
 public:
  // The factory settles the value once; run ignores its inputs and hands out that same value.
  explicit ConstantOp(Tensor value) : value_(std::move(value)) {}
  Result<void> run(std::span<const Tensor* const>, std::span<Tensor> out) const override {
    out[0] = value_;
    return {};
  }

 private:
  Tensor value_;
};

class ConstantOfShapeOp final : public Op {
 public:
  // The value must hold exactly one element, which make_constant_of_shape ensures. It also decides
  // the output's type.
  explicit ConstantOfShapeOp(Tensor value) : value_(std::move(value)) {}
  Result<void> run(std::span<const Tensor* const> in, std::span<Tensor> out) const override {
    if (in.empty() || !in[0]) return fail(op_error("ConstantOfShape", "needs a shape"));
    auto s = int_list("ConstantOfShape", in[0]);
    if (!s) return fail(s.error());
    // The shape is runtime data, so it is checked before it sizes an allocation.
    if (auto c = check_size("ConstantOfShape", *s); !c) return fail(c.error());
    out[0] = Tensor::empty(value_.type(), *s);
    std::size_t w = dtype_size(value_.type());
    auto* dst = static_cast<std::byte*>(out[0].raw());
    // Repeats the element as raw bytes, which works for any type without a dispatch.
    for (std::int64_t i = 0; i < out[0].size(); ++i) std::memcpy(dst + i * w, value_.raw(), w);
    return {};
  }

 private:
  Tensor value_;
};

class PadOp final : public Op {
 public:
  PadOp(bool reflect, std::vector<std::int64_t> attr_pads, float attr_value, bool from_inputs)
      : reflect_(reflect),
        attr_pads_(std::move(attr_pads)),
        attr_value_(attr_value),
        from_inputs_(from_inputs) {}
  Result<void> run(std::span<const Tensor* const> in, std::span<Tensor> out) const override {
    if (in.empty() || !in[0]) return fail(op_error("Pad", "needs data"));
    const Tensor& x = *in[0];
    std::vector<std::int64_t> pads = attr_pads_;
    // When pads come from inputs, the attribute list is dropped even if the input is absent. The
    // list is then empty, and the length check accepts it just for rank 0.
    if (from_inputs_) {
      auto p = int_list("Pad", in.size() > 1 ? in[1] : nullptr);
      if (!p) return fail(p.error());
      pads = *p;
    }
    auto r = x.rank();
    // The list holds the leading pads of all axes first, then the trailing ones: {0,1,0,2} on
    // shape {2,3} gives {2,6}.
    if (static_cast<std::int64_t>(pads.size()) != 2 * r)
      return fail(op_error("Pad", "pads do not match the rank"));
    Shape os(r);
    for (std::int64_t d = 0; d < r; ++d) {
      std::int64_t lo = pads[d], hi = pads[d + r], n = x.shape()[d];
      // Bounding both pads first keeps the sum below from overflowing. Negative pads are allowed
      // and crop the axis.
      if (lo < -kMaxElements || lo > kMaxElements || hi < -kMaxElements || hi > kMaxElements)
        return fail(op_error("Pad", "pads too large"));
      os[d] = n + lo + hi;
      if (os[d] < 0) return fail(op_error("Pad", "negative result size"));
      // Reflection does not repeat the edge value, so an axis of length n offers n - 1 values to
      // mirror: length 3 allows pads up to 2. The limit is not applied when the axis ends up empty
      // or is not extended.
      if (reflect_ && (lo > n - 1 || hi > n - 1) && os[d] > 0 && (lo > 0 || hi > 0))
        return fail(op_error("Pad", "reflection longer than the data"));
    }
    if (auto c = check_size("Pad", os); !c) return fail(c.error());
    Tensor value;
    if (from_inputs_ && in.size() > 2 && in[2]) {
      // The constant must have the data's type, because it is read below as a T with no
      // conversion.
      if (in[2]->type() != x.type() || in[2]->size() != 1)
        return fail(op_error("Pad", "bad constant value"));
      value = *in[2];
    }
    out[0] = Tensor::empty(x.type(), os);
    bool ok = visit_dtype(x.type(), [&]<class T>(T*) {
      // A constant given as input wins over the attribute; the attribute is a float and is
      // converted to the element type.
      T fill = value.valid() ? *value.data<T>() : static_cast<T>(attr_value_);
      pad_typed<T>(x, out[0], pads, fill);
    });
    if (!ok) return fail(op_error("Pad", "unsupported type"));
    return {};
  }

 private:
  // Works out the layout of one row along the last padded axis once, as a list of runs, and
  // replays it for every position of the axes before it.
  template <class T>
  void pad_typed(const Tensor& x, Tensor& o, const std::vector<std::int64_t>& pads, T fill) const {
    const Shape& is = x.shape();
    const Shape& os = o.shape();
    auto r = x.rank();
    auto ist = row_strides(is);
    const T* src = x.data<T>();
    T* dst = o.data<T>();
    std::int64_t total = o.size();
    if (total == 0) return;
    // A scalar has no axis to pad, and k below would become -1.
    if (r == 0) {
      dst[0] = src[0];
      return;
    }
    // Map a coordinate of the output to one of the input, or -1 for the constant.
    auto map = [&](std::int64_t d, std::int64_t i) -> std::int64_t {
      // Output coordinate i lies at i - pads[d] in the input; a negative leading pad shifts it to
      // the right and so crops.
      std::int64_t j = i - pads[d], n = is[d];
      if (j >= 0 && j < n) return j;
      // In constant mode anything outside is the fill value; so is reflection on an empty axis,
      // which has nothing to mirror.
      if (!reflect_ || n == 0) return -1;
      // One value mirrors to itself, and its period of 0 could not be used as a divisor.
      if (n == 1) return 0;
      // Going to the end and back without repeating either edge takes 2 * (n - 1) steps. For n 4
      // the period is 6: j -2 becomes 4, which is past the end and folds to 6 - 4 = 2.
      std::int64_t period = 2 * (n - 1);
      j %= period;
      // The remainder keeps the sign of j in C++, so negative ones are lifted into [0, period).
      if (j < 0) j += period;
      return j < n ? j : period - j;
    };
    // Axes after the last padded one are copied as whole blocks of B values.
    std::int64_t k = r - 1;
    while (k > 0 && pads[k] == 0 && pads[k + r] == 0) --k;
    // These axes are unpadded and equal in input and output, so B is also the input's stride along
    // axis k. Shape {2,3,4} padded by 1 on both sides of axis 1 gives k 1, B 4 and inner 5.
    std::int64_t B = 1;
    for (std::int64_t d = k + 1; d < r; ++d) B *= os[d];
    std::int64_t inner = os[k];
    // Each output row of axis k is a few runs: constant, or consecutive input values.
    struct Run {
      // at and length count positions along output axis k, and from is the matching input
      // position; all three are scaled by B when copying.
      std::int64_t at, length, from;  // from < 0: the constant
    };
    // Three values with two pads on both sides give {0,2,-1}, {2,3,0}, {5,2,-1} in constant mode.
    // Reflection gives {0,1,2}, {1,1,1}, {2,3,0}, {5,1,1}, {6,1,0}, since mirrored values run
    // backwards and cannot merge.
    std::vector<Run> runs;
    for (std::int64_t i = 0; i < inner; ++i) {
      // The input's own values along axis k in one step; only the pads go one by one.
      if (std::int64_t j = i - pads[k]; j >= 0 && j < is[k]) {
        // The minimum cuts the run where a negative trailing pad ends the row early. With a
        // leading pad of -1 on three values, inner is 2 and the run is {0,2,1}.
        std::int64_t length = std::min(inner, pads[k] + is[k]) - i;
        runs.push_back({i, length, j});
        // One less than the length, because the loop adds the last one itself.
        i += length - 1;
        continue;
      }
      std::int64_t j = map(k, i);
      if (!runs.empty()) {
        Run& last = runs.back();
        // Extends the previous run if both are constant, or if this value directly follows its
        // last one in the input.
        if ((j < 0 && last.from < 0) ||
            (j >= 0 && last.from >= 0 && j == last.from + last.length)) {
          ++last.length;
          continue;
        }
      }
      runs.push_back({i, 1, j});
    }
    std::vector<std::int64_t> idx(k, 0);
    // One pass writes one full row of axis k with its trailing block, so inner * B is the distance
    // between rows.
    for (std::int64_t o = 0; o < total; o += inner * B) {
      std::int64_t base = 0;
      bool outside = false;
      for (std::int64_t d = 0; d < k; ++d) {
        std::int64_t j = map(d, idx[d]);
        // One coordinate in the padding of an earlier axis is enough to make the whole row
        // constant, so the runs are not needed.
        if (j < 0) {
          outside = true;
          break;
        }
        base += j * ist[d];
      }
      T* row = dst + o;
      if (outside) {
        std::fill(row, row + inner * B, fill);
      } else {
        for (const Run& run : runs) {
          T* to = row + run.at * B;
          if (run.from < 0)
            std::fill(to, to + run.length * B, fill);
          else
            std::copy_n(src + base + run.from * B, run.length * B, to);
        }
      }
      // Only the counters move here. The input offset is computed afresh for each row, because
      // mirrored coordinates do not advance by a fixed step.
      for (std::int64_t d = k; d-- > 0;) {
        if (++idx[d] < os[d]) break;
        idx[d] = 0;
      }
    }
  }

  bool reflect_;
  std::vector<std::int64_t> attr_pads_;
  // Fill value when no constant input is present.
  float attr_value_;
  bool from_inputs_;
};

Result<std::unique_ptr<Op>> make_shape(const Node& n, const OpContext&) {
  // The default end is larger than any rank and is clamped in run, so leaving it out means "to the
  // last dimension".
  return std::make_unique<ShapeOp>(attr_int(n, "start", 0),
                                   attr_int(n, "end", std::numeric_limits<std::int64_t>::max()));
}
Result<std::unique_ptr<Op>> make_reshape(const Node& n, const OpContext&) {
  return std::make_unique<ReshapeOp>(attr_int(n, "allowzero", 0) != 0);
}
Result<std::unique_ptr<Op>> make_unsqueeze(const Node& n, const OpContext& c) {
  // From set 13 on the axes arrive as a second input; the attribute remains the fallback when that
  // input is absent.
  return std::make_unique<AxesViewOp>(true, attr_ints(n, "axes"), c.opset >= 13);
}
Result<std::unique_ptr<Op>> make_squeeze(const Node& n, const OpContext& c) {
  return std::make_unique<AxesViewOp>(false, attr_ints(n, "axes"), c.opset >= 13);
}
Result<std::unique_ptr<Op>> make_transpose(const Node& n, const OpContext&) {
  return std::make_unique<TransposeOp>(attr_ints(n, "perm"));
}
Result<std::unique_ptr<Op>> make_slice(const Node&, const OpContext& c) {
  // Before set 10 the bounds were attributes, which SliceOp never reads, so such a node is refused
  // when it is built.
  if (c.opset < 10) return fail(op_error("Slice", "the attribute form is not supported"));
  return std::make_unique<SliceOp>();
}
Result<std::unique_ptr<Op>> make_gather(const Node& n, const OpContext&) {
  return std::make_unique<GatherOp>(attr_int(n, "axis", 0));
}
Result<std::unique_ptr<Op>> make_concat(const Node& n, const OpContext&) {
  // The axis is mandatory, so the 0 passed below never stands in for a missing one.
  if (!n.attribute("axis")) return fail(op_error("Concat", "no axis"));
  return std::make_unique<ConcatOp>(attr_int(n, "axis", 0));
}
Result<std::unique_ptr<Op>> make_constant(const Node& n, const OpContext&) {
  // The forms are tried in a fixed order and the first one present wins; a tensor attribute
  // without a valid tensor falls through to the others.
  if (const Attribute* a = n.attribute("value"); a && a->t_value.valid())
    return std::make_unique<ConstantOp>(a->t_value);
  if (const Attribute* a = n.attribute("value_float"))
    return std::make_unique<ConstantOp>(Tensor::scalar_f32(a->f_value));
  if (const Attribute* a = n.attribute("value_int")) {
    // An empty shape makes this a scalar holding one element, unlike value_ints, which gives a
    // vector.
    Tensor t = Tensor::empty(DType::i64, {});
    *t.data<std::int64_t>() = a->i_value;
    return std::make_unique<ConstantOp>(t);
  }
  if (const Attribute* a = n.attribute("value_ints"))
    return std::make_unique<ConstantOp>(Tensor::vector_i64(a->ints_value));
  if (const Attribute* a = n.attribute("value_floats")) {
    Tensor t = Tensor::empty(DType::f32, {static_cast<std::int64_t>(a->floats_value.size())});
    std::copy(a->floats_value.begin(), a->floats_value.end(), t.data<float>());
    return std::make_unique<ConstantOp>(t);
  }
  return fail(op_error("Constant", "no supported value attribute"));
}
Result<std::unique_ptr<Op>> make_constant_of_shape(const Node& n, const OpContext&) {
  // Without a value attribute the output is filled with float zeros.
  Tensor v = Tensor::scalar_f32(0);
  if (const Attribute* a = n.attribute("value")) {
    // run copies from the start of this tensor for each output element, so anything but a single
    // element is refused here.
    if (!a->t_value.valid() || a->t_value.size() != 1)
      return fail(op_error("ConstantOfShape", "value must hold one element"));
    v = a->t_value;
  }
  return std::make_unique<ConstantOfShapeOp>(v);
}
Result<std::unique_ptr<Op>> make_pad(const Node& n, const OpContext& c) {
  std::string mode = attr_string(n, "mode", "constant");
  if (mode != "constant" && mode != "reflect")
    return fail(op_error("Pad", fmt::format("mode {} is not supported", mode)));
  // An optional input can be listed with an empty name to mean it is left out, so only a named
  // fourth input is refused.
  if (n.inputs.size() > 3 && !n.inputs[3].empty())
    return fail(op_error("Pad", "the axes input is not supported"));
  // From set 11 on pads and the constant come from inputs; before that, from these attributes.
  return std::make_unique<PadOp>(mode == "reflect", attr_ints(n, "pads"), attr_float(n, "value", 0),
                                 c.opset >= 11);
}

// Maps operator names to their factories. Static storage keeps the span returned by shape_ops
// valid for the whole run of the program.
constexpr OpEntry kOps[] = {
    {"Shape", make_shape},
    {"Reshape", make_reshape},
    {"Unsqueeze", make_unsqueeze},
    {"Squeeze", make_squeeze},
    {"Transpose", make_transpose},
    {"Slice", make_slice},
    {"Gather", make_gather},
    {"Concat", make_concat},
    {"Constant", make_constant},
    {"ConstantOfShape", make_constant_of_shape},
    {"Pad", make_pad},
};

}  // namespace

std::span<const OpEntry> shape_ops() {
  return kOps;
}

}  // namespace zib::nn
