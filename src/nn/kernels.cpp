#include "nn/kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "nn/exp_polynomial.h"
#include "nn/vector_path.h"

// Each kernel is built twice; the loader picks the AVX2 + FMA (x86-64-v3) copy when the
// processor has it.
#define ZIB_KERNEL __attribute__((target_clones("arch=x86-64-v3", "default")))

namespace zib::nn::kernels {

namespace {

// exp(x) for x in [-87, 88] (clamped outside) with a relative error below 2e-7,
// written without branches so that the loops using it vectorise.
inline float exp_approx(float x) {
  // The comparisons send NaN to the clamp; it is given back unchanged at the end.
  float c = x > -87.0f ? (x < 88.0f ? x : 88.0f) : -87.0f;
  float n = std::floor(c * 1.44269504088896341f + 0.5f);
  float r = c - n * 0.693359375f - n * -2.12194440e-4f;
  const float p = exp_of_reduced(r);
  std::int32_t bits = (static_cast<std::int32_t>(n) + 127) << 23;
  float scale;
  std::memcpy(&scale, &bits, 4);
  return x == x ? p * scale : x;
}

inline float sigmoid_approx(float x) {
  return 1.0f / (1.0f + exp_approx(-x));
}

}  // namespace

ZIB_KERNEL void sigmoid(const float* x, float* y, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) y[i] = sigmoid_approx(x[i]);
}

ZIB_KERNEL void relu(const float* x, float* y, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) y[i] = x[i] > 0.0f ? x[i] : 0.0f;
}

ZIB_KERNEL void max_into(float* __restrict acc, const float* __restrict x, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) acc[i] = (x[i] > acc[i] || x[i] != x[i]) ? x[i] : acc[i];
}

ZIB_KERNEL void add_scalar(float* y, float b, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) y[i] += b;
}

ZIB_KERNEL void axpy(float a, const float* __restrict row, float* __restrict acc, std::int64_t n) {
  for (std::int64_t j = 0; j < n; ++j) acc[j] += a * row[j];
}

ZIB_KERNEL float dot(const float* a, const float* b, std::int64_t n) {
  // Eight partial sums so the loop vectorises without reassociation flags.
  float s[8] = {};
  std::int64_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (int k = 0; k < 8; ++k) s[k] += a[i + k] * b[i + k];
  float t = 0;
  for (; i < n; ++i) t += a[i] * b[i];
  return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7])) + t;
}

}  // namespace zib::nn::kernels

namespace zib::nn::kernels {

namespace {

void vec_mat_plain(const float* __restrict v, const float* __restrict m, std::int64_t rows,
                   std::int64_t cols, float* __restrict out) {
  for (std::int64_t j = 0; j < cols; ++j) out[j] = 0.0f;
  for (std::int64_t k = 0; k < rows; ++k) {
    float a = v[k];
    const float* row = m + k * cols;
    for (std::int64_t j = 0; j < cols; ++j) out[j] += a * row[j];
  }
}

// Columns j0 .. j0 + NB * 16 - 1 of the product, their sums in NB registers.
template <int NB>
ZIB_AVX512 void vec_mat_block512(const float* v, const float* m, std::int64_t rows,
                                 std::int64_t cols, std::int64_t j0, float* out) {
  __m512 acc[NB];
#pragma GCC unroll 12
  for (int b = 0; b < NB; ++b) acc[b] = _mm512_setzero_ps();
  for (std::int64_t k = 0; k < rows; ++k) {
    const __m512 a = _mm512_set1_ps(v[k]);
    const float* row = m + k * cols + j0;
#pragma GCC unroll 12
    for (int b = 0; b < NB; ++b) acc[b] = _mm512_fmadd_ps(a, _mm512_loadu_ps(row + 16 * b), acc[b]);
  }
#pragma GCC unroll 12
  for (int b = 0; b < NB; ++b) _mm512_storeu_ps(out + j0 + 16 * b, acc[b]);
}

template <int NB>
__attribute__((target("avx2,fma"))) void vec_mat_block2(const float* v, const float* m,
                                                        std::int64_t rows, std::int64_t cols,
                                                        std::int64_t j0, float* out) {
  __m256 acc[NB];
#pragma GCC unroll 12
  for (int b = 0; b < NB; ++b) acc[b] = _mm256_setzero_ps();
  for (std::int64_t k = 0; k < rows; ++k) {
    const __m256 a = _mm256_set1_ps(v[k]);
    const float* row = m + k * cols + j0;
#pragma GCC unroll 12
    for (int b = 0; b < NB; ++b) acc[b] = _mm256_fmadd_ps(a, _mm256_loadu_ps(row + 8 * b), acc[b]);
  }
#pragma GCC unroll 12
  for (int b = 0; b < NB; ++b) _mm256_storeu_ps(out + j0 + 8 * b, acc[b]);
}

// The columns from j0 on, one at a time.
void vec_mat_columns(const float* v, const float* m, std::int64_t rows, std::int64_t cols,
                     std::int64_t j0, float* out) {
  for (std::int64_t j = j0; j < cols; ++j) {
    float s = 0.0f;
    for (std::int64_t k = 0; k < rows; ++k) s += v[k] * m[k * cols + j];
    out[j] = s;
  }
}

}  // namespace

void vec_mat(const float* v, const float* m, std::int64_t rows, std::int64_t cols, float* out,
             VectorPath path) {
  std::int64_t j = 0;
  switch (std::min(path, best_vector_path())) {
    case VectorPath::avx512:
      // Up to twelve vectors of 16 sums at a time (a GRU of 96 takes 288 columns
      // as 12 + 6 vectors).
      for (; j + 192 <= cols; j += 192) vec_mat_block512<12>(v, m, rows, cols, j, out);
      if (j + 96 <= cols) vec_mat_block512<6>(v, m, rows, cols, j, out), j += 96;
      if (j + 48 <= cols) vec_mat_block512<3>(v, m, rows, cols, j, out), j += 48;
      for (; j + 16 <= cols; j += 16) vec_mat_block512<1>(v, m, rows, cols, j, out);
      break;
    case VectorPath::avx2:
      for (; j + 96 <= cols; j += 96) vec_mat_block2<12>(v, m, rows, cols, j, out);
      for (; j + 8 <= cols; j += 8) vec_mat_block2<1>(v, m, rows, cols, j, out);
      break;
    case VectorPath::plain:
      return vec_mat_plain(v, m, rows, cols, out);
  }
  vec_mat_columns(v, m, rows, cols, j, out);
}

void vec_mat(const float* v, const float* m, std::int64_t rows, std::int64_t cols, float* out) {
  vec_mat(v, m, rows, cols, out, vector_path());
}

}  // namespace zib::nn::kernels
