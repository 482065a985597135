// Vectorised inner loops of the operators, compiled for AVX2 + FMA where the
// processor has them (chosen at load time) and for plain x86-64 otherwise.
#pragma once

#include <cstdint>

#include "nn/vector_path.h"

namespace zib::nn::kernels {

// y[i] = 1 / (1 + exp(-x[i])), in place allowed.
void sigmoid(const float* x, float* y, std::int64_t n);
// y[i] = max(x[i], 0), in place allowed.
void relu(const float* x, float* y, std::int64_t n);
// y[i] += b (one value added to a row).
void add_scalar(float* y, float b, std::int64_t n);
// acc[i] = max(acc[i], x[i]), a NaN in x winning.
void max_into(float* acc, const float* x, std::int64_t n);
// acc[j] += a * row[j]
void axpy(float a, const float* row, float* acc, std::int64_t n);
// The sum of a[i] * b[i * stride].
float dot(const float* a, const float* b, std::int64_t n);
}  // namespace zib::nn::kernels

namespace zib::nn::kernels {
// out[0..cols) = v[0..rows) * m (rows x cols, row-major), on the current vector path
// or on `path` (vector_path.h): the wide paths keep blocks of sums in registers
// over all rows, each sum taking the rows in order as the plain loop does.
void vec_mat(const float* v, const float* m, std::int64_t rows, std::int64_t cols, float* out);
void vec_mat(const float* v, const float* m, std::int64_t rows, std::int64_t cols, float* out,
             VectorPath path);
}  // namespace zib::nn::kernels
