// What floats above the panes, in drawing order: the popovers and menus
// (each through the popover frame with its opening motion), the toast card
// rising into place, and at the very end the focus ring and the overlay shown
// while files are dragged over the window. The settings panel is drawn
// between the toast card and the focus ring.
#pragma once

#include <optional>
#include <string>

#include "draw/pending_painters.h"

namespace zib {

// "Drop to analyze", "Drop to analyze 7 files", "Drop to analyze 50 of 51 files".
std::string drop_overlay_text(std::optional<std::size_t> audio_files);

// The focus ring's rounded rectangle for a region: 3.5 px outside it, a pill
// for regions at least 44 high, else corners of 6.
RoundedRect focus_ring_shape(const HitRegion& region);

}  // namespace zib
