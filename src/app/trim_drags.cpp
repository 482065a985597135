#include "app/trim_drags.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "app/app.h"
#include "app/clip_view.h"
#include "app/undo.h"
#include "base/numeric.h"
#include "draw/navigator.h"
#include "draw/timeline_geometry.h"
#include "platform/window.h"

namespace zib {

namespace {

// How close to its sound edge a handle must come to count as there.
constexpr double kEdgeReach = 0.03;
// Within this many pixels of the visible window's edge a press resizes it.
constexpr double kNavigatorEdgeGrab_px = 4;

// Ctrl without Alt lets a handle leave the beat grid.
bool moves_freely(std::uint32_t modifiers) {
  return (modifiers & platform::kModCtrl) && !(modifiers & platform::kModAlt);
}

// The fraction where a side's handle meets the sound, and whether it has silence before it.
double sound_edge(const Recording& clip, HandleSide side) {
  return side == HandleSide::Start ? clip.silence_start : 1 - clip.silence_end;
}
bool has_silence(const Recording& clip, HandleSide side) {
  return (side == HandleSide::Start ? clip.silence_start : clip.silence_end) > 0;
}

// A handle that starts on its sound edge must first move away before the
// edge pulls it back.
bool starts_away(const Recording& clip, HandleSide side, double position) {
  return !(has_silence(clip, side) && std::abs(position - sound_edge(clip, side)) < kEdgeReach);
}

// The grid line nearest to x among those from `lowest` to `highest` (with
// 1e-9 to spare; the lower line on a tie).
std::optional<double> nearest_allowed_line(const GridLines& grid, double lowest, double highest,
                                           double x) {
  if (!(grid.spacing > 0)) return std::nullopt;
  const std::int64_t last = last_grid_line(grid);
  auto line = [&](std::int64_t k) { return grid.first + double(k) * grid.spacing; };
  auto allowed = [&](std::int64_t k) {
    return k >= 0 && k <= last && line(k) >= lowest - 1e-9 && line(k) <= highest + 1e-9;
  };
  // The allowed lines are one run of indices; its ends come from the bounds,
  // then a step or two mends the rounding of the division.
  std::int64_t lo =
      std::clamp(sat_cast<std::int64_t>(std::ceil((lowest - grid.first) / grid.spacing)),
                 std::int64_t{0}, last + 1);
  for (int i = 0; i < 4 && lo > 0 && allowed(lo - 1); ++i) --lo;
  for (int i = 0; i < 4 && lo <= last && !allowed(lo); ++i) ++lo;
  std::int64_t hi =
      std::clamp(sat_cast<std::int64_t>(std::floor((highest - grid.first) / grid.spacing)),
                 std::int64_t{-1}, last);
  for (int i = 0; i < 4 && hi < last && allowed(hi + 1); ++i) ++hi;
  for (int i = 0; i < 4 && hi >= 0 && !allowed(hi); ++i) --hi;
  if (lo > hi || !allowed(lo) || !allowed(hi)) return std::nullopt;
  const double at = std::floor((x - grid.first) / grid.spacing);
  const std::int64_t below = std::clamp(sat_cast<std::int64_t>(at), lo, hi);
  const std::int64_t above = std::min(below + 1, hi);
  return std::abs(line(above) - x) < std::abs(line(below) - x) ? line(above) : line(below);
}

// The grid the trim edits snap to, and whether Ctrl frees them of it.
struct SnapContext {
  std::optional<GridLines> grid;
  bool free = false;
};
SnapContext snap_context(const AppState& app, const Recording& clip) {
  return {clip_grid(clip, clip_view_mapping(app, clip)), moves_freely(app.modifiers)};
}

// Places one handle of `clip` (changing the copy) and hands back where it went.
double place_handle(Recording& clip, HandleSide side, double x, const SnapContext& snap) {
  TrimDrag drag;
  drag.side = side;
  drag.press_in_f = clip.in_f;
  drag.press_out_f = clip.out_f;
  drag.away = starts_away(clip, side, side == HandleSide::Start ? clip.in_f : clip.out_f);
  const double p = snap_trim_position(clip, drag, x, snap.free, snap.grid);
  (side == HandleSide::Start ? clip.in_f : clip.out_f) = p;
  return p;
}

}  // namespace

std::optional<double> timeline_fraction_at(const AppState& app, double x) {
  const Recording* clip = selected_recording(app);
  if (!clip) return std::nullopt;
  const std::optional<ClipViewGeometry> g =
      clip_view_geometry(app, clip->silence_start, clip->silence_end);
  if (!g) return std::nullopt;
  const double left = g->list_width + 40;
  const double p = std::clamp((x - left + 2.5) / (5 * double(g->columns)), 0.0, 1.0);
  return g->offset + p / g->scale;
}

double snap_trim_position(const Recording& record, TrimDrag& drag, double x, bool free,
                          const std::optional<GridLines>& grid) {
  const bool end = drag.side == HandleSide::End;
  const double gap = min_trim_gap(record);
  const double edge = sound_edge(record, drag.side);
  const bool silence = has_silence(record, drag.side);
  const double lowest = record.in_f + gap, highest = record.out_f - gap;

  drag.requested = x;
  if (!drag.away && silence && std::abs(x - edge) >= kEdgeReach) drag.away = true;

  std::optional<double> p;
  if (!free && grid) {
    constexpr double kNoBound = std::numeric_limits<double>::infinity();
    const std::optional<double> line = end ? nearest_allowed_line(*grid, lowest, kNoBound, x)
                                           : nearest_allowed_line(*grid, -kNoBound, highest, x);
    // The sound edge snaps too: the clip's end always (with no silence it is
    // the end itself), a start edge only past 5 ms of silence.
    const bool edge_ok =
        end ? edge >= lowest - 1e-9
            : record.duration * record.silence_start >= 0.005 && edge <= highest + 1e-9;
    if (line && edge_ok)
      p = std::abs(edge - x) < std::abs(*line - x) ? edge : *line;
    else if (line)
      p = line;
    else if (edge_ok)
      p = edge;
    if (p) p = std::clamp(*p, 0.0, 1.0);
  }
  if (!p) {
    p = std::clamp(x, 0.0, 1.0);
    if (drag.away && silence && std::abs(*p - edge) < kEdgeReach) p = edge;
  }
  return end ? std::min(1.0, std::max(*p, lowest)) : std::max(0.0, std::min(*p, highest));
}

void drag_trim_handle(AppState& app, double fraction) {
  std::optional<TrimDrag> drag = std::exchange(app.clip_view.trim_drag, std::nullopt);
  Recording* clip = selected_recording(app);
  if (!drag || !clip) return;
  const SnapContext snap = snap_context(app, *clip);
  const double p = snap_trim_position(*clip, *drag, fraction, snap.free, snap.grid);
  const HandleSide side = drag->side;
  app.clip_view.trim_drag = drag;
  app.clip_view.moving_freely = snap.free && snap.grid.has_value();
  (side == HandleSide::Start ? clip->in_f : clip->out_f) = p;
  follow_trim_in_player(app);
  request_redraw(app);
}

void end_trim_drag(AppState& app) {
  const std::optional<TrimDrag> drag = std::exchange(app.clip_view.trim_drag, std::nullopt);
  if (!drag) return;
  app.clip_view.moving_freely = false;
  app.clip_view.selection_anchor.reset();
  if (const Recording* clip = selected_recording(app);
      clip && (clip->in_f != drag->press_in_f || clip->out_f != drag->press_out_f)) {
    Recording before = *clip;
    before.in_f = drag->press_in_f;
    before.out_f = drag->press_out_f;
    push_clip_edit(app, before, "Trim");
    schedule_library_save(app.library_save, app.ports.clock->now());
  }
  request_redraw(app);
}

void drag_selection(AppState& app, double anchor, double fraction) {
  Recording* clip = selected_recording(app);
  if (!clip || take_active(app.take)) return;
  const double lo = std::max(0.0, std::min(anchor, fraction));
  const double hi = std::min(1.0, std::max(anchor, fraction));
  const SnapContext snap = snap_context(app, *clip);
  Recording placed = *clip;
  // The side moving outward goes first, so the gap to the other never holds it back.
  if (lo < placed.in_f) {
    place_handle(placed, HandleSide::Start, lo, snap);
    place_handle(placed, HandleSide::End, hi, snap);
  } else {
    place_handle(placed, HandleSide::End, hi, snap);
    place_handle(placed, HandleSide::Start, lo, snap);
  }

  const std::optional<TrimDrag>& running = app.clip_view.trim_drag;
  TrimDrag drag;
  drag.press_in_f = running ? running->press_in_f : clip->in_f;
  drag.press_out_f = running ? running->press_out_f : clip->out_f;
  drag.requested = fraction;
  drag.side = HandleSide::End;
  drag.away = starts_away(*clip, HandleSide::End, placed.out_f);
  clip->in_f = placed.in_f;
  clip->out_f = placed.out_f;
  app.clip_view.trim_drag = drag;
  app.clip_view.selection_anchor = anchor;
  app.clip_view.moving_freely = snap.free && snap.grid.has_value();
  follow_trim_in_player(app);
  request_redraw(app);
}

void reapply_trim_drag(AppState& app) {
  const std::optional<TrimDrag>& drag = app.clip_view.trim_drag;
  if (!drag) return;
  if (const std::optional<double> anchor = app.clip_view.selection_anchor)
    drag_selection(app, *anchor, drag->requested);
  else
    drag_trim_handle(app, drag->requested);
}

std::optional<NavigatorGeometry> navigator_geometry(const AppState& app) {
  const Recording* clip = selected_recording(app);
  const std::optional<PaneLayout> layout = main_pane_layout(app);
  if (!clip || !layout) return std::nullopt;
  const NavigatorStrip strip = navigator_strip(*layout);
  const ClipWindow full = clip_view_mapping(app, *clip).full;
  return NavigatorGeometry{full.first, full.second, strip.left, strip.width};
}

void drag_navigator(AppState& app, bool press) {
  const std::optional<NavigatorGeometry> g = navigator_geometry(app);
  const std::optional<ClipWindow> zoom = app.panes.zoom_range;
  // A strip squeezed to nothing (a window far below its least size) has no
  // fraction under the pointer.
  if (!g || !zoom || !(g->strip_width_px > 0)) return;
  const double length = g->full_end - g->full_start;
  const double px = std::clamp(app.pointer_x - g->strip_left_px, 0.0, g->strip_width_px);
  const double at = g->full_start + px / g->strip_width_px * length;

  if (press) {
    const double to_px = length > 0 ? g->strip_width_px / length : 0;
    const double left_px = (zoom->first - g->full_start) * to_px;
    const double right_px = (zoom->second - g->full_start) * to_px;
    NavigatorDrag drag;
    if (std::abs(px - left_px) <= kNavigatorEdgeGrab_px) {
      drag.grab = NavigatorGrab::left_edge;
      app.clip_view.navigator_drag = drag;
      return set_visible_range(app, at, zoom->second);
    }
    if (std::abs(px - right_px) <= kNavigatorEdgeGrab_px) {
      drag.grab = NavigatorGrab::right_edge;
      app.clip_view.navigator_drag = drag;
      return set_visible_range(app, zoom->first, at);
    }
    drag.grab = NavigatorGrab::window;
    if (px >= left_px && px <= right_px) {
      drag.offset = at - zoom->first;
      app.clip_view.navigator_drag = drag;
      return request_redraw(app);
    }
    // Outside the window: it jumps to centre on the pointer.
    drag.offset = (zoom->second - zoom->first) / 2;
    app.clip_view.navigator_drag = drag;
    return set_visible_start(app, at - drag.offset);
  }

  const std::optional<NavigatorDrag> drag = app.clip_view.navigator_drag;
  if (!drag) return;
  switch (drag->grab) {
    case NavigatorGrab::window:
      return set_visible_start(app, at - drag->offset);
    case NavigatorGrab::left_edge:
      return set_visible_range(app, at, zoom->second);
    case NavigatorGrab::right_edge:
      return set_visible_range(app, zoom->first, at);
  }
}

void set_visible_start(AppState& app, double fraction) {
  const Recording* clip = selected_recording(app);
  std::optional<ClipWindow>& zoom = app.panes.zoom_range;
  if (!clip || !zoom) return;
  const ClipWindow full = clip_view_mapping(app, *clip).full;
  const double length = zoom->second - zoom->first;
  const double start = std::min(std::max(fraction, full.first), full.second - length);
  zoom = ClipWindow{start, start + length};
  request_redraw(app);
}

void pan_clip_view(AppState& app, double amount) {
  const std::optional<ClipWindow> zoom = app.panes.zoom_range;
  if (!zoom) return;
  set_visible_start(app, zoom->first + amount * (zoom->second - zoom->first));
}

void set_visible_range(AppState& app, double a, double b) {
  const Recording* clip = selected_recording(app);
  if (!clip) return;
  const ClipWindow full = clip_view_mapping(app, *clip).full;
  const double full_length = full.second - full.first;
  double hi = std::min(std::max(a, b), full.second);
  double lo = std::max(std::min(a, b), full.first);
  std::optional<ClipWindow>& zoom = app.panes.zoom_range;
  // One peak (1/200 s) a column is the closest the view can get.
  const double least =
      clip->duration > 0 ? double(timeline_columns(app)) / 200 / clip->duration : 1;
  if (hi - lo >= full_length - 1e-9 || least >= full_length - 1e-9) {
    zoom.reset();
  } else if (hi - lo >= least) {
    zoom = ClipWindow{lo, hi};
  } else {
    // Widen from the side that moved: the start when the left edge (or a new
    // range) is being set, else the end; never past the unzoomed range.
    if (!zoom || a <= zoom->first + 1e-12) {
      lo = std::max(hi - least, full.first);
      hi = lo + least;
    } else {
      hi = std::min(lo + least, full.second);
      lo = hi - least;
    }
    zoom = ClipWindow{lo, hi};
  }
  request_redraw(app);
}

}  // namespace zib
