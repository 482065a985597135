// The selected clip's view in the main window: its geometry, zoom, the trim's
// least gap, nudges of a trim handle, and the player following the trim.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "draw/clip_view.h"
#include "draw/frame_view.h"
#include "state/app_state.h"

namespace zib {

struct ClipViewGeometry {
  double width = 0;          // logical window width W
  double height_excess = 0;  // logical height − 760
  double list_content_width = 0;
  double list_width = 0;  // L: 0 when the list is not shown
  double view_height = 0;
  bool list_shown = false;
  bool zoomed = false;
  std::optional<std::pair<double, double>> zoom_range;
  std::uint64_t columns = 133;  // N, 5 logical pixels each
  double trim_span_start = 0, trim_span_end = 1;
  double scale = 1;   // clip fraction to timeline fraction
  double offset = 0;  // the clip fraction at the timeline's left
  bool auto_trimmed = false;
};

// The columns of a clip view without a main window to measure.
inline constexpr std::uint64_t kWindowlessColumns = 133;

// None without a main window.
std::optional<ClipViewGeometry> clip_view_geometry(const AppState& app, double silence_start,
                                                   double silence_end);
// 133 without a main window.
std::uint64_t timeline_columns(const AppState& app);
// How `clip` maps onto the timeline as the trim edits see it: the window's
// columns and zoom, or without a window 133 columns and the unzoomed view.
ClipViewMapping clip_view_mapping(const AppState& app, const Recording& clip);

double min_trim_gap(const Recording& record);
// A looping clip's playing loop follows its trim; anything else that plays stops.
void follow_trim_in_player(AppState& app);
// Zooms about the play position when it is in view, else about the middle.
void zoom_by(AppState& app, double factor);
// Divides the visible span by `factor` (never below one peak a column, never
// past the unzoomed range), keeping `point` where it is when `at_point`.
void zoom_clip_view(AppState& app, double factor, bool at_point, double point);
// One beat line (or 0.01 of the clip off the grid or with Ctrl) left or right.
void nudge_trim_handle(AppState& app, HandleSide side, bool right);

}  // namespace zib
