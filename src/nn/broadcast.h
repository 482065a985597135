// Numpy-style broadcasting for the elementwise operators: the common shape of several
// inputs and a walk over the output in rows, with each input's offset and step.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "nn/tensor.h"

namespace zib::nn {

// The broadcast shape, or nothing when two dimensions differ and neither is 1.
std::optional<Shape> broadcast_shape(const std::vector<const Shape*>& shapes);

// Element strides of `in` laid against `out` (0 along broadcast dimensions).
std::vector<std::int64_t> broadcast_strides(const Shape& in, const Shape& out);

// Calls row(out_offset, offsets, count, steps) for every run of the last dimension.
template <std::size_t N, class Row>
void for_each_row(const Shape& out, const std::array<std::vector<std::int64_t>, N>& strides,
                  Row&& row) {
  std::int64_t total = element_count(out);
  if (total <= 0) return;
  std::size_t r = out.size();
  std::int64_t inner = r ? out[r - 1] : 1;
  std::array<std::int64_t, N> steps{};
  for (std::size_t k = 0; k < N; ++k) steps[k] = r ? strides[k][r - 1] : 0;
  std::vector<std::int64_t> idx(r ? r - 1 : 0, 0);
  std::array<std::int64_t, N> offs{};
  for (std::int64_t o = 0; o < total; o += inner) {
    row(o, offs, inner, steps);
    // Advance the multi-index over the outer dimensions.
    for (std::size_t d = idx.size(); d-- > 0;) {
      for (std::size_t k = 0; k < N; ++k) offs[k] += strides[k][d];
      if (++idx[d] < out[d]) break;
      for (std::size_t k = 0; k < N; ++k) offs[k] -= strides[k][d] * out[d];
      idx[d] = 0;
    }
  }
}

}  // namespace zib::nn
