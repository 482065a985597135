// Arithmetic, comparison, selection, casts and the float activations.
#include <cmath>
#include <functional>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "nn/broadcast.h"
#include "nn/kernels.h"
#include "nn/ops.h"

namespace zib::nn {

namespace {

// Integer arithmetic wraps around instead of overflowing (which would be undefined).
template <class T, class F>
T wrap(T x, T y, F f) {
  // U is the unsigned form of the promoted type, not of T itself. Two uint16 values therefore
  // multiply as unsigned int, where 65535 * 65535 would overflow a plain int. Casting back to T
  // keeps the low bits, so int32 2147483647 + 1 gives -2147483648.
  if constexpr (std::is_integral_v<T>) {
    using U = std::make_unsigned_t<decltype(x + y)>;
    return static_cast<T>(f(static_cast<U>(x), static_cast<U>(y)));
  } else {
    return f(x, y);
  }
}

enum class Binary { add, sub, mul, div, equal };

// One class serves the four arithmetic operators and Equal. run() checks types and shapes before
// it allocates, then picks the element type once and the operation once, so that the inner loops
// contain neither choice.
class BinaryOp final : public Op {
 public:
  BinaryOp(std::string_view name, Binary kind) : name_(name), kind_(kind) {}

  Result<void> run(std::span<const Tensor* const> in, std::span<Tensor> out) const override {
    if (in.size() != 2 || !in[0] || !in[1]) return fail(op_error(name_, "needs two inputs"));
    const Tensor& a = *in[0];
    const Tensor& b = *in[1];
    if (a.type() != b.type())
      return fail(op_error(name_, fmt::format("inputs of types {} and {}", dtype_name(a.type()),
                                              dtype_name(b.type()))));
    auto shape = broadcast_shape({&a.shape(), &b.shape()});
    if (!shape)
      return fail(op_error(name_, fmt::format("shapes {} and {} do not broadcast",
                                              shape_text(a.shape()), shape_text(b.shape()))));
    if (auto c = check_size(name_, *shape); !c) return fail(c.error());
    // Equal yields booleans, stored one byte each, whatever type it compares; the arithmetic
    // operators keep the type of their inputs.
    DType out_type = kind_ == Binary::equal ? DType::boolean : a.type();
    out[0] = Tensor::empty(out_type, *shape);
    std::array<std::vector<std::int64_t>, 2> st{broadcast_strides(a.shape(), *shape),
                                                broadcast_strides(b.shape(), *shape)};
    // Set to false from inside the division loops, which cannot return an error themselves. The
    // loops run to their end and the flag is looked at once afterwards.
    bool ok = true;
    visit_dtype(a.type(), [&]<class T>(T*) {
      const T* pa = a.data<T>();
      const T* pb = b.data<T>();
      if (kind_ == Binary::equal) {
        auto* po = out[0].data<std::uint8_t>();
        // Each call covers one output row of n elements starting at o; offs and steps give every
        // input's start and its stride along that row. A step of 0 rereads the same element, which
        // is how a broadcast axis is stretched.
        for_each_row<2>(*shape, st, [&](std::int64_t o, auto offs, std::int64_t n, auto steps) {
          for (std::int64_t i = 0; i < n; ++i)
            po[o + i] = pa[offs[0] + i * steps[0]] == pb[offs[1] + i * steps[1]];
        });
        return;
      }
      T* po = out[0].data<T>();
      // Taking the operation as a template parameter gives each one its own copy of the loops,
      // with f open to inlining instead of being called through a pointer.
      auto apply = [&]<class F>(F f) {
        for_each_row<2>(*shape, st, [&](std::int64_t o, auto offs, std::int64_t n, auto steps) {
          const T* x = pa + offs[0];
          const T* y = pb + offs[1];
          T* z = po + o;
          // The three common layouts get loops with fixed strides, which the compiler can
          // vectorise. Adding [2, 1] to [2, 3], for example, has steps 1 and 0 along its rows of
          // three. Anything else takes the general loop at the end.
          if (steps[0] == 1 && steps[1] == 1) {
            for (std::int64_t i = 0; i < n; ++i) z[i] = f(x[i], y[i]);
          } else if (steps[0] == 1 && steps[1] == 0) {
            T c = *y;
            for (std::int64_t i = 0; i < n; ++i) z[i] = f(x[i], c);
          } else if (steps[0] == 0 && steps[1] == 1) {
            T c = *x;
            for (std::int64_t i = 0; i < n; ++i) z[i] = f(c, y[i]);
          } else {
            for (std::int64_t i = 0; i < n; ++i) z[i] = f(x[i * steps[0]], y[i * steps[1]]);
          }
        });
      };
      switch (kind_) {
        case Binary::add:
          apply([](T x, T y) -> T { return wrap<T>(x, y, std::plus<>{}); });
          break;
        case Binary::sub:
          apply([](T x, T y) -> T { return wrap<T>(x, y, std::minus<>{}); });
          break;
        case Binary::mul:
          apply([](T x, T y) -> T { return wrap<T>(x, y, std::multiplies<>{}); });
          break;
        case Binary::div:
          if constexpr (std::is_integral_v<T>) {
            // Integer division truncates; a zero divisor is an error, not a trap.
            apply([&](T x, T y) -> T {
              if (y == 0) {
                ok = false;
                return 0;
              }
              // The lowest value divided by -1 does not fit its type and would be undefined, so
              // division by -1 is a negation in unsigned arithmetic: int32 -2147483648 / -1 wraps
              // to itself.
              if constexpr (std::is_signed_v<T>)
                if (y == -1) return static_cast<T>(0 - static_cast<std::make_unsigned_t<T>>(x));
              return x / y;
            });
          } else {
            // Floating-point division needs no test for zero: it yields an infinity or NaN and the
            // run goes on.
            apply([](T x, T y) -> T { return x / y; });
          }
          break;
        default:
          break;
      }
    });
    if (!ok) return fail(op_error(name_, "integer division by zero"));
    return {};
  }

