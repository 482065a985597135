#include "render/argb32.h"

#include <cstring>

namespace zib {

void copy_pixmap_to_argb32(const Pixmap& pixmap, unsigned char* data, int stride, int x, int y) {
  const std::uint8_t* src = pixmap.pixels().data();
  for (int row = 0; row < pixmap.height(); ++row) {
    auto* dst = reinterpret_cast<std::uint32_t*>(data + std::size_t(y + row) * stride) + x;
    for (int col = 0; col < pixmap.width(); ++col, src += 4) {
      dst[col] = (std::uint32_t(src[3]) << 24) | (std::uint32_t(src[0]) << 16) |
                 (std::uint32_t(src[1]) << 8) | src[2];
    }
  }
}

Pixmap pixmap_from_argb32(const unsigned char* data, int stride, int width, int height) {
  Pixmap out(static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height));
  if (!data) return out;
  std::uint8_t* dst = out.pixels().data();
  for (int y = 0; y < height; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + std::size_t(y) * stride);
    for (int x = 0; x < width; ++x, dst += 4) {
      const std::uint32_t p = row[x];
      dst[0] = static_cast<std::uint8_t>(p >> 16);
      dst[1] = static_cast<std::uint8_t>(p >> 8);
      dst[2] = static_cast<std::uint8_t>(p);
      dst[3] = static_cast<std::uint8_t>(p >> 24);
    }
  }
  return out;
}

}  // namespace zib
