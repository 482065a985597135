/*
 * Paints the card first and then walks the items with a running y, drawing each row and recording
 * a hit region for those that can be chosen. The card's height comes from tray_menu_height before
 * any row is drawn, so the row and separator steps here have to agree with it. Text is measured
 * with the same sizes it is drawn in, which is what keeps hints right-aligned and the source label
 * within its room.
 */
#include "draw/tray_menu.h"

#include <algorithm>

#include "draw/frame_builder.h"
#include "draw/palette.h"

namespace zib {

namespace {

constexpr float kLabelSizePx = 16;
constexpr float kHintSizePx = 14;
constexpr double kItemHeightPx = 30;
constexpr double kSeparatorHeightPx = 11;
constexpr double kLabelLeftPx = 14;
constexpr double kHoveredLabelLeftPx = 17;
constexpr double kHintRightPx = 218;
constexpr double kSourceRightPx = 205;
const std::string kEllipsis = "\u2026";

double width_of(TextEngine& text, std::string_view s, float size) {
  return layout_text(text, s, size, 0, false)->width;
}

// Measuring a fixed sample gives each string of one size the same vertical offset, whatever
// letters it holds.
double ag_height(TextEngine& text, float size) {
  const SharedLayout reference = layout_text(text, "Ag", size, 0, false);
  return reference->lines.empty() ? 0 : reference->lines.front().height;
}

// Text centred vertically in a box of `box` px from `top`, left-aligned at x.
void text_in_box(DisplayList& list, TextEngine& text, std::string_view s, double x, double top,
                 double box, float size, Rgba color) {
  draw_text(text, list, s, x, top + (box - ag_height(text, size)) / 2, size, 0, false, color);
}

void right_aligned(DisplayList& list, TextEngine& text, std::string_view s, double right,
                   double top, Rgba color) {
  text_in_box(list, text, s, right - width_of(text, s, kHintSizePx), top, 18, kHintSizePx, color);
}

// Counts the bytes that do not continue a UTF-8 sequence, so a three-byte "…" counts as one.
std::size_t code_points(std::string_view s) {
  return std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; });
}

}  // namespace

std::string shorten_source_label(TextEngine& text, std::string_view label, double max_width) {
  std::string s(label);
  // "abcd" becomes "abc…", then "ab…", then "a…", and at worst a lone "…", where the count of one
  // ends the loop even if it is still too wide.
  while (width_of(text, s, kHintSizePx) > max_width && code_points(s) >= 2) {
    // The old ellipsis goes first; otherwise the cut below would remove only that and the text
    // would never get shorter.
    if (s.ends_with(kEllipsis)) s.resize(s.size() - kEllipsis.size());
    // One code point off the end, never half of one.
    std::size_t end = s.size();
    while (end > 0 && (s[end - 1] & 0xC0) == 0x80) --end;
    // The loop above stopped just after a lead byte, so this step takes that byte too.
    if (end > 0) --end;
    s.resize(end);
    s += kEllipsis;
  }
  return s;
}

std::vector<TrayMenuRegion> draw_tray_menu(DisplayList& list, TextEngine& text,
                                           const TrayMenuLook& look) {
  const std::vector<TrayMenuItem> items = tray_menu_items();
  const double height = tray_menu_height(items);
  const double radius = std::min(16.0, std::min(kTrayMenuWidthPx, height) / 2);
  push_rounded_rect_fill(list, Affine::identity(), SURFACE,
                         RoundedRect::uniform({0, 0, kTrayMenuWidthPx, height}, radius));
  std::vector<TrayMenuRegion> regions;
  double y = 5;
  for (const TrayMenuItem& item : items) {
    if (item.separator) {
      // The hairline has 5 px above and below it, which makes up the 11 px step.
      push_rect_fill(list, HAIRLINE, {0, y + 5, kTrayMenuWidthPx, y + 6});
      y += kSeparatorHeightPx;
      continue;
    }
    const bool disabled = item.action == TrayAction::CheckForUpdates && look.update_check_running;
    // A disabled item ignores the pointer, so it neither shifts nor changes colour.
    const bool hovered = !disabled && look.hovered == item.action;
    const Rgba color = disabled  ? TEXT_DISABLED
                       : hovered ? TEXT
                                 : secondary_text(look.high_contrast);
    const double left = hovered ? kHoveredLabelLeftPx : kLabelLeftPx;
    // The 20 px box here, the 18 px hint box and the chevron all centre on y + 15.
    text_in_box(list, text, item.label, left, y + 5, 20, kLabelSizePx, color);
    if (item.action == TrayAction::StartRecording && look.shortcut_label &&
        !look.shortcut_label->empty()) {
      right_aligned(list, text, *look.shortcut_label, kHintRightPx, y + 6, color);
    } else if (item.action == TrayAction::Settings) {
      right_aligned(list, text, shortcut_label("\u2318,"), kHintRightPx, y + 6, color);
    } else if (item.action == TrayAction::Source) {
      StrokeStyle chevron;
      chevron.width = 1.2;
      chevron.miter_limit = 4;
      chevron.join = LineJoin::Round;
      chevron.start_cap = chevron.end_cap = LineCap::Round;
      const Path path{PathElement::move_to({213, y + 11}), PathElement::line_to({217, y + 15}),
                      PathElement::line_to({213, y + 19})};
      push_stroke_path(list, chevron, color, path);
      // The room is what is left after the label's 14 px inset and a 12 px gap: a 50 px label
      // leaves 129 px. The unhovered inset is used even on hover, so the source text is not cut
      // differently when the row shifts.
      const double room = kSourceRightPx - (width_of(text, item.label, kLabelSizePx) + 14 + 12);
      right_aligned(list, text, shorten_source_label(text, look.source_label, room), kSourceRightPx,
                    y + 6, color);
    }
    // A disabled row still takes its height but gets no region, so it cannot be hit.
    if (!disabled) regions.push_back({0, y, kTrayMenuWidthPx, y + kItemHeightPx, item.action});
    y += kItemHeightPx;
  }
  return regions;
}

}  // namespace zib
