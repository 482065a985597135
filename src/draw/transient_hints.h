// The per-frame hint record of the trim handles and the chord lane: which
// handle pills show, the free-move hint, whether a moving trim edge sits on the
// beat grid, and the eased values those painters need.
#pragma once

#include "draw/frame_view.h"

namespace zib {

struct AppState;

TransientHints transient_hints(const AppState& app, platform::Instant now);

}  // namespace zib
