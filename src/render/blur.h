// The blurred rounded rectangle cairo lacks: coverage of a rounded rectangle,
// blurred with three box passes that approximate a Gaussian.
#pragma once

#include <cstdint>
#include <vector>

namespace zib {

// Blurs a width × height plane of coverage values in place with a Gaussian of
// standard deviation `sigma` pixels; values beyond the edges count as 0.
void gaussian_blur(std::vector<float>& plane, int width, int height, double sigma);

}  // namespace zib
