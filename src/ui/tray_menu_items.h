// The tray menu's entries: what each item does, its label, and the menu's
// height, which follows from the entries alone (logical pixels).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zib {

// The menu's actions; the numbers are the items' ids.
enum class TrayAction : int {
  StartRecording = 0,
  Open = 1,
  Source = 2,
  Settings = 3,
  CheckForUpdates = 7,
  Quit = 8,
};

struct TrayMenuItem {
  bool separator = false;
  TrayAction action = TrayAction::StartRecording;  // items only
  std::string label;
};

inline constexpr double kTrayMenuWidthPx = 232;

// Top to bottom, separators between the groups.
std::vector<TrayMenuItem> tray_menu_items();
// 5 px above and below, 30 per item, 11 per separator (234 for the menu).
double tray_menu_height(const std::vector<TrayMenuItem>& items);
double tray_menu_height();

// A rectangle of an enabled item, logical pixels of the menu window.
struct TrayMenuRegion {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  TrayAction action = TrayAction::StartRecording;
  friend bool operator==(const TrayMenuRegion&, const TrayMenuRegion&) = default;
};

// The action of the first region holding the point (left and top edges inside).
std::optional<TrayAction> tray_action_at(const std::vector<TrayMenuRegion>& regions, double x,
                                         double y);

}  // namespace zib
