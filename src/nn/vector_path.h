// Which vector instructions the engine's own kernels use: the widest the processor
// offers (AVX-512, AVX2 with FMA, or plain x86-64), unless a benchmark or a test caps
// it lower. The choice is read on every kernel call, so a cap set before the first
// run holds for the whole process; oneDNN is capped with it while it has not yet
// generated any code.
#pragma once

#include <string_view>

// The AVX-512 kernels' target; a caller runs them only where vector_path() says so.
#define ZIB_AVX512 __attribute__((target("avx512f,avx512vl,avx512dq,avx512bw,fma")))

namespace zib::nn {

enum class VectorPath { plain, avx2, avx512 };

// The widest path the processor runs.
VectorPath best_vector_path();
// The path the kernels take: the best one, or the cap when that is lower.
VectorPath vector_path();
// Caps the path at `most` for the rest of the process (never above the best one).
void cap_vector_path(VectorPath most);
// "avx512", "avx2" or "plain"; parse_vector_path reads the same names back.
std::string_view vector_path_name(VectorPath path);
bool parse_vector_path(std::string_view name, VectorPath& path);

}  // namespace zib::nn