 private:
  // Only a view, so the text must outlive the operator; the factories below pass string literals.
  std::string_view name_;
  Binary kind_;
};

class WhereOp final : public Op {
 public:
  Result<void> run(std::span<const Tensor* const> in, std::span<Tensor> out) const override {
    if (in.size() != 3 || !in[0] || !in[1] || !in[2])
      return fail(op_error("Where", "needs three inputs"));
    const Tensor &c = *in[0], &x = *in[1], &y = *in[2];
    if (c.type() != DType::boolean) return fail(op_error("Where", "condition is not bool"));
    if (x.type() != y.type()) return fail(op_error("Where", "value types differ"));
    auto shape = broadcast_shape({&c.shape(), &x.shape(), &y.shape()});
    if (!shape) return fail(op_error("Where", "shapes do not broadcast"));
    // This c is the outcome of the check and hides the condition tensor until the end of the
    // statement.
    if (auto c = check_size("Where", *shape); !c) return fail(c.error());
    out[0] = Tensor::empty(x.type(), *shape);
    std::array<std::vector<std::int64_t>, 3> st{broadcast_strides(c.shape(), *shape),
                                                broadcast_strides(x.shape(), *shape),
                                                broadcast_strides(y.shape(), *shape)};
    visit_dtype(x.type(), [&]<class T>(T*) {
      // The condition is read as bytes, and a byte other than zero selects x. Its offsets and
      // steps are separate from those of the values, so a condition of one column can choose whole
      // rows.
      const auto* pc = c.data<std::uint8_t>();
      const T* px = x.data<T>();
      const T* py = y.data<T>();
      T* po = out[0].data<T>();
      for_each_row<3>(*shape, st, [&](std::int64_t o, auto offs, std::int64_t n, auto steps) {
        for (std::int64_t i = 0; i < n; ++i)
          po[o + i] =
              pc[offs[0] + i * steps[0]] ? px[offs[1] + i * steps[1]] : py[offs[2] + i * steps[2]];
      });
    });
    return {};
  }
};

enum class Unary { neg, log, sqrt, relu, sigmoid, identity };

class UnaryOp final : public Op {
 public:
  UnaryOp(std::string_view name, Unary kind) : name_(name), kind_(kind) {}
  Result<void> run(std::span<const Tensor* const> in, std::span<Tensor> out) const override {
    if (in.empty() || !in[0]) return fail(op_error(name_, "needs an input"));
    const Tensor& x = *in[0];
    // Identity returns before the type check, so it accepts types that the computing operators
    // refuse.
    if (kind_ == Unary::identity) {
      out[0] = x;
      return {};
    }
    if (x.type() != DType::f32 && !(kind_ == Unary::neg && x.type() == DType::i64))
      return fail(op_error(name_, fmt::format("input of type {}", dtype_name(x.type()))));
    out[0] = Tensor::empty(x.type(), x.shape());
    std::int64_t n = x.size();
    if (x.type() == DType::i64) {
      const auto* p = x.data<std::int64_t>();
      auto* q = out[0].data<std::int64_t>();
      for (std::int64_t i = 0; i < n; ++i)
        q[i] = static_cast<std::int64_t>(0 - static_cast<std::uint64_t>(p[i]));
      return {};
    }
    const float* p = x.data<float>();
    float* q = out[0].data<float>();
    switch (kind_) {
      case Unary::neg:
        for (std::int64_t i = 0; i < n; ++i) q[i] = -p[i];
        break;
      case Unary::log:
        for (std::int64_t i = 0; i < n; ++i) q[i] = std::log(p[i]);
        break;
      case Unary::sqrt:
        for (std::int64_t i = 0; i < n; ++i) q[i] = std::sqrt(p[i]);
        break;
      case Unary::relu:
        kernels::relu(p, q, n);
        break;
      case Unary::sigmoid:
        kernels::sigmoid(p, q, n);
        break;
      default:
        break;
    }
    return {};
  }

