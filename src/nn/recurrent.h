// The time steps of a GRU with linear_before_reset: the recurrent product and the gate
// maths in one pass, the product's sums kept in registers and the gates computed on
// them before they are stored. The two directions of a bidirectional layer step
// together, which keeps twice as many independent sums in flight.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <vector>

#include "nn/vector_path.h"

namespace zib::nn {

// Storage that starts on a cache line: a wide load then never straddles two lines
// (with the heap's 16-byte alignment every AVX-512 load of the weights did).
template <class T>
struct CacheLineAllocator {
  using value_type = T;
  CacheLineAllocator() = default;
  template <class U>
  CacheLineAllocator(const CacheLineAllocator<U>&) {}
  T* allocate(std::size_t n) {
    return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(64)));
  }
  void deallocate(T* p, std::size_t) { ::operator delete(p, std::align_val_t(64)); }
  template <class U>
  bool operator==(const CacheLineAllocator<U>&) const {
    return true;
  }
};

// The recurrent weights of one direction laid out for gru_step_lbr on `path`: the
// current vector path when it divides the hidden size into whole vectors, a
// narrower one otherwise.
struct GruRecurrence {
  std::int64_t hidden = 0;
  VectorPath path = VectorPath::plain;
  std::vector<float, CacheLineAllocator<float>> packed;
  std::vector<float> sums;  // the plain path's products of one step
};
// r is one direction's [3 * hidden, hidden] recurrent weights (z, r and n rows).
GruRecurrence pack_gru_recurrence(const float* r, std::int64_t hidden, VectorPath path);
GruRecurrence pack_gru_recurrence(const float* r, std::int64_t hidden);

// One step of one direction for one batch row:
//   z = σ(xw_z + bias_z + h_prev R_z^T),  r = σ(xw_r + bias_r + h_prev R_r^T),
//   n = tanh(xw_n + bias_n + r * (h_prev R_n^T + rb_n)),  h_out = (1 - z) n + z h_prev
// where bias holds the input and recurrent biases summed for z and r and the input
// bias for n. h_out must not overlap h_prev.
struct GruStep {
  const float* h_prev;
  const float* xw;    // the input projections, without bias
  const float* bias;  // [3 * hidden]
  const float* rb_n;  // [hidden]
  GruRecurrence* weights;
  float* h_out;
};

// Runs one or two steps of the same hidden size and path (both directions of a layer).
// from_the_end has the wide paths read the weights back to front (each sum then takes
// the rows in reverse order): alternated from one step to the next, each step starts
// on the weights the previous one read last, still in the first-level cache.
void gru_step_lbr(std::span<const GruStep> steps, bool from_the_end = false);

}  // namespace zib::nn
