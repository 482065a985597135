// The polynomial behind the engine's exp: e^r for r in [-ln 2 / 2, ln 2 / 2],
// relative error below 2e-7. One definition for the scalar kernels and the
// vector paths (T is float or a GCC vector of floats), so both round alike.
#pragma once

namespace zib::nn {

template <class T>
[[gnu::always_inline]] inline T exp_of_reduced(T r) {
  T p = 1.9875691500e-4f * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  return p * r * r + r + 1.0f;
}

}  // namespace zib::nn
