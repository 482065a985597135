// Tooltip rectangles in device pixels.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/window.h"

namespace zib {
namespace {

std::tuple<int, int, int, int> device(platform::Tooltip t, double scale) {
  platform::PixelRect r = platform::tooltip_device_rect(t, scale);
  return {r.x, r.y, r.width, r.height};
}

TEST(TooltipRect, EdgesAreScaledAndCutToWholePixels) {
  // (10, 20)-(30, 40) on a 200 % display covers (20, 40)-(60, 80).
  EXPECT_EQ(device({10, 20, 30, 40, "t"}, 2), std::tuple(20, 40, 40, 40));
  // Each edge is truncated after scaling and before the size is taken: 15.6 and 31.35 become 15
  // and 31, a width of 16, where the scaled width 15.75 would give 15.
  EXPECT_EQ(device({10.4, 0.9, 20.9, 1.9, "t"}, 1.5), std::tuple(15, 1, 16, 1));
  const double nan = std::nan(""), huge = 1e300;
  // NaN becomes 0, and the huge right edge stops at the largest int.
  EXPECT_EQ(device({nan, 0, huge, 10, "t"}, 1),
            std::tuple(0, 0, std::numeric_limits<int>::max(), 10));
  EXPECT_EQ(device({30, 0, 10, 5, "t"}, 1), std::tuple(30, 0, 0, 5)) << "no negative size";
}

}  // namespace
}  // namespace zib
