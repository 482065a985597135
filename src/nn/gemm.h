// Single-precision matrix products for the heavy operators, on oneDNN's SGEMM.
// Every call runs on the calling thread only, so concurrent runs of one plan scale
// with the number of callers and never oversubscribe the machine.
#pragma once

#include <cstdint>

namespace zib::nn {

// Settles oneDNN for work on the calling thread alone; every entry into oneDNN calls it.
void dnnl_on_this_thread();

// C[m x n] = A[m x k] * B[k x n] (+ C when accumulate); row-major with leading
// dimensions lda, ldb, ldc; trans_b reads B as its transpose ([n x k], ldb per row).
void sgemm(bool trans_a, bool trans_b, std::int64_t m, std::int64_t n, std::int64_t k,
           const float* a, std::int64_t lda, const float* b, std::int64_t ldb, float* c,
           std::int64_t ldc, bool accumulate = false);

}  // namespace zib::nn
