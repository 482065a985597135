#include "nn/tensor.h"

#include <cstring>
#include <new>
#include <type_traits>

#include <fmt/format.h>

namespace zib::nn {

std::size_t dtype_size(DType t) {
  switch (t) {
    case DType::f32:
    case DType::i32:
      return 4;
    case DType::i64:
    case DType::f64:
      return 8;
    case DType::u8:
    case DType::i8:
    case DType::boolean:
      return 1;
    default:
      return 0;
  }
}

const char* dtype_name(DType t) {
  switch (t) {
    case DType::f32:
      return "float32";
    case DType::f64:
      return "float64";
    case DType::i32:
      return "int32";
    case DType::i64:
      return "int64";
    case DType::u8:
      return "uint8";
    case DType::i8:
      return "int8";
    case DType::boolean:
      return "bool";
    default:
      return "unsupported type";
  }
}

std::string shape_text(const Shape& s) {
  return fmt::format("[{}]", fmt::join(s, ", "));
}

std::int64_t element_count(const Shape& s) {
  std::int64_t n = 1;
  for (auto d : s) {
    if (d < 0) return -1;
    if (d != 0 && n > INT64_MAX / d) return -1;
    n *= d;
  }
  return n;
}

namespace {
struct AlignedDelete {
  void operator()(std::byte* p) const { ::operator delete[](p, std::align_val_t(64)); }
};
}  // namespace

Tensor Tensor::empty(DType type, Shape shape) {
  Tensor t;
  t.type_ = type;
  t.count_ = element_count(shape);
  t.shape_ = std::move(shape);
  std::size_t n = t.bytes();
  // Kernels may read a few floats past the end in vector loops; keep a tail.
  auto* p = static_cast<std::byte*>(::operator new[](n + 64, std::align_val_t(64)));
  t.buf_ = std::shared_ptr<std::byte[]>(p, AlignedDelete{});
  return t;
}

Tensor Tensor::zeros(DType type, Shape shape) {
  Tensor t = empty(type, std::move(shape));
  std::memset(t.raw(), 0, t.bytes());
  return t;
}

Tensor Tensor::scalar_f32(float v) {
  Tensor t = empty(DType::f32, {});
  *t.data<float>() = v;
  return t;
}

Tensor Tensor::vector_i64(const std::vector<std::int64_t>& v) {
  Tensor t = empty(DType::i64, {static_cast<std::int64_t>(v.size())});
  if (!v.empty()) std::memcpy(t.raw(), v.data(), v.size() * 8);
  return t;
}

Tensor Tensor::reshaped(Shape shape) const {
  Tensor t = *this;
  t.shape_ = std::move(shape);
  return t;
}

std::vector<std::int64_t> Tensor::to_i64() const {
  std::vector<std::int64_t> out(static_cast<std::size_t>(count_));
  visit_dtype(type_, [&]<class T>(T*) {
    if constexpr (std::is_integral_v<T>) {
      const T* p = data<T>();
      for (std::int64_t i = 0; i < count_; ++i) out[i] = static_cast<std::int64_t>(p[i]);
    }
  });
  return out;
}

}  // namespace zib::nn
