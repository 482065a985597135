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
// Dimensions of length one are dropped and neighbours that every operand walks as
// one are merged first, so that rows are as long as the layouts allow (a trailing
// pair of real and imaginary parts gives rows of two values otherwise).
template <std::size_t N, class Row>
void for_each_row(const Shape& out_shape,
                  const std::array<std::vector<std::int64_t>, N>& out_strides, Row&& row) {
  std::int64_t total = element_count(out_shape);
  if (total <= 0) return;
  Shape out;
  std::array<std::vector<std::int64_t>, N> strides;
  for (std::size_t d = 0; d < out_shape.size(); ++d) {
    if (out_shape[d] == 1) continue;
    bool joins = !out.empty();
    for (std::size_t k = 0; k < N && joins; ++k)
      joins = strides[k].back() == out_strides[k][d] * out_shape[d];
    if (joins) {
      out.back() *= out_shape[d];
      for (std::size_t k = 0; k < N; ++k) strides[k].back() = out_strides[k][d];
      continue;
    }
    out.push_back(out_shape[d]);
    for (std::size_t k = 0; k < N; ++k) strides[k].push_back(out_strides[k][d]);
  }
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
