// The tray menu's picture: a dark rounded card 232 px wide with one row per
// item (label at the left, a hint or the current source at the right) and
// hairlines between the groups. Logical pixels from the menu window's top-left.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "render/display_list.h"
#include "text/text.h"
#include "ui/tray_menu_items.h"

namespace zib {

struct TrayMenuLook {
  std::optional<TrayAction> hovered;
  std::optional<std::string> shortcut_label;  // the record shortcut, none without one
  std::string source_label;
  bool update_check_running = false;  // "Check for Updates…" is disabled meanwhile
  bool high_contrast = false;
};

// Draws the menu and returns the regions of its enabled items, top to bottom.
std::vector<TrayMenuRegion> draw_tray_menu(DisplayList& list, TextEngine& text,
                                           const TrayMenuLook& look);

// The source label cut from its end, code point by code point, with "…"
// until it is no wider than `max_width` at 14 px (or down to one character).
std::string shorten_source_label(TextEngine& text, std::string_view label, double max_width);

}  // namespace zib
