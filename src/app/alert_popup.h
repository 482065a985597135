// The alert popup: a borderless window of our own drawing that shows the front
// alert of the queue as a card, centred over the main window (or its monitor
// while the main window is hidden). Its pointer and keys answer the alert;
// while it shows, key and button presses of the other windows only bring it
// back to the front.
#pragma once

#include "platform/event_loop.h"
#include "platform/window.h"
#include "state/app_state.h"

namespace zib {

// Shows the front alert: creates the popup window once, sizes it to the card,
// places, paints, shows and focuses it. An alert whose popup cannot be made
// is logged and dropped, and the next one is tried, so that a broken popup
// never leaves the main window waiting for an answer nobody can give.
void open_popup_window(AppState& app, platform::EventLoop& loop);

// Repaints the popup from the front alert (nothing without either).
void paint_popup(AppState& app);

// The popup's outer position in device pixels: its card of `height_logical`
// centred on the centre of `over` (the main window's frame or a monitor,
// device pixels at `over_scale`), at the popup's own scale.
platform::PixelPoint alert_popup_position(platform::PixelRect over, double over_scale,
                                          double height_logical, double popup_scale);

// Events of the popup window: Enter answers the first button, Escape the
// second when there is one (else the first), a left click on a button answers
// it; the pointer hovers and presses the buttons.
void route_alert_window_event(AppState& app, platform::EventLoop& loop,
                              const platform::WindowEvent& e);

// A key or button of another window while the popup shows: the popup is
// brought to the front and the event goes no further (true). Another window
// gaining the focus gives it back to the popup (and goes on).
bool alert_holds_input(AppState& app, const platform::WindowEvent& e);

}  // namespace zib
