// The per-frame hint record of the trim handles and the chord lane: which
// handle pills show, the free-move hint, whether a moving trim edge sits on the
// beat grid, and the eased values those painters need.
#pragma once

#include "draw/frame_view.h"

namespace zib {

struct AppState;

// `layout` places the timeline whose beat grid the moving trim edge is tested against.
TransientHints transient_hints(const AppState& app, const PaneLayout& layout,
                               platform::Instant now);

}  // namespace zib
