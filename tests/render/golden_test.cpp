// Renders the fixture picture and compares it with the committed PNGs. Set
// ZIB_UPDATE_GOLDENS=1 to rewrite them after a deliberate change.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "render/command_info.h"
#include "render/fixture_list.h"
#include "render/png.h"
#include "render/rasterise.h"

namespace zib {
namespace {

namespace fs = std::filesystem;

constexpr int kTolerance = 2;  // per channel

// Draws a w by h window of the fixture whose top-left corner is (x, y), counted in output pixels
// after scaling by s. The bounds must hold one entry per command in list order, because the
// rasteriser culls each command by the entry at its index.
Pixmap render_fixture(double s, std::uint32_t x, std::uint32_t y, std::uint16_t w,
                      std::uint16_t h) {
  const DisplayList list = testing_support::fixture_list();
  std::vector<Rect> bounds;
  for (const auto& c : list.commands) bounds.push_back(command_bounds(c));
  return rasterise_region(list.commands, bounds, x, y, w, h, s);
}

// The environment variable wins over the path compiled in under the same name. The folder is made
// on each call, which does no harm when it already exists.
fs::path output_dir() {
  const char* bin = std::getenv("ZIB_BINARY_DIR");
  fs::path dir = fs::path(bin ? bin : ZIB_BINARY_DIR) / "test-output" / "render";
  fs::create_directories(dir);
  return dir;
}

class Golden : public ::testing::TestWithParam<double> {};

TEST_P(Golden, FixtureMatchesCommittedImage) {
  const double s = GetParam();
  // Both scales give whole sizes: 160 x 120 at 1, and 240 x 180 at 1.5.
  const auto w = static_cast<std::uint16_t>(160 * s), h = static_cast<std::uint16_t>(120 * s);
  const Pixmap actual = render_fixture(s, 0, 0, w, h);
  const std::string name = s == 1 ? "fixture-1x" : "fixture-1.5x";
  const fs::path golden = fs::path(ZIB_FIXTURES_DIR) / "render" / (name + ".png");
  // Only the variable's presence counts, so even a value of 0 rewrites the images. The test then
  // reports a skip, since nothing was compared.
  if (std::getenv("ZIB_UPDATE_GOLDENS")) {
    ASSERT_TRUE(write_png(actual, golden).has_value());
    GTEST_SKIP() << "rewrote " << golden;
  }
  auto expected = read_png(golden);
  ASSERT_TRUE(expected.has_value()) << expected.error().text;
  // The sizes must agree before the loop, which indexes both images with the same offset.
  ASSERT_EQ(expected->width(), actual.width());
  ASSERT_EQ(expected->height(), actual.height());
  Pixmap diff(actual.width(), actual.height());
  int worst = 0, off = 0;
  for (std::size_t i = 0; i < actual.pixels().size(); i += 4) {
    int pixel_worst = 0;
    for (int c = 0; c < 4; ++c)
      pixel_worst = std::max(
          pixel_worst, std::abs(int(actual.pixels()[i + c]) - int(expected->pixels()[i + c])));
    worst = std::max(worst, pixel_worst);
    if (pixel_worst > kTolerance) ++off;
    // Differences are magnified 16 times to be visible: 3 becomes 48, and 16 or more saturates at
    // 255. They go into the red channel at full alpha.
    const auto v = static_cast<std::uint8_t>(std::min(255, pixel_worst * 16));
    diff.pixels()[i] = v;
    diff.pixels()[i + 3] = 255;
  }
  if (worst > kTolerance) {
    const fs::path dir = output_dir();
    (void)write_png(actual, dir / (name + ".actual.png"));
    (void)write_png(diff, dir / (name + ".diff.png"));
    ADD_FAILURE() << off << " pixels differ by up to " << worst << "; see " << dir;
  }
}

INSTANTIATE_TEST_SUITE_P(Scales, Golden, ::testing::Values(1.0, 1.5));

// No tolerance here: a pixel may not depend on which window it was drawn in. Rows are compared one
// at a time because a tile row is 128 bytes while the whole image's row is 768.
TEST(Golden, TilesEqualTheWholeByteForByte) {
  for (double s : {1.0, 1.5}) {
    const Pixmap whole = render_fixture(s, 0, 0, 192, 160);
    for (std::uint32_t ty = 0; ty < 160; ty += 32) {
      for (std::uint32_t tx = 0; tx < 192; tx += 32) {
        const Pixmap tile = render_fixture(s, tx, ty, 32, 32);
        for (int y = 0; y < 32; ++y) {
          ASSERT_EQ(0, std::memcmp(tile.at(0, y), whole.at(tx, ty + y), 32 * 4))
              << s << " " << tx << "," << ty;
        }
      }
    }
  }
}

}  // namespace
}  // namespace zib
