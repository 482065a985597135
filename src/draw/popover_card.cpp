/*
 * Appends the shared parts of popovers and menus to a display list, and for rows and format
 * segments also the matching hit regions to a separate list. No state is kept between calls: hover
 * comes from the frame view and the caller supplies the positions. A row's look is settled first,
 * from whether it has an element and how far that is hovered, and its label, hint and region
 * follow from it.
 */
#include "draw/popover_card.h"

#include <algorithm>

#include "draw/helpers.h"
#include "draw/palette.h"

namespace zib {

void draw_popover_card(DisplayList& list, const Rect& card) {
  // The shadow goes in before the card so that the card covers its middle. It is appended straight
  // to the commands, so the current transform is multiplied in here.
  list.commands.emplace_back(
      Shadow{card, list.current * Affine::translate(0, 12), POPOVER_SHADOW, 24, 20});
  // At most half the shorter side, or the corners would overlap: a card 30 px high gets 15 instead
  // of 24.
  const double radius = std::min(24.0, std::min(card.x1 - card.x0, card.y1 - card.y0) / 2);
  push_rounded_rect_fill(list, Affine::identity(), SURFACE, RoundedRect::uniform(card, radius));
}

void draw_hairline(DisplayList& list, double x0, double x1, double y) {
  push_rect_fill(list, HAIRLINE, {x0, y, x1, y + 1});
}

void draw_right_aligned(DisplayList& list, TextEngine& text, std::string_view s, double right,
                        double y, const TextStyle& style, Rgba color) {
  draw_label(list, text, s, right - text_width(text, s, style), y, style, color, false);
}

RowHover row_hover(const FrameView& view, const UiElement& element) {
  return {hover_quick(view, element), 3 * hover_slow(view, element)};
}

void draw_menu_row(DisplayList& list, TextEngine& text, std::vector<HitRegion>& regions,
                   const FrameView& view, double x0, double x1, double y, std::string_view label,
                   std::string_view hint, const std::optional<UiElement>& element) {
  Rgba color = TEXT_DISABLED;
  double shift = 0;
  if (element) {
    const RowHover h = row_hover(view, *element);
    color = lerp_color(TEXT_SECONDARY, TEXT, h.t);
    shift = h.shift_px;
  }
  draw_label(list, text, label, x0 + 16 + shift, y + 9, STYLE_ROW, color, true);
  // The hint takes the label's colour but not its shift, so it stays put while the label slides up
  // to 3 px.
  if (!hint.empty()) draw_right_aligned(list, text, hint, x1 - 16, y + 11.5, STYLE_SMALL, color);
  if (element) regions.push_back({x0, y, x1, y + 40, *element});
}

void draw_format_picker(DisplayList& list, TextEngine& text, std::vector<HitRegion>& regions,
                        const FrameView& view, double x0, double x1, double y,
                        std::size_t selected) {
  static constexpr std::string_view names[] = {"WAV", "MP3", "AIFF", "M4A"};
  const double s = (x1 - x0) / 4;
  for (std::size_t i = 0; i < 4; ++i) {
    const double left = x0 + s * double(i);
    const UiElement element = UiElement::indexed(UiKind::Format, i);
    const bool hovered = view.hovered && element_eq(*view.hovered, element);
    if (i == selected)
      push_rounded_rect_fill(
          list, Affine::identity(), SELECTED_TINT,
          RoundedRect::uniform({left, y, left + s, y + 40}, std::min(s / 2, 20.0)));
    // Hovering brightens only the text; the pill marks the selection alone.
    const Rgba color = i == selected || hovered ? TEXT : TEXT_SECONDARY;
    const double w = text_width(text, names[i], STYLE_SMALL);
    draw_label(list, text, names[i], left + (s - w) / 2, y + 11.5, STYLE_SMALL, color, false);
    regions.push_back({left, y, left + s, y + 40, element});
  }
}

}  // namespace zib
