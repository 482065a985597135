#include "render/direct_fill.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <emmintrin.h>

namespace zib {

namespace {

// Cairo keeps device coordinates in 24.8 fixed point; far beyond any window the
// conversion wraps, so such paths are left to cairo.
constexpr double kFixedLimit = 1 << 20;

std::optional<std::int64_t> to_fixed(double device) {
  if (!(std::abs(device) < kFixedLimit)) return std::nullopt;
  // Rounds to the nearest 1/256, ties to even, as cairo's magic-number conversion.
  return std::int64_t(std::nearbyint(device * 256));
}

std::uint32_t color_byte(double straight, double alpha) {
  // 16 bits as cairo rounds them, then pixman's high byte.
  const auto short_value = static_cast<std::uint32_t>(straight * alpha * 65535.0 + 0.5);
  return short_value >> 8;
}

constexpr std::uint32_t kPairMask = 0x00ff00ffu;

// Two channels at once (bits 0-7 and 16-23): x × a / 255 with pixman's rounding
// (half = 0x80), or with the rounding of cairo's own span code (half = 0x7f).
template <std::uint32_t half = 0x80>
std::uint32_t mul_pairs(std::uint32_t x, std::uint32_t a) {
  const std::uint32_t t = (x & kPairMask) * a + (half << 16 | half);
  return ((t + ((t >> 8) & kPairMask)) >> 8) & kPairMask;
}

// Two channel sums, each saturated at 255.
std::uint32_t add_pairs(std::uint32_t x, std::uint32_t y) {
  std::uint32_t t = x + y;
  t |= 0x01000100u - ((t >> 8) & kPairMask);
  return t & kPairMask;
}

}  // namespace

PixelRect intersect(const PixelRect& a, const PixelRect& b) {
  return {std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
}

std::optional<std::uint32_t> cairo_solid_argb32(const Rgba& color) {
  double c[4] = {color.r, color.g, color.b, color.a};
  for (double& v : c) {
    if (std::isnan(v)) return std::nullopt;
    v = std::clamp(v, 0.0, 1.0);
  }
  return (color_byte(1, c[3]) << 24) | (color_byte(c[0], c[3]) << 16) |
         (color_byte(c[1], c[3]) << 8) | color_byte(c[2], c[3]);
}

std::optional<PixelRect> whole_pixel_rect(const Path& path, const Affine& m) {
  // A move, three lines, then perhaps a line back to the start and a close.
  std::size_t n = path.size();
  if (n == 0 || path[0].tag != PathTag::MoveTo) return std::nullopt;
  if (path[n - 1].tag == PathTag::ClosePath) --n;
  if (n != 4 && n != 5) return std::nullopt;
  std::int64_t x[5], y[5];
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0 && path[i].tag != PathTag::LineTo) return std::nullopt;
    const Point p = m.apply(path[i].points[0]);
    const auto fx = to_fixed(p.x), fy = to_fixed(p.y);
    if (!fx || !fy || *fx % 256 != 0 || *fy % 256 != 0) return std::nullopt;
    x[i] = *fx / 256, y[i] = *fy / 256;
  }
  if (n == 5 && (x[4] != x[0] || y[4] != y[0])) return std::nullopt;
  const bool across_first = y[0] == y[1] && x[1] == x[2] && y[2] == y[3] && x[3] == x[0];
  const bool down_first = x[0] == x[1] && y[1] == y[2] && x[2] == x[3] && y[3] == y[0];
  if (!across_first && !down_first) return std::nullopt;
  return PixelRect{std::int32_t(std::min(x[0], x[2])), std::int32_t(std::min(y[0], y[2])),
                   std::int32_t(std::max(x[0], x[2])), std::int32_t(std::max(y[0], y[2]))};
}

namespace {

// Sets `count` pixels from `d` on to `pixel`, sixteen bytes a store (a plain
// loop is compiled to one pixel a store, and big opaque fills are most of a
// whole frame's work).
void fill_pixels(std::uint32_t* d, std::size_t count, std::uint32_t pixel) {
  const __m128i four = _mm_set1_epi32(int(pixel));
  std::size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), four);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i + 4), four);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i + 8), four);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i + 12), four);
  }
  for (; i + 4 <= count; i += 4) _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), four);
  for (; i < count; ++i) d[i] = pixel;
}

}  // namespace

