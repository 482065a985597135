// The clip pane's timeline geometry and beat-grid arithmetic that the
// waveform, chord lane, ruler and handles share: where the timeline sits, how
// a clip fraction becomes a pixel, and how a trim edge snaps onto a grid line.
#pragma once

#include <cstdint>
#include <optional>

#include "draw/clip_view.h"
#include "draw/frame_view.h"
#include "model/beat_grid.h"
#include "model/recording.h"

namespace zib {

struct TimelineGeometry {
  double left = 0;            // tl: the timeline's left edge
  double right = 0;           // width - 40
  std::uint64_t columns = 1;  // n
  double width = 2;           // tw = 5n - 3
  double wave_bottom = 572;   // 300 + clip view height
  double height = 272;        // clip view height
  double dh = 0;              // window height - 760
};

TimelineGeometry timeline_geometry(const PaneLayout& layout);
// tw = 5n - 3 for a window width and the clip pane's left edge.
double timeline_width_px(double width, double pane_left);

// The mapping of a clip onto this timeline (the zoom slot as the builder set it).
ClipViewMapping clip_mapping(const Recording& clip, const TimelineGeometry& g, bool auto_trim);

// x = (f - offset) * scale * 5n, unrounded.
double fraction_px(const ClipViewMapping& m, double fraction);

// The clip's beat grid at this mapping's scale, when it has one.
std::optional<GridLines> clip_grid(const Recording& clip, const ClipViewMapping& m);

// The index of the grid's last line (never negative).
std::int64_t last_grid_line(const GridLines& grid);
// The nearest line's index when `fraction` lies within 1e-6 of a line.
std::optional<std::int64_t> grid_line_at(const GridLines& grid, double fraction);
// A bar line index in beat grids (every fourth beat from the bar origin).
bool is_bar_line(const GridLines& grid, std::int64_t line);

// The pixel of a trim start (`start` true) or end edge: on its grid line when
// it lies on one, else on the column grid. Not capped at the timeline's end.
double trim_edge_px(const ClipViewMapping& m, const std::optional<GridLines>& grid, double fraction,
                    bool start);

}  // namespace zib
