/*
 * Makes the picture shown while a clip is dragged: a pill with the file name and the length.
 * build_drag_image lays it out as a display list in logical units, and rasterise_drag_image turns
 * that into pixels for a given scale and adds the hot spot.
 */
#include "draw/drag_image.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/numeric.h"
#include "draw/helpers.h"
#include "draw/palette.h"
#include "render/rasterise.h"

namespace zib {

namespace {

constexpr double kPillHeight = 40;
constexpr double kPadding = 16;
constexpr double kGap = 8;
constexpr double kMaxNameWidth = 420;
constexpr double kTextTop = 10;
constexpr double kHotSpotX = 24;

}  // namespace

std::string drag_length_text(double seconds) {
  // Rounds to whole seconds and treats negative lengths as zero. Minutes are not split into hours:
  // 59.6 gives 1:00 and 3725 gives 62:05.
  const auto whole = sat_cast<std::uint64_t>(std::round(std::max(seconds, 0.0)));
  return fmt::format("{}:{:02}", whole / 60, whole % 60);
}

DragImagePicture build_drag_image(TextEngine& text, std::string_view file_name, double length_s,
                                  bool high_contrast) {
  DragImagePicture picture;
  // The name is shortened before it is measured, because the pill's width is built from the
  // measured text.
  const std::string name = ellipsize_text(text, file_name, STYLE_BODY, kMaxNameWidth);
  const std::string length = drag_length_text(length_s);
  const double name_width = text_width(text, name, STYLE_BODY);
  const double length_width = text_width(text, length, STYLE_BODY);
  picture.width = kPadding + name_width + kGap + length_width + kPadding;
  picture.height = kPillHeight;
  const double radius = std::min(picture.height, picture.width) / 2;
  push_rounded_rect_fill(picture.list, Affine::identity(), TEXT,
                         RoundedRect::uniform({0, 0, picture.width, picture.height}, radius));
  // The length starts after the width that draw_label reports for the name, plus the gap.
  const double drawn =
      draw_label(picture.list, text, name, kPadding, kTextTop, STYLE_BODY, INK_ON_LIGHT, false);
  // The secondary grey of the length would vanish on the pill in high contrast,
  // where the pill keeps its light fill; the ink stays readable there.
  draw_label(picture.list, text, length, kPadding + drawn + kGap, kTextTop, STYLE_BODY,
             high_contrast ? INK_ON_LIGHT : TEXT_SECONDARY, false);
  return picture;
}

DragImagePixels rasterise_drag_image(const DragImagePicture& picture, double scale) {
  // Rounds up so that a partly covered last pixel is kept, and caps at the largest 16-bit value:
  // 101.5 at scale 1.5 is 152.25 and becomes 153.
  auto device = [&](double logical) {
    return static_cast<std::uint16_t>(
        std::min<std::uint64_t>(sat_cast<std::uint64_t>(std::ceil(logical * scale)), 65535));
  };
  const std::uint16_t width = device(picture.width);
  const std::uint16_t height = device(picture.height);
  DragImagePixels out;
  out.pixels = rasterise_region(picture.list.commands, std::nullopt, 0, 0, width, height, scale);
  // The hot spot lies 24 logical px from the left and halfway down: at scale 1.5 that is (36, 30)
  // in a pill 60 px tall.
  out.hot_x = sat_cast<int>(std::trunc(kHotSpotX * scale));
  out.hot_y = height / 2;
  return out;
}

}  // namespace zib
