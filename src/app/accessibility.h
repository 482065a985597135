// The windows' accessibility bridges: the trees handed to them after frames
// (only once a screen reader has asked, and only when they changed), and the
// requests that come back as Accessibility events.
#pragma once

#include "platform/event_loop.h"
#include "platform/window.h"
#include "state/app_state.h"

namespace zib {

// The bridge of a new window; its requests come back through the loop as
// Accessibility events naming the window.
std::unique_ptr<platform::A11yAdapter> attach_window_accessibility(AppState& app,
                                                                   platform::Window& window);

// Hands the main window's tree to its bridge when a client listens and the
// tree differs from the last one handed over.
void update_accessibility(AppState& app);
// The same for the dialog trees of the alert popup and the update window.
void update_popup_accessibility(AppState& app);

// A screen reader's request on the main window: does what the pointer or the
// keys would do to the node's element.
void on_a11y_action(AppState& app, platform::EventLoop& loop, const platform::A11yRequest& request);
// A request on the alert popup (`alert_popup`) or the update window: Click
// does what a click on the button it names does.
void popup_a11y_action(AppState& app, platform::EventLoop& loop, bool alert_popup,
                       const platform::A11yRequest& request);

// Routes an Accessibility event to its window's side.
void handle_accessibility_event(AppState& app, platform::EventLoop& loop,
                                const app_event::Accessibility& event);

}  // namespace zib
