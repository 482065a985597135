// The main window's shared look: one dark palette, one small type scale and the
// process-wide display flags the painters read (high contrast, normalised
// volume, window focus). Colours that a single painter uses live with it.
#pragma once

#include <cstdint>

#include "render/display_list.h"
#include "text/text.h"

namespace zib {

// An 8-bit colour as the painters use it: each channel n / 255.
constexpr Rgba rgb8(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a = 255) {
  return {r / 255.0f, g / 255.0f, b / 255.0f, a / 255.0f};
}
constexpr Rgba with_alpha8(Rgba c, std::uint8_t a) {
  return {c.r, c.g, c.b, a / 255.0f};
}

inline constexpr Rgba TEXT = rgb8(0xE6, 0xE2, 0xDA);
inline constexpr Rgba TEXT_SECONDARY = rgb8(0xA3, 0x9F, 0x98);
inline constexpr Rgba TEXT_DISABLED = rgb8(0x6B, 0x68, 0x62);
inline constexpr Rgba FAINT = rgb8(0x4A, 0x4A, 0x4A);
inline constexpr Rgba SURFACE = rgb8(0x27, 0x27, 0x27);
inline constexpr Rgba SURFACE_HOVER = rgb8(0x2F, 0x2F, 0x2F);
inline constexpr Rgba LIGHT_HOVER = rgb8(0xF2, 0xEF, 0xE8);
inline constexpr Rgba INK_ON_LIGHT = rgb8(0x14, 0x14, 0x14);
inline constexpr Rgba PANEL = rgb8(0x1E, 0x1E, 0x1E);
inline constexpr Rgba HAIRLINE = with_alpha8(TEXT, 26);
inline constexpr Rgba SELECTED_TINT = with_alpha8(TEXT, 41);
inline constexpr Rgba SCRIM = rgb8(0x0C, 0x0C, 0x0C, 153);
inline constexpr Rgba POPOVER_SHADOW = rgb8(0, 0, 0, 56);
inline constexpr Rgba RECORD_RED = rgb8(0xDA, 0x29, 0x1C);
inline constexpr Rgba WHITE = rgb8(0xFF, 0xFF, 0xFF);
inline constexpr Rgba TOAST_CARD = rgb8(0xC2, 0xBD, 0xAB);
inline constexpr Rgba TOAST_INK = rgb8(0x1F, 0x1C, 0x1C);
inline constexpr Rgba TOAST_BUTTON = rgb8(0xB1, 0xAC, 0x9A);
inline constexpr Rgba TOAST_BUTTON_HOVER = rgb8(0xA6, 0xA1, 0x8F);
inline constexpr Rgba WINDOW_BACKGROUND = rgb8(0x14, 0x14, 0x14);

struct SelectionColors {
  Rgba focused, unfocused;
};
// Text selection in a field while the main window is focused / unfocused.
const SelectionColors& selection_colors();

// The type scale: line height, size, tracking (fraction of the size), tabular figures.
inline constexpr TextStyle STYLE_BODY{20, 16, 0, false};
inline constexpr TextStyle STYLE_ROW{22, 18, 0, false};
inline constexpr TextStyle STYLE_SMALL{17, 14, 0, false};
inline constexpr TextStyle STYLE_SMALL_FIGURES{17, 14, 0, true};
inline constexpr TextStyle STYLE_TITLE{24, 20, 0, false};
inline constexpr TextStyle STYLE_HEADLINE{38, 40, -0.015f, false};
inline constexpr TextStyle STYLE_COUNTER{72, 72, -0.015f, true};

// Secondary text, which high contrast turns into primary text.
inline Rgba secondary_text(bool high_contrast) {
  return high_contrast ? TEXT : TEXT_SECONDARY;
}

}  // namespace zib
