#include "nn/recurrent.h"

#include <algorithm>
#include <cmath>

#include "nn/exp_polynomial.h"
#include "nn/kernels.h"
#include "nn/vector_path.h"

namespace zib::nn {

namespace {

// The wide paths are written once on GCC's vector types and instantiated for 16 and 8
// lanes inside functions built for AVX-512 and for AVX2 + FMA. Their helpers are
// always inlined, so they take the instruction set of the function they land in.
#define ZIB_WIDE [[gnu::always_inline]] inline

typedef float F32x16 __attribute__((vector_size(64)));
typedef float F32x8 __attribute__((vector_size(32)));

// How many vectors of the hidden units one pass over the weights takes: three gates
// times this many sums per direction, twice that when two directions step together
// (18 of AVX-512's 32 registers, 12 of AVX2's 16).
constexpr std::int64_t chunk_vectors(VectorPath path) {
  return path == VectorPath::avx512 ? 3 : 2;
}
constexpr std::int64_t lanes(VectorPath path) {
  return path == VectorPath::avx512 ? 16 : 8;
}
// The chunk that starts at vector c0 of nv: whole chunks first, then single vectors.
constexpr std::int64_t chunk_width(std::int64_t c0, std::int64_t nv, std::int64_t cv) {
  return nv - c0 >= cv ? cv : 1;
}

template <class V>
ZIB_WIDE V splat(float a) {
  return V{} + a;
}
template <class V>
ZIB_WIDE V load(const float* p) {
  V v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
template <class V>
ZIB_WIDE void store(float* p, V v) {
  __builtin_memcpy(p, &v, sizeof v);
}

// exp(x) for x in [-87, 88] (clamped outside) with a relative error below 2e-7, NaN
// given back unchanged: the polynomial of the engine's scalar kernels.
template <class V>
ZIB_WIDE V exp_wide(V x) {
  using I = decltype(x < x);
  V c = x > splat<V>(-87.0f) ? x : splat<V>(-87.0f);
  c = c < splat<V>(88.0f) ? c : splat<V>(88.0f);
  // Adding and taking away 1.5 * 2^23 rounds to the nearest integer.
  const V n = (c * 1.44269504088896341f + 12582912.0f) - 12582912.0f;
  const V r = c - n * 0.693359375f - n * -2.12194440e-4f;
  const V p = exp_of_reduced(r);
  const I bits = (__builtin_convertvector(n, I) + 127) << 23;
  return x == x ? p * (V)bits : x;
}
template <class V>
ZIB_WIDE V sigmoid_wide(V x) {
  return 1.0f / (1.0f + exp_wide(-x));
}
template <class V>
ZIB_WIDE V tanh_wide(V x) {
  return 2.0f / (1.0f + exp_wide(x * -2.0f)) - 1.0f;
}

// Hidden units [c0 * W, (c0 + CV) * W) of D directions: the sums start from the input
// projections and biases, take the recurrent rows in order, and go straight into the
// gates.
template <class V, int CV, int D>
ZIB_WIDE void gru_chunk(const GruStep* steps, std::int64_t H, std::int64_t c0, bool from_the_end) {
  constexpr int W = sizeof(V) / sizeof(float);
  const std::int64_t j0 = c0 * W;
  V acc[D][3][CV];
  const float* w[D];
  const float* h_prev[D];
#pragma GCC unroll 2
  for (int d = 0; d < D; ++d) {
    const GruStep& s = steps[d];
    w[d] = s.weights->packed.data() + c0 * 3 * W * H;
    h_prev[d] = s.h_prev;
#pragma GCC unroll 4
    for (int v = 0; v < CV; ++v) {
      const std::int64_t j = j0 + v * W;
      acc[d][0][v] = load<V>(s.xw + j) + load<V>(s.bias + j);
      acc[d][1][v] = load<V>(s.xw + H + j) + load<V>(s.bias + H + j);
      acc[d][2][v] = load<V>(s.rb_n + j);
    }
  }
  for (std::int64_t i = 0; i < H; ++i) {
    const std::int64_t k = from_the_end ? H - 1 - i : i;
#pragma GCC unroll 2
    for (int d = 0; d < D; ++d) {
      // A scalar times a vector: one broadcast from memory.
      const float a = h_prev[d][k];
      const float* row = w[d] + k * 3 * CV * W;
#pragma GCC unroll 3
      for (int g = 0; g < 3; ++g)
#pragma GCC unroll 4
        for (int v = 0; v < CV; ++v) acc[d][g][v] += a * load<V>(row + (g * CV + v) * W);
    }
  }
#pragma GCC unroll 2
  for (int d = 0; d < D; ++d) {
    const GruStep& s = steps[d];
#pragma GCC unroll 4
    for (int v = 0; v < CV; ++v) {
      const std::int64_t j = j0 + v * W;
      const V z = sigmoid_wide(acc[d][0][v]);
      const V r = sigmoid_wide(acc[d][1][v]);
      const V n =
          tanh_wide(load<V>(s.xw + 2 * H + j) + load<V>(s.bias + 2 * H + j) + r * acc[d][2][v]);
      const V hp = load<V>(s.h_prev + j);
      store(s.h_out + j, n + z * (hp - n));
    }
  }
}

template <class V, int CV, int D>
ZIB_WIDE void gru_step_wide(const GruStep* steps, std::int64_t H, bool from_the_end) {
  constexpr int W = sizeof(V) / sizeof(float);
  const std::int64_t nv = H / W, whole = nv / CV * CV;
  if (!from_the_end) {
    for (std::int64_t c0 = 0; c0 < whole; c0 += CV) gru_chunk<V, CV, D>(steps, H, c0, false);
    for (std::int64_t c0 = whole; c0 < nv; ++c0) gru_chunk<V, 1, D>(steps, H, c0, false);
  } else {
    for (std::int64_t c0 = nv; c0-- > whole;) gru_chunk<V, 1, D>(steps, H, c0, true);
    for (std::int64_t c0 = whole; (c0 -= CV) >= 0;) gru_chunk<V, CV, D>(steps, H, c0, true);
  }
}

ZIB_AVX512 void gru_step_avx512(const GruStep* steps, std::size_t count, std::int64_t H,
                                bool from_the_end) {
  constexpr int CV = chunk_vectors(VectorPath::avx512);
  if (count == 2)
    gru_step_wide<F32x16, CV, 2>(steps, H, from_the_end);
  else
    gru_step_wide<F32x16, CV, 1>(steps, H, from_the_end);
}

__attribute__((target("avx2,fma"))) void gru_step_avx2(const GruStep* steps, std::size_t count,
                                                       std::int64_t H, bool from_the_end) {
  constexpr int CV = chunk_vectors(VectorPath::avx2);
  if (count == 2)
    gru_step_wide<F32x8, CV, 2>(steps, H, from_the_end);
  else
    gru_step_wide<F32x8, CV, 1>(steps, H, from_the_end);
}

// The reference the wide paths are checked against: the product of vec_mat's plain
// loop, then the gates one unit at a time with the library's exp and tanh.
void gru_step_plain(const GruStep& s) {
  const std::int64_t H = s.weights->hidden;
  float* hr = s.weights->sums.data();
  kernels::vec_mat(s.h_prev, s.weights->packed.data(), H, 3 * H, hr, VectorPath::plain);
  for (std::int64_t j = 0; j < H; ++j) {
    const float z = 1.0f / (1.0f + std::exp(-(s.xw[j] + s.bias[j] + hr[j])));
    const float r = 1.0f / (1.0f + std::exp(-(s.xw[H + j] + s.bias[H + j] + hr[H + j])));
    const float n =
        std::tanh(s.xw[2 * H + j] + s.bias[2 * H + j] + r * (hr[2 * H + j] + s.rb_n[j]));
    s.h_out[j] = (1.0f - z) * n + z * s.h_prev[j];
  }
}

}  // namespace

GruRecurrence pack_gru_recurrence(const float* r, std::int64_t H, VectorPath path) {
  path = std::min(path, best_vector_path());
  if (path == VectorPath::avx512 && H % lanes(VectorPath::avx512) != 0) path = VectorPath::avx2;
  if (path == VectorPath::avx2 && H % lanes(VectorPath::avx2) != 0) path = VectorPath::plain;
  GruRecurrence g;
  g.hidden = H;
  g.path = path;
  g.packed.resize(static_cast<std::size_t>(3 * H * H));
  if (path == VectorPath::plain) {
    // R transposed, so that the product runs along rows.
    for (std::int64_t row = 0; row < 3 * H; ++row)
      for (std::int64_t k = 0; k < H; ++k) g.packed[k * 3 * H + row] = r[row * H + k];
    g.sums.resize(static_cast<std::size_t>(3 * H));
    return g;
  }
  // Each chunk of cv vectors of hidden units holds, per recurrent row k, the z, r and
  // n weights of its units one vector after another: one pass reads it front to back.
  const std::int64_t W = lanes(path), cv_full = chunk_vectors(path), nv = H / W;
  for (std::int64_t c0 = 0; c0 < nv;) {
    const std::int64_t cv = chunk_width(c0, nv, cv_full);
    float* chunk = g.packed.data() + c0 * 3 * W * H;
    for (std::int64_t k = 0; k < H; ++k)
      for (std::int64_t gate = 0; gate < 3; ++gate)
        for (std::int64_t v = 0; v < cv; ++v)
          for (std::int64_t lane = 0; lane < W; ++lane)
            chunk[((k * 3 + gate) * cv + v) * W + lane] =
                r[(gate * H + (c0 + v) * W + lane) * H + k];
    c0 += cv;
  }
  return g;
}

GruRecurrence pack_gru_recurrence(const float* r, std::int64_t hidden) {
  return pack_gru_recurrence(r, hidden, vector_path());
}

void gru_step_lbr(std::span<const GruStep> steps, bool from_the_end) {
  for (std::size_t i = 0; i < steps.size(); i += 2) {
    const std::size_t count = std::min<std::size_t>(2, steps.size() - i);
    const GruRecurrence& w = *steps[i].weights;
    switch (w.path) {
      case VectorPath::avx512:
        gru_step_avx512(steps.data() + i, count, w.hidden, from_the_end);
        break;
      case VectorPath::avx2:
        gru_step_avx2(steps.data() + i, count, w.hidden, from_the_end);
        break;
      case VectorPath::plain:
        for (std::size_t k = i; k < i + count; ++k) gru_step_plain(steps[k]);
        break;
    }
  }
}

}  // namespace zib::nn
