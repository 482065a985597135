#include "nn/tensor.h"

#include <cstring>
#include <mutex>
#include <new>
#include <type_traits>
#include <unordered_map>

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

// Buffers of the engine's tensors are kept for reuse instead of going back to the
// system: runs allocate the same sizes again and again, and fresh pages from the
// system cost page faults that serialise concurrent runs.
class BufferPool {
 public:
  static BufferPool& instance() {
    static auto* pool = new BufferPool();  // never destroyed: tensors may outlive statics
    return *pool;
  }

  std::byte* take(std::size_t size) {
    {
      std::lock_guard lock(mutex_);
      auto it = free_.find(size);
      if (it != free_.end()) {
        std::byte* p = it->second;
        free_.erase(it);
        kept_ -= size;
        return p;
      }
    }
    return static_cast<std::byte*>(::operator new[](size, std::align_val_t(64)));
  }

  void give(std::byte* p, std::size_t size) {
    {
      std::lock_guard lock(mutex_);
      if (kept_ + size <= kMaxKept) {
        free_.emplace(size, p);
        kept_ += size;
        return;
      }
    }
    ::operator delete[](p, std::align_val_t(64));
  }

 private:
  static constexpr std::size_t kMaxKept = std::size_t(256) << 20;
  std::mutex mutex_;
  std::unordered_multimap<std::size_t, std::byte*> free_;
  std::size_t kept_ = 0;
};

// Sizes are rounded so that buffers of nearly the same size are shared.
std::size_t rounded(std::size_t n) {
  std::size_t unit = n < (std::size_t(1) << 16) ? 64 : 4096;
  return (n + unit - 1) / unit * unit;
}

}  // namespace

Tensor Tensor::empty(DType type, Shape shape) {
  Tensor t;
  t.type_ = type;
  t.count_ = element_count(shape);
  t.shape_ = std::move(shape);
  // Kernels may read a few floats past the end in vector loops; keep a tail.
  std::size_t size = rounded(t.bytes() + 64);
  std::byte* p = BufferPool::instance().take(size);
  t.buf_ = std::shared_ptr<std::byte[]>(
      p, [size](std::byte* q) { BufferPool::instance().give(q, size); });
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

Tensor Tensor::from_f32(const float* values, Shape shape) {
  Tensor t = empty(DType::f32, std::move(shape));
  if (t.size() > 0) std::memcpy(t.raw(), values, t.bytes());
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