void over_solid(std::uint32_t* image, std::size_t stride_px, const PixelRect& box,
                std::uint32_t pixel) {
  if (box.empty() || pixel == 0) return;
  const std::size_t width = std::size_t(box.x1 - box.x0);
  const std::uint32_t inverse_alpha = 255 - (pixel >> 24);
  const std::uint32_t source_rb = pixel & kPairMask, source_ag = (pixel >> 8) & kPairMask;
  for (std::int32_t row = box.y0; row < box.y1; ++row) {
    std::uint32_t* d = image + std::size_t(row) * stride_px + std::size_t(box.x0);
    if (inverse_alpha == 0) {
      // Narrow fills (a waveform's columns) are cheaper pixel by pixel.
      if (width < 8) {
        for (std::size_t i = 0; i < width; ++i) d[i] = pixel;
      } else {
        fill_pixels(d, width, pixel);
      }
      continue;
    }
    for (std::size_t i = 0; i < width; ++i) {
      const std::uint32_t rb = add_pairs(mul_pairs(d[i], inverse_alpha), source_rb);
      const std::uint32_t ag = add_pairs(mul_pairs(d[i] >> 8, inverse_alpha), source_ag);
      d[i] = rb | (ag << 8);
    }
  }
}

namespace {

// Replaces every pixel of `box` by blend(old pixel, coverage), stepping over
// stretches of eight without coverage (blend leaves a pixel of coverage 0 as it
// is) and handing stretches of eight fully covered to full(old pixel).
template <class Blend, class Full>
void masked_pixels(std::uint32_t* image, std::size_t stride_px, const PixelRect& box,
                   const std::uint8_t* coverage, std::size_t coverage_stride, Blend blend,
                   Full full) {
  const std::size_t width = std::size_t(box.x1 - box.x0);
  for (std::int32_t row = box.y0; row < box.y1; ++row, coverage += coverage_stride) {
    std::uint32_t* d = image + std::size_t(row) * stride_px + std::size_t(box.x0);
    std::size_t i = 0;
    for (; i + 8 <= width; i += 8) {
      std::uint64_t eight;
      std::memcpy(&eight, coverage + i, 8);
      if (eight == 0) continue;
      if (eight == ~std::uint64_t{0}) {
        for (std::size_t k = i; k < i + 8; ++k) d[k] = full(d[k]);
        continue;
      }
      for (std::size_t k = i; k < i + 8; ++k) d[k] = blend(d[k], coverage[k]);
    }
    for (; i < width; ++i) d[i] = blend(d[i], coverage[i]);
  }
}

}  // namespace

void over_solid_masked(std::uint32_t* image, std::size_t stride_px, const PixelRect& box,
                       const std::uint8_t* coverage, std::size_t coverage_stride,
                       std::uint32_t pixel) {
  if (box.empty() || pixel == 0) return;
  // An opaque colour is blended by cairo itself, source and old pixel weighted
  // by the coverage, with its own rounding; a translucent one goes to pixman.
  if (pixel >> 24 == 255) {
    masked_pixels(
        image, stride_px, box, coverage, coverage_stride,
        [pixel](std::uint32_t d, std::uint32_t c) {
          return add_pairs(mul_pairs<0x7f>(pixel, c), mul_pairs<0x7f>(d, 255 - c)) |
                 (add_pairs(mul_pairs<0x7f>(pixel >> 8, c), mul_pairs<0x7f>(d >> 8, 255 - c)) << 8);
        },
        [pixel](std::uint32_t) { return pixel; });
    return;
  }
  over_solid_through_mask(image, stride_px, box, coverage, coverage_stride, pixel);
}

