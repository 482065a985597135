// The drag-out picture: its size, hot spot, colours and texts.
#include "draw/drag_image.h"

#include <gtest/gtest.h>

#include "draw/helpers.h"
#include "draw/palette.h"
#include "text/hermetic_engine.h"

namespace zib {
namespace {

// Rounding carries into the minutes, so 59.5 s reads 1:00 and not 0:60. A negative length is held
// at zero, and minutes run past 59 with no hours field: 3725 = 62 * 60 + 5, hence 62:05.
TEST(DragImage, TheLengthIsRoundedToWholeSeconds) {
  EXPECT_EQ(drag_length_text(0.5 * 10.4), "0:05");  // trimmed to 0.25..0.75
  EXPECT_EQ(drag_length_text(59.5), "1:00");
  EXPECT_EQ(drag_length_text(-3), "0:00");
  EXPECT_EQ(drag_length_text(3725), "62:05");
}

TEST(DragImage, APillOfTheNameAndLengthWithItsHotSpotAtOneAndAHalf) {
  TextEngine& text = testing_support::hermetic_engine();
  const DragImagePicture picture = build_drag_image(text, "Clip 1.wav", 5.2, false);
  const double expected = 16 + text_width(text, "Clip 1.wav", STYLE_BODY) + 8 +
                          text_width(text, "0:05", STYLE_BODY) + 16;
  EXPECT_NEAR(picture.width, expected, 1e-9);
  EXPECT_EQ(picture.height, 40);
  // At 1.5 the height of 40 becomes 60 pixels, and a fractional width is rounded up to a whole
  // pixel. The hot spot scales too: 36 / 1.5 = 24 across and 30 / 1.5 = 20 down, half the height.
  const DragImagePixels px = rasterise_drag_image(picture, 1.5);
  EXPECT_EQ(px.pixels.height(), 60);
  EXPECT_EQ(px.pixels.width(), static_cast<int>(std::ceil(picture.width * 1.5)));
  EXPECT_EQ(px.hot_x, 36);
  EXPECT_EQ(px.hot_y, 30);
  EXPECT_EQ(px.pixels.at(0, 0)[3], 0);  // a rounded corner
  // Between the name's left padding and its first letter: the pill's fill.
  const std::uint8_t* fill = px.pixels.at(6, 30);
  EXPECT_EQ((std::array<int, 4>{fill[0], fill[1], fill[2], fill[3]}),
            (std::array<int, 4>{0xE6, 0xE2, 0xDA, 255}));
}

TEST(DragImage, ALongNameIsShortenedTo420Pixels) {
  TextEngine& text = testing_support::hermetic_engine();
  const std::string name(200, 'W');
  const DragImagePicture picture = build_drag_image(text, name + ".wav", 1, false);
  EXPECT_LE(picture.width, 16 + 420 + 8 + text_width(text, "0:01", STYLE_BODY) + 16 + 1e-9);
  // The lower bound tells a shortened name from one that was dropped altogether.
  EXPECT_GT(picture.width, 300);
}

}  // namespace
}  // namespace zib
