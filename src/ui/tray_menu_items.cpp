/*
 * Supplies the tray menu's entries in display order, adds up the menu's height and finds the
 * action under a point.
 */
#include "ui/tray_menu_items.h"

namespace zib {

namespace {

constexpr double kPaddingPx = 5;
constexpr double kItemHeightPx = 30;
constexpr double kSeparatorHeightPx = 11;

TrayMenuItem item(TrayAction action, std::string label) {
  return {false, action, std::move(label)};
}
// The action here only fills the field, so readers must test separator before using it.
TrayMenuItem separator() {
  return {true, TrayAction::StartRecording, {}};
}

}  // namespace

std::vector<TrayMenuItem> tray_menu_items() {
  return {item(TrayAction::StartRecording, "Start recording"),
          item(TrayAction::Open, "Open ZIB"),
          separator(),
          item(TrayAction::Source, "Source"),
          separator(),
          item(TrayAction::Settings, "Settings\u2026"),
          separator(),
          item(TrayAction::CheckForUpdates, "Check for Updates\u2026"),
          separator(),
          item(TrayAction::Quit, "Quit ZIB")};
}

// The padding counts once above and once below: the standard menu has six items and four
// separators, so 10 + 180 + 44 = 234 px.
double tray_menu_height(const std::vector<TrayMenuItem>& items) {
  double h = 2 * kPaddingPx;
  for (const TrayMenuItem& i : items) h += i.separator ? kSeparatorHeightPx : kItemHeightPx;
  return h;
}

double tray_menu_height() {
  return tray_menu_height(tray_menu_items());
}

std::optional<TrayAction> tray_action_at(const std::vector<TrayMenuRegion>& regions, double x,
                                         double y) {
  for (const TrayMenuRegion& r : regions) {
    // The right and bottom edges are excluded, so a point on the border of two adjoining regions
    // belongs to one of them.
    if (x >= r.x0 && x < r.x1 && y >= r.y0 && y < r.y1) return r.action;
  }
  return std::nullopt;
}

}  // namespace zib
