// The window's side of presenting: premultiplied RGBA rows, or ARGB32 rows, into
// the words of a cairo image surface.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zib::platform::gtk {

// Premultiplied RGBA bytes to cairo's native-endian (A)RGB words, alpha left 0
// for an opaque window's RGB24. Read as little-endian words that is red and blue
// swapped; four pixels at a time where SSE2 is there, as every presented pixel
// goes through here.
inline void rgba_row_to_cairo(const std::uint8_t* src, std::uint32_t* out, int count, bool alpha) {
  static_assert(std::endian::native == std::endian::little, "pixel words are little-endian");
  const std::uint32_t keep = alpha ? 0xff00ff00u : 0x0000ff00u;
  int i = 0;
#if defined(__SSE2__)
  const __m128i keep4 = _mm_set1_epi32(static_cast<int>(keep));
  const __m128i low4 = _mm_set1_epi32(0xff);
  for (; i + 4 <= count; i += 4) {
    const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + std::size_t(i) * 4));
    const __m128i red = _mm_slli_epi32(_mm_and_si128(p, low4), 16);
    const __m128i blue = _mm_and_si128(_mm_srli_epi32(p, 16), low4);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                     _mm_or_si128(_mm_and_si128(p, keep4), _mm_or_si128(red, blue)));
  }
#endif
  for (; i < count; ++i) {
    std::uint32_t p;
    std::memcpy(&p, src + std::size_t(i) * 4, 4);
    out[i] = (p & keep) | ((p & 0xffu) << 16) | ((p >> 16) & 0xffu);
  }
}

// ARGB32 words as they are; an opaque window's RGB24 gets its alpha byte
// cleared, as from rgba_row_to_cairo.
inline void argb32_row_to_cairo(const std::uint32_t* src, std::uint32_t* out, int count,
                                bool alpha) {
  if (alpha) {
    std::memcpy(out, src, std::size_t(count) * 4);
    return;
  }
  for (int i = 0; i < count; ++i) out[i] = src[i] & 0x00ffffffu;
}

}  // namespace zib::platform::gtk
