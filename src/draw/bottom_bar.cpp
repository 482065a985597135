/*
 * Chooses between the buttons of a take and those of a selected clip, and draws nothing when
 * neither applies. Buttons are placed inwards from both ends of the pane, and the rectangle
 * draw_button returns for an outer button gives the position of its inner neighbour, so Play comes
 * before Auto-trim and Export before Delete.
 */
#include "draw/bottom_bar.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "draw/frame_builder.h"
#include "draw/helpers.h"

namespace zib {

// The hint adds its width and a 12 px gap between the 20 px side paddings: a widest label of 70
// with a hint of 24 gives 70 + 20 + 36 + 20 = 146.
double export_button_width(TextEngine& text, std::string_view hint) {
  double widest = 0;
  for (std::string_view label : {"Export", "Copied", "Not copied", "Saved"}) {
    const double hint_w = hint.empty() ? 0 : text_width(text, hint, STYLE_BODY) + 12;
    widest = std::max(widest, text_width(text, label, STYLE_BODY) + 20 + hint_w + 20);
  }
  return widest;
}

void draw_bottom_bar(DisplayList& list, TextEngine& text, std::vector<HitRegion>& regions,
                     const FrameView& view, const PaneLayout& layout) {
  const double y = 670 + layout.height_offset;
  const double xl = layout.pane_left + 32, xr = layout.width - 32;
  const bool wide = xr - xl >= 620;
  const double gap = wide ? 8 : 6;
  auto hint = [&](std::string_view h) {
    return wide ? std::optional<std::string_view>(h) : std::nullopt;
  };
  auto button = [&](UiKind kind, double x, bool right, std::string_view label,
                    std::optional<std::string_view> h, ButtonStyle style, double min_width) {
    return draw_button(list, text, regions, view, UiElement::of(kind), x, y, right, label, h, style,
                       12, min_width);
  };
  constexpr double natural = std::numeric_limits<double>::quiet_NaN();
  if (view.take_status != 2) {
    button(UiKind::Play, xl, false, view.take_paused ? "Resume" : "Pause", hint("Space"),
           ButtonStyle::Light, natural);
    button(UiKind::Discard, xr, true, "Discard", std::nullopt, ButtonStyle::Dark, natural);
    return;
  }
  if (!view.selected) return;
  const Rect play = button(UiKind::Play, xl, false, view.player_exists ? "Pause" : "Play",
                           hint("Space"), ButtonStyle::Light, natural);
  // The On or Off text bypasses hint(), so unlike the key hints it stays in a narrow pane, where
  // it is the state shown to the user.
  button(UiKind::AutoTrim, play.x1 + gap, false, "Auto-trim",
         std::optional<std::string_view>(view.auto_trim ? "On" : "Off"), ButtonStyle::Dark,
         natural);
  const std::string shortcut = shortcut_label("\u2318E");
  const std::string_view export_hint = view.handout_percent ? *view.handout_percent : shortcut;
  // The minimum width is measured with the shortcut even while a percentage is shown, so it does
  // not change as the percentage counts or the label flashes.
  const Rect exported =
      button(UiKind::Export, xr, true, view.export_flash ? *view.export_flash : "Export",
             hint(export_hint), ButtonStyle::Dark, export_button_width(text, wide ? shortcut : ""));
  button(UiKind::Delete, exported.x0 - gap, true, "Delete", std::nullopt, ButtonStyle::Dark,
         natural);
}

}  // namespace zib
