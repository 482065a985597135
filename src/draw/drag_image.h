// The picture that follows the pointer while a clip is dragged out of the
// window: a light pill with the rendered file's name and the clip's length.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "render/display_list.h"
#include "text/text.h"

namespace zib {

struct DragImagePicture {
  DisplayList list;
  double width = 0, height = 0;  // logical pixels
};

// "m:ss" of a length in seconds, rounded to whole seconds (never negative).
std::string drag_length_text(double seconds);

DragImagePicture build_drag_image(TextEngine& text, std::string_view file_name, double length_s,
                                  bool high_contrast);

// The picture's pixels at a scale: ceil(width x s) by ceil(height x s),
// premultiplied RGBA; the hot spot sits 24 logical pixels in, halfway down.
struct DragImagePixels {
  Pixmap pixels;
  int hot_x = 0, hot_y = 0;
};
DragImagePixels rasterise_drag_image(const DragImagePicture& picture, double scale);

}  // namespace zib
