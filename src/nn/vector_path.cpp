/*
 * Detects once which vector instructions the processor has and combines that with a process-wide
 * cap. vector_path() returns the smaller of the two, so it relies on the enum running from plain
 * up to avx512.
 */
#include "nn/vector_path.h"

#include <algorithm>
#include <atomic>

#include <oneapi/dnnl/dnnl.h>

namespace zib::nn {

namespace {

// Starts at the highest value, so until a cap is set the minimum in vector_path() is the
// processor's own best.
std::atomic<VectorPath>& cap() {
  static std::atomic<VectorPath> value{VectorPath::avx512};
  return value;
}

}  // namespace

VectorPath best_vector_path() {
  static const VectorPath best = [] {
    __builtin_cpu_init();
    // The four AVX-512 subsets are required together; a processor lacking one of them goes on to
    // the AVX2 test.
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
        __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512bw"))
      return VectorPath::avx512;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return VectorPath::avx2;
    return VectorPath::plain;
  }();
  return best;
}

VectorPath vector_path() {
  return std::min(best_vector_path(), cap().load(std::memory_order_relaxed));
}

void cap_vector_path(VectorPath most) {
  cap().store(most, std::memory_order_relaxed);
  // oneDNN takes a cap only before its first generated kernel; later calls fail
  // harmlessly and leave its own choice.
  switch (most) {
    case VectorPath::plain:
      dnnl_set_max_cpu_isa(dnnl_cpu_isa_sse41);
      break;
    case VectorPath::avx2:
      dnnl_set_max_cpu_isa(dnnl_cpu_isa_avx2);
      break;
    // The top value limits nothing, so oneDNN gets no call.
    case VectorPath::avx512:
      break;
  }
}

std::string_view vector_path_name(VectorPath path) {
  switch (path) {
    case VectorPath::avx512:
      return "avx512";
    case VectorPath::avx2:
      return "avx2";
    case VectorPath::plain:
      break;
  }
  return "plain";
}

bool parse_vector_path(std::string_view name, VectorPath& path) {
  for (VectorPath p : {VectorPath::plain, VectorPath::avx2, VectorPath::avx512})
    if (name == vector_path_name(p)) {
      path = p;
      return true;
    }
  return false;
}

}  // namespace zib::nn
