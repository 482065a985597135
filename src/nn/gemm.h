// Single-precision matrix products for the heavy operators, on oneDNN's SGEMM.
// Every call runs on the calling thread only, so concurrent runs of one plan scale
// with the number of callers and never oversubscribe the machine.
#pragma once

#include <cstdint>

namespace zib::nn {

// Settles oneDNN for work on the calling thread alone; every entry into oneDNN calls it.
void dnnl_on_this_thread();

struct GemmFlags {
  bool trans_a = false;     // A is stored as its transpose ([k x m], lda per row)
  bool trans_b = false;     // B is stored as its transpose ([n x k], ldb per row)
  bool accumulate = false;  // add to C instead of overwriting it
};

// C[m x n] = A[m x k] * B[k x n] (+ C when accumulating); row-major with leading
// dimensions lda, ldb, ldc.
void sgemm(std::int64_t m, std::int64_t n, std::int64_t k, const float* a, std::int64_t lda,
           const float* b, std::int64_t ldb, float* c, std::int64_t ldc, GemmFlags flags = {});

}  // namespace zib::nn
