/*
 * Turns fixture files and seeded random numbers into tensors for the engine's tests, builds node
 * attributes, and measures how far apart two results lie. A failed load is not reported here: an
 * unreadable file gives an empty string and a wrong size an empty tensor, so callers must check
 * for them. The convolution check feeds the random tensors to two implementations and compares
 * them through the same difference function the tests call directly. The stride and index helpers
 * are for walking a tensor in row-major order.
 */
#include "nn_test_support.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "platform/files.h"

namespace zib::nn::test {

std::string fixture_bytes(const std::string& relative) {
  auto r = platform::read_file(std::string(ZIB_FIXTURES_DIR) + "/nn/" + relative);
  return r ? *r : std::string();
}

Tensor read_f32(const std::string& relative, const Shape& shape) {
  std::string bytes = fixture_bytes(relative);
  Tensor t = Tensor::empty(DType::f32, shape);
  // The byte count must match the shape exactly; this also catches a missing file and keeps the
  // copy below within both buffers.
  if (bytes.size() != t.bytes()) return Tensor();
  std::memcpy(t.raw(), bytes.data(), bytes.size());
  return t;
}

double max_abs_diff(const Tensor& a, const Tensor& b) {
  if (a.shape() != b.shape() || a.type() != DType::f32 || b.type() != DType::f32)
    return std::numeric_limits<double>::infinity();
  double m = 0;
  for (std::int64_t i = 0; i < a.size(); ++i) {
    float x = a.data<float>()[i], y = b.data<float>()[i];
    // A NaN on one side only counts as an infinite difference, while NaN on both sides counts as
    // equal.
    if (std::isnan(x) != std::isnan(y)) return std::numeric_limits<double>::infinity();
    if (!std::isnan(x)) m = std::max(m, std::fabs(double(x) - double(y)));
  }
  return m;
}

double conv_form_difference(const DirectConvShape& s, unsigned seed, bool relu,
                            const ConvForm& form) {
  // Seeds seed to seed + 2 are used up, so a caller wanting fresh data for its next shape steps by
  // 3.
  Tensor x = random_f32({s.C, s.H, s.W}, seed);
  Tensor w = random_f32({s.M, s.C, s.kh, s.kw}, seed + 1);
  Tensor b = random_f32({s.M}, seed + 2);
  const std::int64_t n = s.M * s.out_h() * s.out_w();
  Tensor want = Tensor::zeros(DType::f32, {n + 64});
  Tensor got = Tensor::zeros(DType::f32, {n + 64});
  // Both tails hold the same value, so comparing the full n + 64 elements later adds nothing
  // unless the form wrote past n.
  for (std::int64_t i = n; i < n + 64; ++i) want.data<float>()[i] = got.data<float>()[i] = 7.0f;
  auto direct = pack_direct_filters(w.data<float>(), s.M, s.C, s.kh, s.kw);
  direct_conv(x.data<float>(), s, direct.data(), b.data<float>(), relu, want.data<float>(),
              VectorPath::plain);
  form(x.data<float>(), w.data<float>(), b.data<float>(), relu, got.data<float>());
  double scale = 1.0;
  for (std::int64_t i = 0; i < n; ++i)
    scale = std::max(scale, double(std::abs(want.data<float>()[i])));
  for (std::int64_t i = n; i < n + 64; ++i) EXPECT_EQ(got.data<float>()[i], 7.0f);
  return max_abs_diff(want, got) / scale;
}

Tensor random_f32(const Shape& shape, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> d(0.0f, 1.0f);
  Tensor t = Tensor::empty(DType::f32, shape);
  for (std::int64_t i = 0; i < t.size(); ++i) t.data<float>()[i] = d(gen);
  return t;
}

Attribute ints_attr(std::string name, std::vector<std::int64_t> v) {
  Attribute a;
  a.name = std::move(name);
  a.type = Attribute::ints;
  a.ints_value = std::move(v);
  return a;
}

Attribute int_attr(std::string name, std::int64_t v) {
  Attribute a;
  a.name = std::move(name);
  a.type = Attribute::i;
  a.i_value = v;
  return a;
}

Attribute text_attr(std::string name, std::string v) {
  Attribute a;
  a.name = std::move(name);
  a.type = Attribute::s;
  a.s_value = std::move(v);
  return a;
}

std::vector<std::int64_t> row_major_strides(const Shape& shape) {
  std::vector<std::int64_t> stride(shape.size(), 1);
  // Shape [2, 3, 4] gives strides 12, 4, 1.
  for (std::size_t d = shape.size(); d-- > 1;) stride[d - 1] = stride[d] * shape[d];
  return stride;
}

void advance_index(std::vector<std::int64_t>& idx, const Shape& shape) {
  for (std::size_t d = idx.size(); d-- > 0;) {
    // Counts like an odometer: in shape [2, 3], index [0, 2] overflows its last axis, which resets
    // to 0 and carries to give [1, 0].
    if (++idx[d] < shape[d]) return;
    idx[d] = 0;
  }
}

}  // namespace zib::nn::test
