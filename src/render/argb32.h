// Conversions between Pixmaps (premultiplied RGBA bytes) and cairo's ARGB32
// layout (premultiplied, one native-endian 32-bit word per pixel). A presenter
// over a cairo image surface copies each presented rectangle with the first.
#pragma once

#include <cstdint>

#include "render/display_list.h"

namespace zib {

// Writes the pixmap into an ARGB32 buffer at (x, y); the buffer must hold it.
void copy_pixmap_to_argb32(const Pixmap& pixmap, unsigned char* data, int stride, int x, int y);

Pixmap pixmap_from_argb32(const unsigned char* data, int stride, int width, int height);

// One row of `count` pixels each way.
void argb32_row_to_rgba(const unsigned char* argb, std::uint8_t* rgba, int count);
void rgba_row_to_argb32(const std::uint8_t* rgba, unsigned char* argb, int count);

}  // namespace zib
