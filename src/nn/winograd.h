// Winograd's form of a 3 x 3 convolution (stride 1, one column of padding either
// side) along the width, on channel-blocked data of eight channels a block (oneDNN's
// nChw8c). Each tile of `outputs` output columns is computed from outputs + 2
// transformed input columns; each transformed column is convolved with its own 3 x 1
// filter (one group of a grouped convolution along the rows, see column_conv.h), and
// the groups' results are summed back into the tile's columns. Per output column and
// tap row that is (outputs + 2) / outputs multiply-adds where the plain form takes
// three.
// - F(2, 3): four groups for two columns (a third fewer multiply-adds), transformed
//   by sums and differences only.
// - F(6, 3): eight groups for six columns (4/9 of the plain form's multiply-adds, a
//   third fewer than F(2, 3)), with inputs and results scaled by up to 32
//   (interpolation points 0, +-1, +-2, +-1/2 and infinity), which costs a few more
//   rounding errors: on the spectrum model's structure 7e-6 from onnxruntime where
//   F(2, 3) is at 4e-6.
// Columns past the input count as zeros and results past its width are dropped, so
// any width fits whole tiles.
#pragma once

#include <cstdint>
#include <vector>

#include "nn/vector_path.h"

namespace zib::nn {

constexpr int kWinogradPairs = 2, kWinogradSixes = 6;  // the forms' output columns a tile

// Tiles a row of `width` columns takes.
std::int64_t winograd_tiles(std::int64_t width, int outputs);

// The filters [M, C, 3, 3] as the groups' 3 x 1 filters [outputs + 2, M, C, 3].
std::vector<float> winograd_filters(int outputs, const float* filters, std::int64_t M,
                                    std::int64_t C);

// Blocked data [images, blocks, rows, width, 8], and the tiles [first_tile, first_tile
// + tiles) of its rows that one call transforms.
struct WinogradPlanes {
  std::int64_t images = 1, blocks = 1, rows = 1, width = 1;
  std::int64_t first_tile = 0, tiles = 1;
  // Results only: y keeps the larger of each pair of rows (a 2 x 1 max pool of stride
  // 2 after the ReLU, an odd last row dropped), so y has rows / 2 rows.
  bool pooled_rows = false;
};

// x [images, blocks, rows, width, 8] into v [images, (outputs + 2) * blocks, rows,
// tiles, 8], group by group.
void winograd_input(int outputs, const float* x, float* v, const WinogradPlanes& in,
                    VectorPath path);

// m [images, (outputs + 2) * blocks, rows, tiles, 8] into the tiles' columns of
// y [images, blocks, rows, width, 8], plus bias[blocks * 8] (null: none) and then a
// ReLU when `relu` (then the pool of `pooled_rows`).
void winograd_output(int outputs, const float* m, float* y, const WinogradPlanes& out,
                     const float* bias, bool relu, VectorPath path);

}  // namespace zib::nn
