// Solid fills that cairo composites by whole pixels, done straight into an
// ARGB32 image with cairo's own arithmetic: an axis-aligned rectangle whose
// corners land on whole device pixels covers each pixel wholly or not at all,
// so its result is cairo's colour over the old pixel, byte for byte, without
// building a path or a pattern. Cairo stays the reference; anything these do
// not recognise goes to cairo.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "render/display_list.h"

namespace zib {

// [x0, x1) × [y0, y1) in device pixels of one image.
struct PixelRect {
  std::int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool empty() const { return x1 <= x0 || y1 <= y0; }
  friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

PixelRect intersect(const PixelRect& a, const PixelRect& b);

// The premultiplied ARGB32 word cairo makes of a source colour (each channel
// clamped to 0..1, premultiplied in double, rounded to 16 bits, then the high
// byte), or nothing when a channel is not a number.
std::optional<std::uint32_t> cairo_solid_argb32(const Rgba& color);

// When `path` drawn through `m` (user to device, as cairo's matrix) is an
// axis-aligned rectangle whose corners are whole pixels in cairo's 24.8 fixed
// point: the pixels it covers (possibly none). Otherwise nothing.
std::optional<PixelRect> whole_pixel_rect(const Path& path, const Affine& m);

// Composites `pixel` over `box` of an ARGB32 image of `stride_px` words per row
// the way cairo's OVER of a solid colour does: per channel s + d × (255 − sa) / 255,
// with pixman's rounding and saturation; an opaque pixel replaces.
void over_solid(std::uint32_t* image, std::size_t stride_px, const PixelRect& box,
                std::uint32_t pixel);

// The same through an A8 coverage mask of `box`'s size (rows `coverage_stride`
// bytes apart, `box` placed in the image), as cairo fills a path of coverage c
// with a solid colour: a translucent one as s × c / 255 over the old pixel
// (pixman's rounding), an opaque one as s × c / 255 + d × (255 − c) / 255 (cairo's own).
void over_solid_masked(std::uint32_t* image, std::size_t stride_px, const PixelRect& box,
                       const std::uint8_t* coverage, std::size_t coverage_stride,
                       std::uint32_t pixel);

// The same as cairo masks a solid colour through an A8 image at a whole-pixel
// offset (pixman's IN, then OVER, whatever the colour's alpha): how cached glyph
// coverage is composited.
void over_solid_through_mask(std::uint32_t* image, std::size_t stride_px, const PixelRect& box,
                             const std::uint8_t* coverage, std::size_t coverage_stride,
                             std::uint32_t pixel);

// One fill of a run of fills of one colour: its box in the image and its A8
// coverage there (rows `coverage_stride` bytes apart), or none when every pixel
// of the box is wholly covered.
struct MaskedFill {
  PixelRect box;
  const std::uint8_t* coverage = nullptr;
  std::size_t coverage_stride = 0;
};

// Composites a translucent `pixel` through each of `fills` in turn, giving the
// bytes over_solid (for a fill without coverage) and over_solid_through_mask
// would give one after another, but reading and writing each pixel once: the
// recording glow is a dozen nested fills of one colour.
void over_solid_fills(std::uint32_t* image, std::size_t stride_px,
                      std::span<const MaskedFill> fills, std::uint32_t pixel);

// The masked composite takes eight pixels a step with AVX2 where the processor
// has it; tests turn that off to compare it with the four-pixel path.
void use_avx2_fills(bool on);
bool avx2_fills_available();

}  // namespace zib
