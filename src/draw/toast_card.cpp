/*
 * Places and paints the toast card, sizing it from the right: the Undo pill is measured first and
 * the text gets the room that is left. In the docked position a background mask goes down before
 * the card. Hit regions are appended for the whole card and then for the pill inside it.
 */
#include "draw/toast_card.h"

#include <algorithm>

#include "draw/frame_builder.h"
#include "draw/helpers.h"
#include "draw/palette.h"
#include "draw/popover_card.h"

namespace zib {

Rect toast_card_rect(const PaneLayout& layout) {
  const double h = 760 + layout.height_offset;
  // Both positions are 64 px tall. The docked card follows the list's width, while the floating
  // one is 360 px wide.
  if (layout.list_shown) return {24, h - 88, layout.list_width + 8, h - 24};
  return {layout.width - 384, 96, layout.width - 24, 160};
}

void draw_toast_card_content(PaneContext& pane, std::string_view toast_text) {
  DisplayList& list = pane.list;
  TextEngine& text = pane.text;
  const PaneLayout& layout = pane.layout;
  const Rect card = toast_card_rect(layout);
  if (layout.list_shown) {
    // The card covers the list's last rows; the mask keeps them from showing
    // around its rounded corners. It is held inside the list's own rounded
    // outline so that the list keeps its corners.
    const double h = 760 + layout.height_offset;
    const RoundedRect outline = RoundedRect::uniform({16, 88, layout.list_width + 16, h - 16}, 24);
    // The clip must be popped before the card is drawn, so that it limits only the mask. The mask
    // runs 8 px further down than the card, to the list's bottom edge.
    list.commands.emplace_back(PushLayer{rounded_rect_path(outline), list.current, 1});
    push_rect_fill(list, PANEL, {24, h - 88, layout.list_width + 8, h - 16});
    list.commands.emplace_back(PopLayer{});
  }
  push_rounded_rect_fill(list, Affine::identity(), TOAST_CARD,
                         RoundedRect::uniform(card, std::min(16.0, (card.y1 - card.y0) / 2)));

  // The Undo pill, with its key hint unless the window is narrow for it.
  const bool with_hint = layout.width - layout.pane_left - 64 >= 620;
  const std::string hint = shortcut_label("\u2318Z");
  const double hint_w = with_hint ? text_width(text, hint, STYLE_BODY) + 8 : 0;
  const double undo_w = text_width(text, "Undo", STYLE_BODY);
  const double right = card.x1 - 16, top = card.y0 + 16;
  // The 32 px are 16 px of padding at each end. With "Undo" 36 px and the hint 20 px wide, hint_w
  // is 28 and the pill 96 px; the hint then starts 60 px in and ends 16 px short of the edge.
  const double left = right - (hint_w + undo_w + 32);
  const UiElement undo = UiElement::of(UiKind::Undo);
  push_rounded_rect_fill(
      list, Affine::identity(),
      lerp_color(TOAST_BUTTON, TOAST_BUTTON_HOVER, hover_quick(pane.view, undo)),
      RoundedRect::uniform({left, top, right, top + 32}, std::min((right - left) / 2, 16.0)));
  draw_label(list, text, "Undo", left + 16, top + 6, STYLE_BODY, TOAST_INK, false);
  if (with_hint)
    draw_label(list, text, hint, left + 16 + undo_w + 8, top + 6, STYLE_BODY,
               faded(TOAST_INK, 0.72f), false);
  pane.regions.push_back({card.x0, card.y0, card.x1, card.y1, UiElement::of(UiKind::ToastCard)});
  pane.regions.push_back({left, top, right, top + 32, undo});

  const std::size_t line_break = toast_text.find('\n');
  // Without a line break find returns npos, and substr then takes the whole text as the title.
  const std::string_view first = toast_text.substr(0, line_break);
  const std::string_view second =
      line_break == std::string_view::npos ? std::string_view() : toast_text.substr(line_break + 1);
  // Keeps 16 px clear at the card's left edge and before the pill; both lines are shortened to
  // this same width.
  const double room = (left - 16) - (card.x0 + 16);
  draw_label(list, text, ellipsize_text(text, first, STYLE_BODY, room), card.x0 + 16, card.y0 + 12,
             STYLE_BODY, TOAST_INK, false);
  if (!second.empty())
    draw_label(list, text, ellipsize_text(text, second, STYLE_BODY, room), card.x0 + 16,
               card.y0 + 32, STYLE_BODY, faded(TOAST_INK, 0.68f), false);
}

}  // namespace zib
