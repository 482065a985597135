// The record toggle: every way of pressing Record ends here.
#pragma once

#include "platform/event_loop.h"
#include "state/app_state.h"

namespace zib {

// Starts a take when none runs or is starting, finishes the running one
// otherwise.
void toggle_record(AppState& app, platform::EventLoop& loop);
// Stops the running take without keeping it.
void discard_take(AppState& app, platform::EventLoop& loop);

}  // namespace zib
