// Turns drawing commands into the premultiplied RGBA pixels of one device-pixel
// rectangle, on cairo image surfaces. Commands whose bounds miss the rectangle are
// skipped (a skipped layer skips its whole contents). Shadows are blurred by us,
// once per distinct shadow on each thread, and afterwards only copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "render/display_list.h"

namespace zib {

// Pixels are always rasterised in blocks of this many device pixels of a fixed
// lattice of the window, whatever rectangle is asked for (see rasterise.cpp).
inline constexpr int kRasterBlock = 96;

// View transform of a region: window logical pixels to pixels of the rectangle.
// The translation is applied after scaling, in whole device pixels, so the same
// command lands on the same pixels whichever rectangle draws it.
Affine view_transform(std::uint32_t x, std::uint32_t y, double scale);

// bounds: one logical-pixel rectangle per command (as command_bounds gives), or
// none to draw every command. Layers left open at the end are closed. The
// pixels are written into `storage` when it is given (its bytes need not be clear).
Pixmap rasterise_region(std::span<const DrawCommand> commands,
                        std::optional<std::span<const Rect>> bounds, std::uint32_t x,
                        std::uint32_t y, std::uint16_t width, std::uint16_t height, double scale,
                        std::vector<std::uint8_t> storage = {});

// The number of blurred shadows this thread keeps.
std::size_t shadow_cache_size();
void clear_shadow_cache();

// How many translucent outlined glyph runs this thread has drawn (each faded once as a
// whole, so fill and outline do not add up where they overlap).
std::uint64_t glyph_layers_pushed();

}  // namespace zib
