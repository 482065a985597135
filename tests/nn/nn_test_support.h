// Helpers for the engine's tests: fixture files, tensor comparison, node attributes.
#pragma once

#include <string>
#include <vector>

#include "nn/onnx.h"
#include "nn/tensor.h"

namespace zib::nn::test {

std::string fixture_bytes(const std::string& relative);  // under tests/fixtures/nn/
Tensor read_f32(const std::string& relative, const Shape& shape);
// The largest absolute difference, or infinity when the shapes differ.
double max_abs_diff(const Tensor& a, const Tensor& b);
Tensor random_f32(const Shape& shape, unsigned seed);

// Node attributes as a model file would give them.
Attribute ints_attr(std::string name, std::vector<std::int64_t> v);
Attribute int_attr(std::string name, std::int64_t v);
Attribute text_attr(std::string name, std::string v);

// Row-major element strides of a shape.
std::vector<std::int64_t> row_major_strides(const Shape& shape);
// Steps a row-major index to the next element of `shape` (back to all zeros after the last).
void advance_index(std::vector<std::int64_t>& idx, const Shape& shape);

}  // namespace zib::nn::test
