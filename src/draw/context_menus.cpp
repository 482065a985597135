/*
 * Decides the rows of the two context menus, places each card inside the window and draws it. Both
 * draw functions return at once unless the view holds an opening point, then push a region over
 * the whole window, followed by one region per row from a shared row painter. The clip menu's rows
 * depend on the clip, so its height is worked out before it is placed, while the row menu has
 * fixed rows and a constant height.
 */
#include "draw/context_menus.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/numeric.h"
#include "draw/frame_builder.h"
#include "draw/helpers.h"
#include "draw/palette.h"
#include "draw/popover_card.h"
#include "model/trim_range.h"

namespace zib {

namespace {

constexpr double kMenuWidth = 296;
// Must match the rows of draw_row_menu: 8 px above and below, five rows of 40 and 17 for the
// separator make 233.
constexpr double kRowMenuHeight = 233;

// A row whose label and hint follow the row's hover: the label moves 3 px right.
void draw_context_row(PaneContext& pane, double x0, double x1, double y, const MenuItem& item,
                      bool fade, const TextStyle& hint_style) {
  const FrameView& v = pane.view;
  const Rgba rest = secondary_text(v.high_contrast);
  RowHover h{0, 0};
  // With fade the colour and shift come from row_hover; without it they jump straight to the
  // hovered state. The clip menu fades, the row menu does not.
  if (fade) {
    h = row_hover(v, item.element);
  } else if (v.hovered && element_eq(*v.hovered, item.element)) {
    h = {1, 3};
  }
  const Rgba color = lerp_color(rest, TEXT, h.t);
  draw_label(pane.list, pane.text, item.label, x0 + 16 + h.shift_px, y + 9, STYLE_ROW, color, true);
  if (!item.hint.empty())
    draw_right_aligned(pane.list, pane.text, item.hint, x1 - 16, y + 11.5, hint_style, color);
  pane.regions.push_back({x0, y, x1, y + 40, item.element});
}

}  // namespace

// Loop has to stay first, because draw_clip_menu puts its separator after row 0. The result has
// one to four rows, as Crop and Save need a set trim.
std::vector<MenuItem> clip_menu_items(const Recording& clip, bool looping) {
  std::vector<MenuItem> items;
  items.push_back(
      {looping ? "Stop loop" : "Loop", shortcut_label("\u2318L"), UiElement::of(UiKind::MenuLoop)});
  if (trim_is_set(clip)) {
    items.push_back({"Crop", trim_range_label(clip), UiElement::of(UiKind::MenuCrop)});
    items.push_back(
        {"Save as new clip", shortcut_label("\u2318D"), UiElement::of(UiKind::MenuNewClip)});
  }
  // Anything other than an object under this key counts as no full take, and the row is left out.
  const auto full_take = clip.extra.find("fullTake");
  if (full_take != clip.extra.end() && full_take->second.is_object())
    items.push_back({"Restore full take", "", UiElement::of(UiKind::MenuRestore)});
  return items;
}

Point clip_menu_origin(Point at, double width, double height, double pane_left,
                       double menu_height) {
  // The card's right edge stays 40 px and its bottom 124 px inside the window. In a window 1000
  // wide, a click at 900 opens the menu at 664.
  const double x = std::min(at.x, width - 40 - kMenuWidth);
  const double y = std::min(at.y, height - 124 - menu_height);
  // When the window is too small for both bounds, the lower bound wins.
  return {std::max(x, pane_left + 40), std::max(y, 260.0)};
}

Point row_menu_origin(Point at, double width, double height) {
  // The lower bound is applied last, so a window too small for the menu still shows its top-left
  // corner. std::clamp would not do, since it is undefined when the bounds cross.
  return {std::max(std::min(at.x, width - 8 - kMenuWidth), 8.0),
          std::max(std::min(at.y, height - 8 - kRowMenuHeight), 8.0)};
}

void draw_clip_menu(PaneContext& pane) {
  const FrameView& v = pane.view;
  // The index is checked against the clips before use, so a selection past the end draws no menu.
  if (!v.clip_menu_at || !v.selected || *v.selected >= v.clips.size()) return;
  DisplayList& list = pane.list;
  const double w = v.width, h = v.height;
  push_rect_fill(list, SCRIM, {0, 0, w, h});
  pane.regions.push_back({0, 0, w, h, UiElement::of(UiKind::Scrim)});

  const std::vector<MenuItem> items = clip_menu_items(v.clips[*v.selected], v.hints.loop_on);
  const std::size_t n = items.size();
  // The separator's 17 px count only when there is a row below it: one row gives 56, four give
  // 193. The loop below must advance y by the same amounts.
  const double menu_h = 16 + 40 * double(n) + (n >= 2 ? 17 : 0);
  const Point at{v.clip_menu_at->first, v.clip_menu_at->second};
  const Point origin = clip_menu_origin(at, w, h, pane.layout.pane_left, menu_h);
  const Rect card{origin.x, origin.y, origin.x + kMenuWidth, origin.y + menu_h};
  draw_popover_card(list, card);
  const double x0 = card.x0 + 8, x1 = card.x1 - 8;
  double y = card.y0 + 8;
  for (std::size_t i = 0; i < n; ++i) {
    draw_context_row(pane, x0, x1, y, items[i], true, STYLE_SMALL_FIGURES);
    y += 40;
    if (i == 0 && n >= 2) {
      draw_hairline(list, card.x0, card.x1, y + 8);
      y += 17;
    }
  }
}

void draw_row_menu(PaneContext& pane) {
  const FrameView& v = pane.view;
  if (!v.row_menu_at) return;
  DisplayList& list = pane.list;
  pane.regions.push_back({0, 0, v.width, v.height, UiElement::of(UiKind::RowMenuOutside)});
  const Point origin =
      row_menu_origin({v.row_menu_at->first, v.row_menu_at->second}, v.width, v.height);
  const Rect card{origin.x, origin.y, origin.x + kMenuWidth, origin.y + kRowMenuHeight};
  draw_popover_card(list, card);
  // Built once on the first draw and reused afterwards. The index in each element tells the rows
  // apart, so it has to follow the order of the labels.
  static const MenuItem items[] = {
      {"Rename", "Enter", UiElement::indexed(UiKind::RowMenu, 0)},
      {"Show in Explorer", "", UiElement::indexed(UiKind::RowMenu, 1)},
      {"Export Audio\u2026", shortcut_label("\u2318E"), UiElement::indexed(UiKind::RowMenu, 2)},
      {"Copy", shortcut_label("\u2318C"), UiElement::indexed(UiKind::RowMenu, 3)},
      {"Delete", "Del", UiElement::indexed(UiKind::RowMenu, 4)},
  };
  const double x0 = card.x0 + 8, x1 = card.x1 - 8;
  double y = card.y0 + 8;
  for (std::size_t i = 0; i < 5; ++i) {
    // The separator sets Delete apart from the other rows.
    if (i == 4) {
      draw_hairline(list, card.x0, card.x1, y + 8);
      y += 17;
    }
    draw_context_row(pane, x0, x1, y, items[i], false, STYLE_SMALL);
    y += 40;
  }
}

}  // namespace zib
