// Toasts and alerts on the UI thread: the one way a short message or a failure
// reaches the user from the application's own handlers.
#pragma once

#include <optional>
#include <string>

#include "platform/event_loop.h"
#include "state/app_state.h"

namespace zib {

// Stores `text` in `slot` until now + `seconds` and asks for a redraw.
void show_toast(AppState& app, std::optional<Toast>& slot, std::string text, double seconds);

// Appends an alert to the queue and opens the popup when none was showing.
void queue_alert(AppState& app, platform::EventLoop& loop, Alert alert);
// The plain form: one "OK" button, no actions.
void queue_alert(AppState& app, platform::EventLoop& loop, std::string title, std::string body);

// The front alert answered with its first button (true) or its second.
void answer_alert(AppState& app, platform::EventLoop& loop, bool first);

}  // namespace zib
