/*
 * Copies pixels between pixmaps and cairo's word layout row by row, with a single red and blue
 * swap doing the work both ways. Strides are in bytes and may exceed a row's pixels, so each row's
 * start is computed afresh.
 */
#include "render/argb32.h"

#include <bit>
#include <cstring>

static_assert(std::endian::native == std::endian::little, "pixel words are taken as little-endian");

namespace zib {

namespace {

// On a little-endian machine both layouts are the same four bytes with red and
// blue swapped, so one conversion serves both directions.
inline void swap_red_blue(const unsigned char* from, unsigned char* to, int count) {
  for (int i = 0; i < count; ++i) {
    std::uint32_t p;
    // Copying through memcpy allows byte pointers of any alignment.
    std::memcpy(&p, from + std::size_t(i) * 4, 4);
    // Alpha and green stay in place: the bytes 11 22 33 44 (hex) load as 0x44332211 and become
    // 0x44112233.
    p = (p & 0xff00ff00u) | ((p >> 16) & 0xffu) | ((p & 0xffu) << 16);
    std::memcpy(to + std::size_t(i) * 4, &p, 4);
  }
}

}  // namespace

void argb32_row_to_rgba(const unsigned char* argb, std::uint8_t* rgba, int count) {
  swap_red_blue(argb, rgba, count);
}

void rgba_row_to_argb32(const std::uint8_t* rgba, unsigned char* argb, int count) {
  swap_red_blue(rgba, argb, count);
}

void copy_pixmap_to_argb32(const Pixmap& pixmap, unsigned char* data, int stride, int x, int y) {
  const std::size_t row_bytes = std::size_t(pixmap.width()) * 4;
  for (int row = 0; row < pixmap.height(); ++row) {
    rgba_row_to_argb32(pixmap.pixels().data() + row * row_bytes,
                       data + std::size_t(y + row) * stride + std::size_t(x) * 4, pixmap.width());
  }
}

Pixmap pixmap_from_argb32(const unsigned char* data, int stride, int width, int height) {
  Pixmap out(static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height));
  // Without source data the caller still gets a pixmap of the requested size.
  if (!data) return out;
  for (int y = 0; y < height; ++y) {
    argb32_row_to_rgba(data + std::size_t(y) * stride,
                       out.pixels().data() + std::size_t(y) * width * 4, width);
  }
  return out;
}

}  // namespace zib
