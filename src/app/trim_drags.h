// Drags of the trim handles, selections across the waveform and the zoomed
// view's navigator strip.
#pragma once

#include <optional>

#include "model/beat_grid.h"
#include "state/app_state.h"

namespace zib {

struct NavigatorGeometry {
  double full_start = 0, full_end = 1;
  double strip_left_px = 0, strip_width_px = 0;
};

// The clip fraction under logical x on the timeline; none without a window.
std::optional<double> timeline_fraction_at(const AppState& app, double x);
void drag_trim_handle(AppState& app, double fraction);
double snap_trim_position(const Recording& record, TrimDrag& drag, double fraction, bool free,
                          const std::optional<GridLines>& grid);
void end_trim_drag(AppState& app);
void drag_selection(AppState& app, double anchor, double fraction);
// A change of the modifier keys applies a running drag again where it was asked to go.
void reapply_trim_drag(AppState& app);
std::optional<NavigatorGeometry> navigator_geometry(const AppState& app);
void drag_navigator(AppState& app, bool press);
void set_visible_start(AppState& app, double fraction);
void pan_clip_view(AppState& app, double amount);
void set_visible_range(AppState& app, double a, double b);

}  // namespace zib
