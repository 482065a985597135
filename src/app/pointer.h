// The pointer over the main window: hover and cursor, clicks against drags,
// the trim, selection, navigator and zoom-row gestures, context menus, the
// wheel and pinch, and the start of a clip dragged out.
#pragma once

#include "platform/event_loop.h"
#include "platform/window.h"
#include "state/app_state.h"

namespace zib {

// Presses, releases, moves, the pointer leaving, the wheel (and pinch) of the main window.
void on_pointer_event(AppState& app, platform::EventLoop& loop, const platform::WindowEvent& e);

}  // namespace zib
