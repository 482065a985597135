/*
 * Places the selected clip on the timeline and changes its zoom or trim. Positions are fractions
 * of the clip, and the zoom lives in `app.panes.zoom_range`, where an empty value means the
 * unzoomed range. `zoom_by` picks the point to zoom about and hands over to `zoom_clip_view`,
 * which alone here writes that range. A nudge writes the record first, then pushes the undo step,
 * lets the player follow and schedules the save. Zooms and nudges do nothing while a take is
 * active.
 */
#include "app/clip_view.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "app/app.h"
#include "app/playback.h"
#include "app/undo.h"
#include "draw/timeline_geometry.h"
#include "model/beat_grid.h"
#include "platform/window.h"

namespace zib {

namespace {

using namespace std::chrono_literals;

// The gap a trim keeps when a clip has no usable tempo or duration.
constexpr double kMaxTrimGap = 0.08;

// Shift may be held as well; only Alt and Super rule the chord out.
bool ctrl_alone(std::uint32_t modifiers) {
  return (modifiers & platform::kModCtrl) &&
         !(modifiers & (platform::kModAlt | platform::kModSuper));
}

}  // namespace

namespace {

// A very narrow pane could give 0 columns, and `zoom_clip_view` would then have no least span to
// stop at.
std::uint64_t columns_at_least_one(const PaneLayout& layout) {
  return std::max<std::uint64_t>(timeline_columns(layout), 1);
}

}  // namespace

std::uint64_t timeline_columns(const AppState& app) {
  const std::optional<PaneLayout> layout = main_window_layout(app);
  return layout ? columns_at_least_one(*layout) : kWindowlessColumns;
}

ClipViewMapping clip_view_mapping(const AppState& app, const Recording& clip) {
  const bool window = app.main_window != nullptr;
  // The stored zoom is passed on only with a main window; without one the clip maps as unzoomed,
  // whatever `zoom_range` holds.
  return clip_view_window(clip.silence_start, clip.silence_end, timeline_columns(app),
                          app.settings.auto_trim,
                          window ? app.panes.zoom_range : std::optional<ClipWindow>());
}

std::optional<ClipViewGeometry> clip_view_geometry(const AppState& app, double silence_start,
                                                   double silence_end) {
  const std::optional<PaneLayout> layout = main_window_layout(app);
  if (!layout) return std::nullopt;
  const ClipViewMapping m =
      clip_view_window(silence_start, silence_end, columns_at_least_one(*layout),
                       app.settings.auto_trim, app.panes.zoom_range);
  ClipViewGeometry g;
  g.width = layout->width;
  g.height_excess = layout->height_offset;
  g.list_content_width = layout->list_width;
  g.list_width = layout->list_shown ? layout->pane_left : 0;
  g.view_height = layout->clip_view_height;
  g.list_shown = layout->list_shown;
  g.zoomed = m.zoomed;
  if (m.zoomed) g.zoom_range = m.window;
  g.columns = m.columns;
  g.trim_span_start = m.sound_start;
  g.trim_span_end = m.sound_end;
  g.scale = m.scale;
  g.offset = m.offset;
  g.auto_trimmed = m.sound_view;
  return g;
}

// One beat as a fraction of the clip, at most 0.08. At 120 BPM a beat is 0.5 s, so a 10 s clip
// gives 0.05, while a 4 s clip would give 0.125 and is held to 0.08. Without a usable tempo the
// beat counts as 0.5 s. The negated test also catches a NaN duration.
double min_trim_gap(const Recording& record) {
  if (!(record.duration > 0)) return kMaxTrimGap;
  std::optional<double> tempo = record.tempo_bpm;
  if (!tempo && record.bpm) tempo = double(*record.bpm);
  const double beat_s = tempo && std::isfinite(*tempo) && *tempo > 0 ? 60 / *tempo : 0.5;
  return std::min(beat_s / record.duration, kMaxTrimGap);
}

void follow_trim_in_player(AppState& app) {
  const Recording* clip = selected_recording(app);
  PlaybackSlot& pb = app.playback;
  // A loop that is sounding a chord is not moved; it falls through to the stop.
  if (clip && pb.looping_clips.contains(clip->id) && pb.player && !pb.playing_chord) {
    pb.player->set_loop_range(clip->in_f * clip->duration, clip->out_f * clip->duration);
    return;
  }
  stop_playback(app);
}

void zoom_by(AppState& app, double factor) {
  const Recording* clip = selected_recording(app);
  if (!clip || !(clip->duration > 0)) return;
  // The trim start stands in for the play position when there is neither a player nor a paused
  // position.
  double position_s = clip->in_f * clip->duration;
  if (app.playback.player)
    position_s = app.playback.player->position_seconds();
  else if (app.playback.paused_at)
    position_s = *app.playback.paused_at;
  const double point = position_s / clip->duration;
  const ClipViewMapping m = clip_view_mapping(app, *clip);
  const ClipWindow shown = app.panes.zoom_range ? *app.panes.zoom_range : m.full;
  const bool at_point = point >= shown.first && point <= shown.second;
  zoom_clip_view(app, factor, at_point, point);
}

void zoom_clip_view(AppState& app, double factor, bool at_point, double point) {
  const Recording* clip = selected_recording(app);
  if (!clip || !(factor > 0) || take_active(app.take)) return;
  const ClipViewMapping m = clip_view_mapping(app, *clip);
  const auto [h, l] = m.full;
  const ClipWindow current = app.panes.zoom_range ? *app.panes.zoom_range : m.full;
  const double o = current.first, span = current.second - current.first;
  // One peak (1/200 s) a column is the closest the view can get.
  const double least =
      clip->duration > 0 ? double(timeline_columns(app)) / 200 / clip->duration : 1;
  // The least span gives way to the full range, so a clip too short to zoom ends up unzoomed. With
  // 133 columns the least is 0.665 s, or 0.0665 of a 10 s clip.
  const double u = std::min(std::max(span / factor, least), l - h);
  if (u >= l - h - 1e-9) {
    app.panes.zoom_range.reset();
  } else {
    const double anchor = at_point ? point : o + span / 2;
    // The anchor keeps its relative place in the view. Zooming 0 to 1 by 2 about 0.25 gives a
    // ratio of 0.25 and a start of 0.25 - 0.125, so the view is 0.125 to 0.625 and the point still
    // sits a quarter in. The clamp then keeps the view inside the full range.
    const double ratio = span > 0 ? (anchor - o) / span : 0.5;
    const double start = std::min(std::max(anchor - ratio * u, h), l - u);
    app.panes.zoom_range = ClipWindow{start, start + u};
  }
  request_redraw(app);
}

void nudge_trim_handle(AppState& app, HandleSide side, bool right) {
  Recording* clip = selected_recording(app);
  if (!clip || take_active(app.take)) return;
  const std::optional<GridLines> grid = clip_grid(*clip, clip_view_mapping(app, *clip));
  const bool start = side == HandleSide::Start;
  const double t = start ? clip->in_f : clip->out_f;
  const bool free = ctrl_alone(app.modifiers);

  double u = t + (right ? 0.01 : -0.01);
  if (grid && !free && grid->spacing > 0) {
    // A handle within 1e-6 of a line counts as on it, so the step reaches the next line.
    const double b = (t - grid->first) / grid->spacing;
    const double line = right ? std::floor(b + 1e-6) + 1 : std::ceil(b - 1e-6) - 1;
    const double k = std::clamp(line, 0.0, double(last_grid_line(*grid)));
    u = grid->first + k * grid->spacing;
  }
  u = std::clamp(u, 0.0, 1.0);
  const double gap = min_trim_gap(*clip);
  u = start ? std::max(0.0, std::min(u, clip->out_f - gap))
            : std::min(1.0, std::max(u, clip->in_f + gap));
  // A handle that can't move leaves no undo step, and playback goes on undisturbed.
  if (u == t) return request_redraw(app);

  // The copy must be taken before the write below, as it is what undo gets.
  const Recording before = *clip;
  (start ? clip->in_f : clip->out_f) = u;
  push_clip_edit(app, before, "Trim");
  follow_trim_in_player(app);
  const platform::Instant now = app.ports.clock->now();
  schedule_library_save(app.library_save, now);
  if (grid) {
    app.clip_view.moving_freely = free;
    app.clip_view.snap_hint_until = now + 900ms;
    post_redraw_later(app);
  }
  request_redraw(app);
}

}  // namespace zib
