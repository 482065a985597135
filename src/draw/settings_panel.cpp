/*
 * Draws the settings card over a scrim from a snapshot of the settings. settings_rows turns the
 * values into texts, settings_row_height estimates the space each row needs, and
 * draw_settings_panel_card adds the heights up to centre the card before it draws anything on it.
 * The same heights then place the rows, so measuring and drawing have to use the same row list.
 * Clicks are only described, as regions.
 */
#include "draw/settings_panel.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "draw/helpers.h"
#include "draw/palette.h"
#include "draw/popover_card.h"

namespace zib {

namespace {

constexpr double kCardWidth = 480;
// Used both to estimate a description's lines and to wrap it; if the two differed, text could run
// out of its row.
constexpr double kWrapWidth = 338;
constexpr TextStyle STYLE_DESCRIPTION{20, 16, 0, false};

std::string on_off(bool on) {
  return on ? "On" : "Off";
}

}  // namespace

std::vector<SettingsRow> settings_rows(const FrameView::SettingsPanel& p) {
  // Any value other than "studio" is shown as Standard.
  const bool studio = p.export_quality == "studio";
  // While the panel waits for keys, the prompt replaces the current shortcut. The non-breaking
  // spaces keep a line from ending between the words they join.
  return {
      {UiKind::SettingShortcut, "Record shortcut",
       p.waiting_for_keys ? "Press keys" : p.record_shortcut.value_or("None"), p.shortcut_message},
      {UiKind::SettingMenuBar, "Show in the\u00A0tray", on_off(p.shows_in_tray), std::nullopt},
      {UiKind::SettingNormalize, "Normalize\u00A0volume", on_off(p.normalize_volume),
       "Brings quiet clips\u00A0up."},
      {UiKind::SettingQuality, "Export\u00A0quality", studio ? "Studio" : "Standard",
       studio
           ? "24-bit WAV and AIFF, up to 96 kHz. Bigger files. MP3 and M4A don\u2019t\u00A0change."
           : "16-bit, 48 kHz WAV and AIFF. MP3 and M4A don\u2019t\u00A0change."},
      {UiKind::SettingUsage, "Share anonymous\u00A0usage", on_off(p.share_usage),
       "Counts only. Never your audio or file\u00A0names."},
  };
}

double settings_row_height(TextEngine& text, const SettingsRow& row) {
  if (!row.description) return 56;
  const double d = text_width(text, *row.description, STYLE_DESCRIPTION);
  // Divides the unwrapped width by the wrap width and rounds up: 700 px gives 3 lines and a height
  // of 116. An empty description still counts as one line.
  return 56 + 20 * std::max(1.0, std::ceil(d / kWrapWidth));
}

void draw_settings_panel_card(PaneContext& pane, const FrameView::SettingsPanel& panel) {
  DisplayList& list = pane.list;
  TextEngine& text = pane.text;
  const FrameView& v = pane.view;
  const double w = v.width, h = v.height;
  push_rect_fill(list, SCRIM, {0, 0, w, h});
  pane.regions.push_back({0, 0, w, h, UiElement::of(UiKind::SettingsClose)});

  const std::vector<SettingsRow> rows = settings_rows(panel);
  std::vector<double> heights;
  // 80 px for the heading and 10 below the last row. Rows adding up to 360 make a card of 450,
  // which starts at 125 in a window 700 high.
  double total = 80 + 10;
  for (const SettingsRow& row : rows) total += heights.emplace_back(settings_row_height(text, row));
  const double x = std::round((w - kCardWidth) / 2), y = std::round((h - total) / 2);
  const Rect card{x, y, x + kCardWidth, y + total};
  push_rounded_rect_fill(
      list, Affine::identity(), TOAST_CARD,
      RoundedRect::uniform(card, std::min(24.0, std::min(kCardWidth, total) / 2)));
  pane.regions.push_back({card.x0, card.y0, card.x1, card.y1, UiElement::of(UiKind::Scrim)});

  draw_text_centered(list, text, "Settings", x + 16, y + 26, STYLE_HEADLINE, TOAST_INK);
  const double cx = x + kCardWidth - 30, cy = y + 45;
  push_circle(list, TOAST_BUTTON, {cx, cy}, 14);
  StrokeStyle cross;
  cross.width = 1.5;
  cross.join = LineJoin::Round;
  cross.start_cap = cross.end_cap = LineCap::Round;
  const PathElement strokes[] = {
      PathElement::move_to({cx - 6, cy - 6}), PathElement::line_to({cx + 6, cy + 6}),
      PathElement::move_to({cx + 6, cy - 6}), PathElement::line_to({cx - 6, cy + 6})};
  push_stroke_path(list, cross, TOAST_INK, strokes);
  pane.regions.push_back(
      {cx - 14, cy - 14, cx + 14, cy + 14, UiElement::of(UiKind::SettingsClose)});

  const Rgba dim = faded(TOAST_INK, 0.68f);
  double top = y + 80;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const SettingsRow& row = rows[i];
    const double rh = heights[i];
    // The divider belongs to the row below it, so the first row has none.
    if (i > 0) push_rect_fill(list, faded(TOAST_INK, 0.16f), {x + 16, top, x + 464, top + 1});
    // A title without a description is centred in its row, 16 px down in a 56-px one.
    draw_text_centered(list, text, row.title, x + 16,
                       row.description ? top + 14 : top + (rh - 24) / 2, STYLE_TITLE, TOAST_INK);
    if (row.description) {
      // Lives until the closing brace, so it covers only the description.
      ScopedTextStrokeWidth lighter(0.2);
      draw_wrapped_text(text, list, *row.description, x + 16, top + 42, kWrapWidth, 16, 20, dim);
    }
    Rgba value_color = row.value == "Off" ? dim : TOAST_INK;
    if (row.kind == UiKind::SettingShortcut && panel.waiting_for_keys) {
      // One pulse lasts 1.4 s. The opacity falls from 0.68 at the start to 0.136 after 0.7 s and
      // rises again.
      const double pulse = std::cos(2 * std::numbers::pi * v.clock_s / 1.4) * 0.5 + 0.5;
      value_color = faded(TOAST_INK, float((pulse * 0.8 + 0.2) * 0.68));
    }
    const double value_w = text_width(text, row.value, STYLE_BODY);
    draw_text_centered(list, text, row.value, x + 464 - value_w, top + (rh - 20) / 2, STYLE_BODY,
                       value_color);
    pane.regions.push_back({x + 16, top, x + 464, top + rh, UiElement::of(row.kind)});
    top += rh;
  }
}

}  // namespace zib
