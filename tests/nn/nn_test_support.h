// Helpers for the engine's tests: fixture files, tensor comparison, node attributes.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "nn/direct_conv.h"
#include "nn/onnx.h"
#include "nn/tensor.h"

namespace zib::nn::test {

std::string fixture_bytes(const std::string& relative);  // under tests/fixtures/nn/
Tensor read_f32(const std::string& relative, const Shape& shape);
// The largest absolute difference, or infinity when the shapes differ.
double max_abs_diff(const Tensor& a, const Tensor& b);
Tensor random_f32(const Shape& shape, unsigned seed);

// A form of the convolution of shape s (x [C, H, W], w [M, C, kh, kw], bias [M],
// y [M, out_h, out_w]) on random data from `seed` against the direct plain loops:
// the largest difference relative to the largest output (at least 1). Fails the
// test where the form writes past the output.
using ConvForm =
    std::function<void(const float* x, const float* w, const float* bias, bool relu, float* y)>;
double conv_form_difference(const DirectConvShape& s, unsigned seed, bool relu,
                            const ConvForm& form);

// Node attributes as a model file would give them.
Attribute ints_attr(std::string name, std::vector<std::int64_t> v);
Attribute int_attr(std::string name, std::int64_t v);
Attribute text_attr(std::string name, std::string v);

// Row-major element strides of a shape.
std::vector<std::int64_t> row_major_strides(const Shape& shape);
// Steps a row-major index to the next element of `shape` (back to all zeros after the last).
void advance_index(std::vector<std::int64_t>& idx, const Shape& shape);

}  // namespace zib::nn::test
