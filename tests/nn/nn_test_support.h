// Helpers for the engine's tests: fixture files and tensor comparison.
#pragma once

#include <string>
#include <vector>

#include "nn/tensor.h"

namespace zib::nn::test {

std::string fixture_bytes(const std::string& relative);  // under tests/fixtures/nn/
Tensor read_f32(const std::string& relative, const Shape& shape);
// The largest absolute difference, or infinity when the shapes differ.
double max_abs_diff(const Tensor& a, const Tensor& b);
Tensor random_f32(const Shape& shape, unsigned seed);

}  // namespace zib::nn::test
