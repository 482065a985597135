// The frame builder's watches: at the start of every main-view frame the state
// is compared with what the previous frame saw, and each change that starts an
// animation stamps its instant (an empty one while the desktop has animations
// off, so the animation stands at its end at once).
#pragma once

#include "draw/frame_view.h"
#include "platform/event_loop.h"

namespace zib {

struct AppState;

// Runs the watches in their fixed order and remembers this frame's values.
void run_animation_watches(AppState& app, const TransientHints& hints, platform::Instant now,
                           bool animations_on);

}  // namespace zib
