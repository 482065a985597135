// The tray menu: a borderless popup of our own drawing that a click on the
// notification-area icon opens beside it (a second click, Escape, the focus
// going elsewhere or a chosen item closes it), and the items' actions.
#pragma once

#include <optional>

#include "platform/event_loop.h"
#include "platform/window.h"
#include "state/app_event.h"
#include "state/app_state.h"
#include "ui/tray_menu_items.h"

namespace zib {

// A click on the icon: during a take it stops the take and shows the main
// window; otherwise it opens the menu beside the icon, or closes an open one.
void on_tray_clicked(AppState& app, platform::EventLoop& loop, const app_event::TrayClicked& icon);

// Where the menu's window goes (device pixels): centred on the icon and kept
// 8 px (scaled) inside the work area's sides, above an icon in the lower half
// of the work area and below one in the upper half.
platform::PixelPoint tray_menu_position(const app_event::TrayClicked& icon, double scale,
                                        double menu_height, platform::PixelRect work_area);

// Hides the menu and gives the keyboard back to the window that had it.
void close_tray_menu(AppState& app);

// Runs a menu item (closing the menu first).
void on_tray_action(AppState& app, platform::EventLoop& loop, TrayAction action);

// Closes the menu when it lost the keyboard and did not get it back.
void tray_menu_idle_step(AppState& app);

// Repaints the menu window, when it exists, from the state.
void paint_tray_menu(AppState& app);

// Events of the menu window: hover, clicks, Escape, arrows and Enter, focus.
void route_tray_window_event(AppState& app, platform::EventLoop& loop,
                             const platform::WindowEvent& e);

}  // namespace zib