namespace {

// x × a / 255 in each 16-bit lane, with pixman's rounding: (t + 0x80) · 257 >> 16
// is the same as t' + (t' >> 8) >> 8 for t' = t + 0x80.
__m128i mul_lanes(__m128i x, __m128i a) {
  const __m128i t = _mm_adds_epu16(_mm_mullo_epi16(x, a), _mm_set1_epi16(0x80));
  return _mm_mulhi_epu16(t, _mm_set1_epi16(0x101));
}

// 255 minus the alpha of each pixel of 16-bit lanes, in all four of its lanes.
__m128i inverse_alpha(__m128i s) {
  const __m128i a = _mm_shufflehi_epi16(_mm_shufflelo_epi16(s, 0xff), 0xff);
  return _mm_xor_si128(a, _mm_set1_epi16(0xff));
}

// Four pixels of `d` under `source` (two pixels of 16-bit lanes) through coverage `c4`.
__m128i over_through_four(__m128i d, __m128i source, std::uint32_t c4) {
  const __m128i zero = _mm_setzero_si128();
  __m128i c = _mm_unpacklo_epi8(_mm_cvtsi32_si128(int(c4)), zero);
  c = _mm_unpacklo_epi16(c, c);
  const __m128i c_lo = _mm_unpacklo_epi32(c, c), c_hi = _mm_unpackhi_epi32(c, c);
  const __m128i s_lo = mul_lanes(source, c_lo), s_hi = mul_lanes(source, c_hi);
  const __m128i d_lo = mul_lanes(_mm_unpacklo_epi8(d, zero), inverse_alpha(s_lo));
  const __m128i d_hi = mul_lanes(_mm_unpackhi_epi8(d, zero), inverse_alpha(s_hi));
  return _mm_adds_epu8(_mm_packus_epi16(d_lo, d_hi), _mm_packus_epi16(s_lo, s_hi));
}

// The same under full coverage, where the source through it is the source itself
// (x × 255 / 255 rounds back to x), so only the old pixels are weighed.
__m128i over_four(__m128i d, __m128i source_bytes, __m128i inverse) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i d_lo = mul_lanes(_mm_unpacklo_epi8(d, zero), inverse);
  const __m128i d_hi = mul_lanes(_mm_unpackhi_epi8(d, zero), inverse);
  return _mm_adds_epu8(_mm_packus_epi16(d_lo, d_hi), source_bytes);
}

}  // namespace

void over_solid_through_mask(std::uint32_t* image, std::size_t stride_px, const PixelRect& box,
                             const std::uint8_t* coverage, std::size_t coverage_stride,
                             std::uint32_t pixel) {
  if (box.empty() || pixel == 0) return;
  const bool opaque = pixel >> 24 == 255;
  // The source through the coverage, then over.
  auto blend = [pixel](std::uint32_t d, std::uint32_t c) {
    const std::uint32_t rb = mul_pairs(pixel, c), ag = mul_pairs(pixel >> 8, c);
    const std::uint32_t inverse = 255 - (ag >> 16);
    return add_pairs(mul_pairs(d, inverse), rb) | (add_pairs(mul_pairs(d >> 8, inverse), ag) << 8);
  };
  const __m128i source_bytes = _mm_set1_epi32(int(pixel));
  const __m128i source = _mm_unpacklo_epi8(source_bytes, _mm_setzero_si128());
  const __m128i inverse = inverse_alpha(source);
  const std::size_t width = std::size_t(box.x1 - box.x0);
  for (std::int32_t row = box.y0; row < box.y1; ++row, coverage += coverage_stride) {
    std::uint32_t* d = image + std::size_t(row) * stride_px + std::size_t(box.x0);
    std::size_t i = 0;
    for (; i + 4 <= width; i += 4) {
      std::uint32_t c4;
      std::memcpy(&c4, coverage + i, 4);
      if (c4 == 0) continue;
      if (c4 == ~0u && opaque) {
        std::fill(d + i, d + i + 4, pixel);
        continue;
      }
      auto* four = reinterpret_cast<__m128i*>(d + i);
      const __m128i old = _mm_loadu_si128(four);
      _mm_storeu_si128(four, c4 == ~0u ? over_four(old, source_bytes, inverse)
                                       : over_through_four(old, source, c4));
    }
    for (; i < width; ++i) d[i] = blend(d[i], coverage[i]);
  }
}

}  // namespace zib
