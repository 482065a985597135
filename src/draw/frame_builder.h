// The main window's frame builder: every redraw samples the application state
// into a frame view, draws the whole main view (or the permission screen) in a
// fixed order and returns the drawing commands with the hit regions that the
// window uses for clicks, hover, tooltips and accessibility.
#pragma once

#include <string>
#include <string_view>

#include "text/text.h"
#include "ui/ui_element.h"

namespace zib {

struct AppState;

// Fills `out` with the frame of a window of width x height logical pixels.
// Writes only the state's animation instants, watch memory, latched take times
// and peaks cache; never fails.
void build_frame(FrameOutput& out, AppState& app, TextEngine& text, double width, double height);
// The same with the state's own text engine (a background alone without one).
void build_frame(FrameOutput& out, AppState& app, double width, double height);

// The key hint shown beside menu rows and buttons: "⌘F" becomes "Ctrl+F" (and
// E, C, L, D, Z, ","); any other label is returned unchanged.
std::string shortcut_label(std::string_view label);

}  // namespace zib
