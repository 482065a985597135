// The presenter's last step, from the rows the renderer hands over to the window's surface.
#include "platform/linux/cairo_pixels.h"

#include <gtest/gtest.h>

#include <vector>

namespace zib::platform::gtk {
namespace {

// Every width around the four-pixel steps, from an odd start in the source and
// into an odd column of the surface, with and without alpha: each word is the
// pixel's bytes as cairo reads them, and nothing beyond the row is touched.
TEST(CairoPixels, RowsOfEveryWidthMatchThePixelFormula) {
  for (bool alpha : {true, false}) {
    for (int count = 0; count <= 19; ++count) {
      std::vector<std::uint8_t> src(std::size_t(count + 1) * 4);
      for (std::size_t i = 0; i < src.size(); ++i) src[i] = std::uint8_t(i * 37 + 11);
      std::vector<std::uint32_t> out(std::size_t(count) + 2, 0xdeadbeefu);
      rgba_row_to_cairo(src.data() + 4, out.data() + 1, count, alpha);
      EXPECT_EQ(out.front(), 0xdeadbeefu);
      EXPECT_EQ(out.back(), 0xdeadbeefu);
      for (int i = 0; i < count; ++i) {
        const std::uint8_t* p = src.data() + 4 + std::size_t(i) * 4;
        const std::uint32_t a = alpha ? std::uint32_t{p[3]} << 24 : 0;
        EXPECT_EQ(out[std::size_t(i) + 1],
                  a | (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2])
            << "pixel " << i << " of " << count << (alpha ? " with" : " without") << " alpha";
      }
    }
  }
}

}  // namespace
}  // namespace zib::platform::gtk
