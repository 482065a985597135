// Keys of the main window: Ctrl shortcuts as named commands, the focused text
// field, the record shortcut's capture, the settings panel and the main view.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/event_loop.h"
#include "platform/window.h"
#include "state/app_state.h"

namespace zib {

// A key press of the main window, routed in that order (releases are ignored).
void on_key_event(AppState& app, platform::EventLoop& loop, const platform::WindowEvent& e);
void run_command(AppState& app, platform::EventLoop& loop, std::string_view name);

}  // namespace zib
