#include "render/direct_fill.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <immintrin.h>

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

// One colour through a mask, prepared once for a whole box.
struct ThroughMask {
  std::uint32_t pixel;
  bool opaque;
  __m128i source_bytes;  // the pixel in all four words
  __m128i source;        // two pixels of 16-bit lanes
  __m128i inverse;       // 255 minus its alpha, in 16-bit lanes

  explicit ThroughMask(std::uint32_t p)
      : pixel(p),
        opaque(p >> 24 == 255),
        source_bytes(_mm_set1_epi32(int(p))),
        source(_mm_unpacklo_epi8(source_bytes, _mm_setzero_si128())),
        inverse(inverse_alpha(source)) {}

  // The source through coverage c, then over d, one pixel.
  std::uint32_t blend(std::uint32_t d, std::uint32_t c) const {
    const std::uint32_t rb = mul_pairs(pixel, c), ag = mul_pairs(pixel >> 8, c);
    const std::uint32_t inverse_a = 255 - (ag >> 16);
    return add_pairs(mul_pairs(d, inverse_a), rb) |
           (add_pairs(mul_pairs(d >> 8, inverse_a), ag) << 8);
  }

  // Pixels [i, width) of one row, four a step, then one by one.
  void row_from(std::uint32_t* d, const std::uint8_t* coverage, std::size_t i,
                std::size_t width) const {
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
};

#define ZIB_AVX2 __attribute__((target("avx2")))

// The AVX2 forms of mul_lanes and inverse_alpha, on two 128-bit halves at once.
ZIB_AVX2 __m256i mul_lanes8(__m256i x, __m256i a) {
  const __m256i t = _mm256_adds_epu16(_mm256_mullo_epi16(x, a), _mm256_set1_epi16(0x80));
  return _mm256_mulhi_epu16(t, _mm256_set1_epi16(0x101));
}

ZIB_AVX2 __m256i inverse_alpha8(__m256i s) {
  const __m256i a = _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(s, 0xff), 0xff);
  return _mm256_xor_si256(a, _mm256_set1_epi16(0xff));
}

// Each of eight coverage bytes repeated in the four bytes of its pixel.
ZIB_AVX2 __m256i spread_coverage(std::uint64_t c8) {
  const __m256i bytes = _mm256_set1_epi64x(std::int64_t(c8));
  const __m256i index = _mm256_setr_epi8(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3,  //
                                         4, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 7, 7, 7, 7);
  return _mm256_shuffle_epi8(bytes, index);
}

// Eight pixels `old` under `source` (two pixels of 16-bit lanes in each 128-bit
// half, `inverse` 255 minus its alpha) through coverage `c8`, not zero: the
// unpacks and packs work within each half, so coverage spread to its pixels'
// bytes is unpacked the same way and lines up.
ZIB_AVX2 __m256i over_through_eight(__m256i old, std::uint64_t c8, __m256i source,
                                    __m256i inverse) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i old_lo = _mm256_unpacklo_epi8(old, zero), old_hi = _mm256_unpackhi_epi8(old, zero);
  __m256i s_lo = source, s_hi = source, inverse_lo = inverse, inverse_hi = inverse;
  if (c8 != ~std::uint64_t{0}) {
    const __m256i c = spread_coverage(c8);
    s_lo = mul_lanes8(source, _mm256_unpacklo_epi8(c, zero));
    s_hi = mul_lanes8(source, _mm256_unpackhi_epi8(c, zero));
    inverse_lo = inverse_alpha8(s_lo), inverse_hi = inverse_alpha8(s_hi);
  }
  const __m256i d_lo = mul_lanes8(old_lo, inverse_lo), d_hi = mul_lanes8(old_hi, inverse_hi);
  return _mm256_adds_epu8(_mm256_packus_epi16(d_lo, d_hi), _mm256_packus_epi16(s_lo, s_hi));
}

// The pixel in all eight words, the pixel in 16-bit lanes, and 255 minus its alpha.
struct EightSource {
  __m256i bytes, lanes, inverse;
};

ZIB_AVX2 EightSource eight_source(std::uint32_t pixel) {
  const __m256i bytes = _mm256_set1_epi32(int(pixel));
  const __m256i lanes = _mm256_unpacklo_epi8(bytes, _mm256_setzero_si256());
  return {bytes, lanes, inverse_alpha8(lanes)};
}

// The same arithmetic as ThroughMask::row_from, eight pixels a step, on one row
// of `width` pixels (no coverage: every one wholly covered).
template <bool opaque>
ZIB_AVX2 void through_mask_row_avx2(std::uint32_t* d, const std::uint8_t* coverage,
                                    std::size_t width, const ThroughMask& mask,
                                    const EightSource& source) {
  std::size_t i = 0;
  if (!coverage) {
    for (; i + 8 <= width; i += 8) {
      auto* eight = reinterpret_cast<__m256i*>(d + i);
      _mm256_storeu_si256(eight,
                          opaque ? source.bytes
                                 : over_through_eight(_mm256_loadu_si256(eight), ~std::uint64_t{0},
                                                      source.lanes, source.inverse));
    }
    for (; i < width; ++i) d[i] = mask.blend(d[i], 255);
    return;
  }
  for (; i + 8 <= width; i += 8) {
    std::uint64_t c8;
    std::memcpy(&c8, coverage + i, 8);
    if (c8 == 0) continue;
    auto* eight = reinterpret_cast<__m256i*>(d + i);
    if (opaque && c8 == ~std::uint64_t{0}) {
      _mm256_storeu_si256(eight, source.bytes);
      continue;
    }
    _mm256_storeu_si256(
        eight, over_through_eight(_mm256_loadu_si256(eight), c8, source.lanes, source.inverse));
  }
  mask.row_from(d, coverage, i, width);
}

