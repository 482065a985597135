// What the popovers and menus share: the card with its shadow, the hairline
// across a card, right-aligned text, the 40-px menu row with a key hint and
// the four-way format picker.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "draw/frame_view.h"
#include "render/display_list.h"
#include "text/text.h"
#include "ui/ui_element.h"

namespace zib {

// The colour at another opacity.
constexpr Rgba faded(Rgba c, float alpha) {
  return {c.r, c.g, c.b, alpha};
}

// The shadow (12 px down, blur 20) and the card in the surface colour.
void draw_popover_card(DisplayList& list, const Rect& card);

// A 1-px hairline from x0 to x1 with its top at y.
void draw_hairline(DisplayList& list, double x0, double x1, double y);

// A text whose right edge is at `right`.
void draw_right_aligned(DisplayList& list, TextEngine& text, std::string_view s, double right,
                        double y, const TextStyle& style, Rgba color);

// How far a row is hovered: its quick fade and 3 x its slow fade in px, or
// 1 and 3 while hovered without a fade.
struct RowHover {
  double t = 0, shift_px = 0;
};
RowHover row_hover(const FrameView& view, const UiElement& element);

// One 40-px row from x0 to x1 with its top at y: a faux-bold label and a
// right-aligned hint. Without an element the row is disabled: dimmed, never
// hovered, and it pushes no region.
void draw_menu_row(DisplayList& list, TextEngine& text, std::vector<HitRegion>& regions,
                   const FrameView& view, double x0, double x1, double y, std::string_view label,
                   std::string_view hint, const std::optional<UiElement>& element);

// "WAV", "MP3", "AIFF", "M4A" as four equal segments from x0 to x1, 40 px
// high, the selected one on a pill; every segment is clickable.
void draw_format_picker(DisplayList& list, TextEngine& text, std::vector<HitRegion>& regions,
                        const FrameView& view, double x0, double x1, double y,
                        std::size_t selected);

}  // namespace zib
