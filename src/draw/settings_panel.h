// The settings panel: a light card of five rows (record shortcut, tray icon,
// volume normalising, export quality, usage sharing) in the middle of the
// window over a dark scrim. It only shows and reports; the click dispatcher
// changes the settings.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "draw/pending_painters.h"

namespace zib {

struct SettingsRow {
  UiKind kind;
  std::string title;
  std::string value;  // "On", "Off" or a text
  std::optional<std::string> description;
};

// The five rows as the panel shows them now.
std::vector<SettingsRow> settings_rows(const FrameView::SettingsPanel& panel);

// A row's height: 56, or 56 + 20 per estimated description line (its
// single-line width at 16 px over 338 px, at least one).
double settings_row_height(TextEngine& text, const SettingsRow& row);

void draw_settings_panel_card(PaneContext& pane, const FrameView::SettingsPanel& panel);

}  // namespace zib
