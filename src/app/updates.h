// Software updates on the UI thread: the scheduled checks (10 s after the first
// start, then every 24 hours), the interactive check, the statuses that drive
// the update window, its buttons, its painting and its window events.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/event_loop.h"
#include "state/app_state.h"
#include "update/status.h"

namespace zib {

// A sink that posts each status to the loop as an UpdateStatus event.
std::shared_ptr<UpdateStatusSink> make_update_sink(platform::EventProxy proxy);

// The feed address: ZIB_UPDATE_FEED when it names an https address (a test
// or a private mirror), else the maker's.
std::string update_feed_from_environment();

// The first start's step: the first scheduled check 10 s from now.
void start_update_scheduler(AppState& app);

// The idle tick's step: a due scheduled check starts, and the pulsing status
// of the update window is repainted. Returns when it wants to run again.
std::optional<platform::Instant> update_step(AppState& app, platform::Instant now);

// "Check for Updates…": an interactive check unless one is still pending.
void check_for_updates_now(AppState& app);

// One UpdateStatus event.
void on_update_status(AppState& app, platform::EventLoop& loop, const UpdateStatus& status);

// The update window's buttons: 1 install, 2 close, 3 done.
void on_update_button(AppState& app, int choice);

// The choice a use of the card's button is: close 2, the main button 1 while
// an update is offered and 3 otherwise.
int update_choice_for(const AppState& app, const UiElement& element);

// Draws the update window's card, fits the window's height to it and presents it.
void paint_update_window(AppState& app);

// The events of the update window; false for those of other windows.
bool route_update_window_event(AppState& app, const platform::WindowEvent& e);

}  // namespace zib