template <bool opaque>
ZIB_AVX2 void through_mask_rows_avx2(std::uint32_t* image, std::size_t stride_px,
                                     const PixelRect& box, const std::uint8_t* coverage,
                                     std::size_t coverage_stride, const ThroughMask& mask) {
  const EightSource source = eight_source(mask.pixel);
  const std::size_t width = std::size_t(box.x1 - box.x0);
  for (std::int32_t row = box.y0; row < box.y1; ++row, coverage += coverage_stride) {
    through_mask_row_avx2<opaque>(image + std::size_t(row) * stride_px + std::size_t(box.x0),
                                  coverage, width, mask, source);
  }
}

ZIB_AVX2 void through_mask_avx2(std::uint32_t* image, std::size_t stride_px, const PixelRect& box,
                                const std::uint8_t* coverage, std::size_t coverage_stride,
                                const ThroughMask& mask) {
  if (mask.opaque) {
    through_mask_rows_avx2<true>(image, stride_px, box, coverage, coverage_stride, mask);
  } else {
    through_mask_rows_avx2<false>(image, stride_px, box, coverage, coverage_stride, mask);
  }
}

// A translucent colour row by row, every fill in order: a row stays in the
// nearest cache while the fills pass over it, where fill after fill over the
// whole box would fetch it again each time.
ZIB_AVX2 void fills_avx2(std::uint32_t* image, std::size_t stride_px,
                         std::span<const MaskedFill> fills, const ThroughMask& mask,
                         const PixelRect& all) {
  const EightSource source = eight_source(mask.pixel);
  for (std::int32_t y = all.y0; y < all.y1; ++y) {
    std::uint32_t* row = image + std::size_t(y) * stride_px;
    for (const MaskedFill& f : fills) {
      if (f.box.empty() || y < f.box.y0 || y >= f.box.y1) continue;
      const std::uint8_t* coverage =
          f.coverage ? f.coverage + std::size_t(y - f.box.y0) * f.coverage_stride : nullptr;
      through_mask_row_avx2<false>(row + f.box.x0, coverage, std::size_t(f.box.x1 - f.box.x0), mask,
                                   source);
    }
  }
}

bool avx2_allowed = true;

bool use_avx2() {
  static const bool present = avx2_fills_available();
  return present && avx2_allowed;
}

}  // namespace

void use_avx2_fills(bool on) {
  avx2_allowed = on;
}

bool avx2_fills_available() {
  return __builtin_cpu_supports("avx2");
}

void over_solid_through_mask(std::uint32_t* image, std::size_t stride_px, const PixelRect& box,
                             const std::uint8_t* coverage, std::size_t coverage_stride,
                             std::uint32_t pixel) {
  if (box.empty() || pixel == 0) return;
  const ThroughMask mask(pixel);
  if (use_avx2()) {
    through_mask_avx2(image, stride_px, box, coverage, coverage_stride, mask);
    return;
  }
  const std::size_t width = std::size_t(box.x1 - box.x0);
  for (std::int32_t row = box.y0; row < box.y1; ++row, coverage += coverage_stride)
    mask.row_from(image + std::size_t(row) * stride_px + std::size_t(box.x0), coverage, 0, width);
}

void over_solid_fills(std::uint32_t* image, std::size_t stride_px,
                      std::span<const MaskedFill> fills, std::uint32_t pixel) {
  if (pixel == 0 || fills.empty()) return;
  constexpr std::int32_t kFar = std::numeric_limits<std::int32_t>::max();
  PixelRect all{kFar, kFar, -kFar, -kFar};
  for (const MaskedFill& f : fills) {
    if (f.box.empty()) continue;
    all = {std::min(all.x0, f.box.x0), std::min(all.y0, f.box.y0), std::max(all.x1, f.box.x1),
           std::max(all.y1, f.box.y1)};
  }
  if (all.empty()) return;
  // An opaque colour through coverage takes cairo's own rounding, not the
  // source-over this pass repeats, so it goes fill by fill, as without AVX2.
  if (pixel >> 24 != 255 && use_avx2()) {
    fills_avx2(image, stride_px, fills, ThroughMask(pixel), all);
    return;
  }
  for (const MaskedFill& f : fills) {
    if (f.coverage) {
      over_solid_masked(image, stride_px, f.box, f.coverage, f.coverage_stride, pixel);
    } else {
      over_solid(image, stride_px, f.box, pixel);
    }
  }
}

}  // namespace zib
