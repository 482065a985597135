// The engine's tensors: an element type, a shape and a shared, 64-byte aligned buffer.
// Copies share the buffer; a reshaped view shares it too. Row-major, contiguous.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zib::nn {

// ONNX's element type numbers.
enum class DType : std::int32_t {
  undefined = 0,
  f32 = 1,
  u8 = 2,
  i8 = 3,
  i32 = 6,
  i64 = 7,
  boolean = 9,
  f64 = 11,
};

using Shape = std::vector<std::int64_t>;

std::size_t dtype_size(DType t);  // 0 for types the engine does not hold
const char* dtype_name(DType t);
// "[1, 520, 129]"
std::string shape_text(const Shape& s);
// The element count, or -1 when a dimension is negative or the product overflows.
std::int64_t element_count(const Shape& s);

class Tensor {
 public:
  Tensor() = default;
  // Uninitialised storage of the right size; the caller checks the count first.
  static Tensor empty(DType type, Shape shape);
  static Tensor zeros(DType type, Shape shape);
  static Tensor scalar_f32(float v);
  // A float32 tensor holding a copy of `count` = element_count(shape) values.
  static Tensor from_f32(const float* values, Shape shape);
  static Tensor vector_i64(const std::vector<std::int64_t>& v);

  bool valid() const { return type_ != DType::undefined; }
  DType type() const { return type_; }
  const Shape& shape() const { return shape_; }
  std::int64_t rank() const { return static_cast<std::int64_t>(shape_.size()); }
  std::int64_t size() const { return count_; }
  std::size_t bytes() const { return static_cast<std::size_t>(count_) * dtype_size(type_); }

  template <class T>
  T* data() {
    return reinterpret_cast<T*>(buf_.get());
  }
  template <class T>
  const T* data() const {
    return reinterpret_cast<const T*>(buf_.get());
  }
  void* raw() { return buf_.get(); }
  const void* raw() const { return buf_.get(); }

  // The same buffer under another shape of the same element count.
  Tensor reshaped(Shape shape) const;
  // The values as 64-bit integers (i64, i32, u8, i8 or bool tensors).
  std::vector<std::int64_t> to_i64() const;

 private:
  DType type_ = DType::undefined;
  Shape shape_;
  std::int64_t count_ = 0;
  std::shared_ptr<std::byte[]> buf_;
};

// Calls f(T* tag) with the C++ element type of `t`; returns false for types without one.
template <class F>
bool visit_dtype(DType t, F&& f) {
  switch (t) {
    case DType::f32:
      f(static_cast<float*>(nullptr));
      return true;
    case DType::f64:
      f(static_cast<double*>(nullptr));
      return true;
    case DType::i64:
      f(static_cast<std::int64_t*>(nullptr));
      return true;
    case DType::i32:
      f(static_cast<std::int32_t*>(nullptr));
      return true;
    case DType::u8:
    case DType::boolean:
      f(static_cast<std::uint8_t*>(nullptr));
      return true;
    case DType::i8:
      f(static_cast<std::int8_t*>(nullptr));
      return true;
    default:
      return false;
  }
}

}  // namespace zib::nn
