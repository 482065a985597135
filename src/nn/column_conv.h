// Grouped convolutions whose filters span rows only (kernel_rows x 1, stride 1, no
// padding along the width) on channel-blocked data, eight channels a block (oneDNN's
// nChw8c): x [batch, groups * in_channels / 8, in_rows, width, 8] into
// y [batch, groups * out_channels / 8, out_rows, width, 8]. The conv chain's Winograd
// stages are such convolutions (four groups of 3 x 1 filters), which oneDNN runs on its
// AVX2 kernel even where the processor has AVX-512.
#pragma once

#include <cstdint>
#include <vector>

#include "nn/vector_path.h"

namespace zib::nn {

struct ColumnConvShape {
  std::int64_t batch = 1, groups = 1;
  std::int64_t in_channels = 8, out_channels = 8;  // per group, multiples of 8
  std::int64_t in_rows = 1, width = 1, kernel_rows = 1;
  // Output row o reads input rows o - pad_top .. o - pad_top + kernel_rows - 1; rows
  // outside the input count as zeros.
  std::int64_t pad_top = 0, out_rows = 1;
};

// The filters [groups, out_channels, in_channels, kernel_rows] laid out for `path`
// (never above the processor's best).
struct ColumnFilters {
  ColumnConvShape shape;
  VectorPath path = VectorPath::plain;
  std::vector<float> packed;
};
ColumnFilters pack_column_filters(const float* filters, const ColumnConvShape& shape,
                                  VectorPath path);

// How many columns the kernel of `path` computes at once; data narrower than that takes
// them one by one, which is several times slower.
std::int64_t column_conv_tile_columns(VectorPath path);

// y = the convolution of x with the packed filters, without bias; y must not overlap x.
void column_conv(const float* x, const ColumnFilters& filters, float* y);
// The same on data of another width (the filters do not depend on it), such as a few
// columns at a time that stay in the cache between the steps around the convolution.
void column_conv(const float* x, const ColumnFilters& filters, std::int64_t width, float* y);

}  // namespace zib::nn