 private:
  std::string_view name_;
  Unary kind_;
};

// Float to integer conversion without undefined behaviour: truncation toward zero,
// saturating at the type's limits, NaN to 0.
template <class To, class From>
To convert(From v) {
  if constexpr (std::is_floating_point_v<From> && std::is_integral_v<To>) {
    // NaN fails both comparisons below and would reach the final cast, which is undefined for it.
    if (std::isnan(v)) return 0;
    if (v <= static_cast<From>(std::numeric_limits<To>::min()))
      return std::numeric_limits<To>::min();
    // The comparison must include equality because the limit may round up in From. As a float,
    // int32's 2147483647 becomes 2147483648, which does not fit; the next float below is
    // 2147483520, which does.
    if (v >= static_cast<From>(std::numeric_limits<To>::max()))
      return std::numeric_limits<To>::max();
    return static_cast<To>(v);
  } else {
    // Integer to integer keeps the low bits instead of saturating: 300 becomes 44 as uint8.
    return static_cast<To>(v);
  }
}

class CastOp final : public Op {
 public:
  explicit CastOp(DType to) : to_(to) {}
  Result<void> run(std::span<const Tensor* const> in, std::span<Tensor> out) const override {
    if (in.empty() || !in[0]) return fail(op_error("Cast", "needs an input"));
    const Tensor& x = *in[0];
    if (x.type() == to_) {
      out[0] = x;
      return {};
    }
    out[0] = Tensor::empty(to_, x.shape());
    // The result covers the input's type only; the target type was checked by make_cast.
    bool ok = visit_dtype(x.type(), [&]<class F>(F*) {
      visit_dtype(to_, [&]<class T>(T*) {
        const F* p = x.data<F>();
        T* q = out[0].data<T>();
        // Booleans need a comparison, as converting would lose values: 0.5 would truncate to 0,
        // while here it gives 1. NaN also gives 1, since it differs from zero.
        if (to_ == DType::boolean) {
          for (std::int64_t i = 0; i < x.size(); ++i) q[i] = p[i] != F(0);
        } else {
          for (std::int64_t i = 0; i < x.size(); ++i) q[i] = convert<T>(p[i]);
        }
      });
    });
    if (!ok) return fail(op_error("Cast", "unsupported input type"));
    return {};
  }

 private:
  DType to_;
};

template <Binary K>
Result<std::unique_ptr<Op>> make_binary(const Node& n, const OpContext&) {
  // The node's own string is not passed on, because BinaryOp keeps a view of the name. Each branch
  // yields a literal, which lives as long as the program.
  return std::make_unique<BinaryOp>(n.op_type == "Add"   ? "Add"
                                    : n.op_type == "Sub" ? "Sub"
                                    : n.op_type == "Mul" ? "Mul"
                                    : n.op_type == "Div" ? "Div"
                                                         : "Equal",
                                    K);
}

template <Unary K>
Result<std::unique_ptr<Op>> make_unary(const Node& n, const OpContext&) {
  // Indexed by the enumerator's value, so the order must follow that of Unary.
  static constexpr std::string_view names[] = {"Neg", "Log", "Sqrt", "Relu", "Sigmoid", "Identity"};
  (void)n;
  return std::make_unique<UnaryOp>(names[static_cast<int>(K)], K);
}

Result<std::unique_ptr<Op>> make_where(const Node&, const OpContext&) {
  return std::make_unique<WhereOp>();
}

Result<std::unique_ptr<Op>> make_cast(const Node& n, const OpContext&) {
  auto to = static_cast<DType>(attr_int(n, "to", 0));
  if (dtype_size(to) == 0)
    return fail(
        op_error("Cast", fmt::format("target type {} is not supported", static_cast<int>(to))));
  return std::make_unique<CastOp>(to);
}

// Each instantiation of a factory template is an ordinary function, so it fits the table's
// function pointer while its operation is fixed at compile time. A new operator needs an entry
// here to be offered to the plan.
constexpr OpEntry kOps[] = {
    {"Add", make_binary<Binary::add>},
    {"Sub", make_binary<Binary::sub>},
    {"Mul", make_binary<Binary::mul>},
    {"Div", make_binary<Binary::div>},
    {"Equal", make_binary<Binary::equal>},
    {"Where", make_where},
    {"Neg", make_unary<Unary::neg>},
    {"Log", make_unary<Unary::log>},
    {"Sqrt", make_unary<Unary::sqrt>},
    {"Relu", make_unary<Unary::relu>},
    {"Sigmoid", make_unary<Unary::sigmoid>},
    {"Identity", make_unary<Unary::identity>},
    {"Cast", make_cast},
};

}  // namespace

std::span<const OpEntry> elementwise_ops() {
  return kOps;
}

}  // namespace zib::nn
