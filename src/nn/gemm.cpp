#include "nn/gemm.h"

#include <omp.h>
#include <oneapi/dnnl/dnnl.h>

namespace zib::nn {

void dnnl_on_this_thread() {
  // oneDNN parallelises with OpenMP using the calling thread's team size; keep each
  // run on its own thread.
  thread_local bool single = [] {
    omp_set_num_threads(1);
    return true;
  }();
  // No registration of generated code with profilers: it costs time on every call.
  static bool quiet = [] {
    dnnl_set_jit_profiling_flags(0);
    return true;
  }();
  (void)quiet;
  (void)single;
}

void sgemm(std::int64_t m, std::int64_t n, std::int64_t k, const float* a, std::int64_t lda,
           const float* b, std::int64_t ldb, float* c, std::int64_t ldc, GemmFlags flags) {
  const auto [trans_a, trans_b, accumulate] = flags;
  if (m <= 0 || n <= 0) return;
  dnnl_on_this_thread();
  if (k <= 0) {
    if (!accumulate)
      for (std::int64_t i = 0; i < m; ++i)
        for (std::int64_t j = 0; j < n; ++j) c[i * ldc + j] = 0;
    return;
  }
  dnnl_sgemm(trans_a ? 'T' : 'N', trans_b ? 'T' : 'N', m, n, k, 1.0f, a, lda, b, ldb,
             accumulate ? 1.0f : 0.0f, c, ldc);
}

}  // namespace zib::nn
