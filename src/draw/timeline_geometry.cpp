/*
 * Turns window layout into a timeline of 5 px columns and converts clip fractions to pixels, grid
 * lines and trim edges on it. Callers build the geometry first, derive a mapping from its column
 * count, and pass that mapping to the pixel and grid functions. Nothing is stored here, so results
 * hold only for the layout they were made from.
 */
#include "draw/timeline_geometry.h"

#include <algorithm>
#include <cmath>

#include "base/numeric.h"

namespace zib {

TimelineGeometry timeline_geometry(const PaneLayout& layout) {
  TimelineGeometry g;
  g.left = layout.pane_left + 40;
  g.right = layout.width - 40;
  // At least one column, so the width is never below 2 px.
  g.columns = std::max<std::uint64_t>(timeline_columns(layout), 1);
  g.width = 5.0 * double(g.columns) - 3;
  g.height = layout.clip_view_height;
  g.wave_bottom = 300 + layout.clip_view_height;
  g.dh = layout.height_offset;
  return g;
}

double timeline_width_px(double width, double pane_left) {
  const double n = std::max(1.0, std::floor(((width - 40) - (pane_left + 40) + 3) / 5));
  // For a width of 1000 and a pane at 300, 623 / 5 floors to 124 columns, giving 617 px.
  return 5 * n - 3;
}

ClipViewMapping clip_mapping(const Recording& clip, const TimelineGeometry& g, bool auto_trim) {
  return clip_view_window(clip.silence_start, clip.silence_end, g.columns, auto_trim);
}

double fraction_px(const ClipViewMapping& m, double fraction) {
  return (fraction - m.offset) * m.scale * 5.0 * double(m.columns);
}

std::optional<GridLines> clip_grid(const Recording& clip, const ClipViewMapping& m) {
  return beat_grid_lines(clip, double(m.columns), m.scale);
}

std::int64_t last_grid_line(const GridLines& grid) {
  // Written as a negation so that a NaN spacing is rejected too.
  if (!(grid.spacing > 0)) return 0;
  // The small addition keeps a last line that rounding error has pushed just below a whole number,
  // such as 7.9999999999.
  return std::max<std::int64_t>(
      sat_cast<std::int64_t>(std::floor((grid.end - grid.first) / grid.spacing + 1e-9)), 0);
}

std::optional<std::int64_t> grid_line_at(const GridLines& grid, double fraction) {
  if (!(grid.spacing > 0)) return std::nullopt;
  const auto k = sat_cast<std::int64_t>(std::round((fraction - grid.first) / grid.spacing));
  if (k < 0 || k > last_grid_line(grid)) return std::nullopt;
  if (std::abs(fraction - (grid.first + double(k) * grid.spacing)) >= 1e-6) return std::nullopt;
  return k;
}

bool is_bar_line(const GridLines& grid, std::int64_t line) {
  if (grid.beats_per_line != 1) return true;
  const std::int64_t origin = ((grid.phase % 4) + 4) % 4;
  return ((line - origin) % 4 + 4) % 4 == 0;
}

double trim_edge_px(const ClipViewMapping& m, const std::optional<GridLines>& grid, double fraction,
                    bool start) {
  if (grid && grid_line_at(*grid, fraction)) {
    const double x = std::round(fraction_px(m, fraction) - 2.5);
    return start ? std::max(x, 0.0) : x;
  }
  // Off the grid, a column belongs to the trim when its centre does. With 100 columns, scale 1 and
  // offset 0, a fraction of 0.25 gives 24.5: a start rounds up to column 25 and an end closes
  // after column 24, both at 125 px, so adjoining edges meet.
  const double n = double(m.columns);
  const double cols = (fraction - m.offset) * m.scale * n - 0.5;
  if (start) return 5 * std::max(0.0, std::ceil(cols));
  return 5 * (std::min(std::floor(cols), n - 1) + 1);
}

}  // namespace zib
