// The UI side of playback: what the main window starts and stops.
#pragma once

#include "state/app_state.h"

namespace zib {

// Stops what plays and forgets a load in flight, the paused position and the
// playing chord.
void stop_playback(AppState& app);

}  // namespace zib
