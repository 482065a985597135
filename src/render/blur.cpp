/*
 * Approximates a Gaussian by three box averages, each run along the rows and then the columns of
 * the plane in place. A running sum makes the cost independent of sigma.
 */
#include "render/blur.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace zib {

namespace {

// Box widths whose three passes have the variance of the Gaussian.
std::array<int, 3> box_sizes(double sigma) {
  const int n = 3;
  const double ideal = std::sqrt(12 * sigma * sigma / n + 1);
  int wl = static_cast<int>(std::floor(ideal));
  // Odd widths centre the box on its value. For sigma 2 the ideal is 4.12, giving widths 3 and 5;
  // m comes to 2, so the passes are 3, 3, 5.
  if (wl % 2 == 0) --wl;
  const int wu = wl + 2;
  const double m_ideal =
      (12 * sigma * sigma - n * wl * wl - 4.0 * n * wl - 3.0 * n) / (-4.0 * wl - 4);
  const int m = static_cast<int>(std::lround(m_ideal));
  std::array<int, 3> sizes{};
  for (int i = 0; i < n; ++i) sizes[i] = i < m ? wl : wu;
  return sizes;
}

// One box pass along a line of `count` values `stride` apart.
void box_line(float* line, int count, std::ptrdiff_t stride, int radius,
              std::vector<float>& scratch) {
  scratch.assign(line, line + 0);  // keep capacity
  scratch.resize(count);
  // The copy keeps the original values, which the sum must still drop after the line is
  // overwritten.
  for (int i = 0; i < count; ++i) scratch[i] = line[i * stride];
  const float scale = 1.0f / float(2 * radius + 1);
  double sum = 0;
  for (int i = 0; i <= std::min(radius, count - 1); ++i) sum += scratch[i];
  for (int i = 0; i < count; ++i) {
    // The divisor stays the full width at the ends, so values outside count as zero.
    line[i * stride] = float(sum) * scale;
    const int add = i + radius + 1, drop = i - radius;
    if (add < count) sum += scratch[add];
    if (drop >= 0) sum -= scratch[drop];
  }
}

}  // namespace

void gaussian_blur(std::vector<float>& plane, int width, int height, double sigma) {
  // Written this way, the test also turns away a NaN sigma.
  if (!(sigma > 0) || width <= 0 || height <= 0) return;
  std::vector<float> scratch;
  for (int size : box_sizes(sigma)) {
    const int radius = (size - 1) / 2;
    if (radius <= 0) continue;
    for (int y = 0; y < height; ++y)
      box_line(plane.data() + std::size_t(y) * width, width, 1, radius, scratch);
    for (int x = 0; x < width; ++x) box_line(plane.data() + x, height, width, radius, scratch);
  }
}

}  // namespace zib
