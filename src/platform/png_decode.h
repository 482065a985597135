// PNG bytes (an image built into the program) decoded to 8-bit RGBA pixels.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace zib::platform {

struct DecodedImage {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;  // straight (not premultiplied), top row first
};

// An RGB image gets alpha 255; none when the bytes are not a PNG the decoder reads.
std::optional<DecodedImage> decode_png(std::string_view bytes);

}  // namespace zib::platform
