/*
 * Copies the frame's eased animation values, then works out from the app state which handle pills
 * show, which hint text applies and whether the moving trim edge lies on a beat line. Each early
 * return hands back what is filled in so far, so the order matters: the eased values survive
 * without a selection, and the loop flag survives during a take.
 */
#include "draw/transient_hints.h"

#include "draw/timeline_geometry.h"
#include "state/app_state.h"

namespace zib {

namespace {

constexpr const char* kMovingFreely = "Moving freely";
constexpr const char* kHoldCtrl = "Hold Ctrl to move freely";

}  // namespace

TransientHints transient_hints(const AppState& app, const PaneLayout& layout,
                               platform::Instant now) {
  TransientHints h;
  const AnimationValues anim = ease_animations(app.anim, 0, now);
  h.loop_fade = anim.loop_fade;
  h.loop_bounce = anim.loop_bounce;
  h.copied_flash = anim.copied_flash;
  h.copied_fade = anim.copied_fade;
  h.hint_fade = anim.hint_fade;
  h.snap_bounce = anim.snap_bounce;
  // A selection index past the end of the list counts as no selection, which keeps the record
  // lookups below in bounds.
  const bool selected = app.selected && *app.selected < app.library.records.size();
  if (!selected) return h;
  h.loop_on = app.playback.looping_clips.contains(app.library.records[*app.selected].id);
  if (app.take.phase != TakePhase::idle) return h;
  const Recording& clip = app.library.records[*app.selected];
  // Hand-outs are not kept by the state yet, so they show nothing.

  // The trim edge that moves: a dragged handle, the end of a selection being
  // drawn, or a handle the keyboard nudged while its hint lasts.
  const ClipViewState& cv = app.clip_view;
  h.selecting = cv.selection_anchor.has_value();
  const bool hinting = cv.snap_hint_until && now < *cv.snap_hint_until;
  std::optional<HandleSide> moving;
  if (h.selecting) {
    // Pill 1 is the end handle and pill 0 the start.
    moving = HandleSide::End;
    h.pill_list.push_back(1);
  } else {
    const std::optional<HandleSide> dragged =
        cv.trim_drag ? std::optional(cv.trim_drag->side) : std::nullopt;
    // A drag wins over a keyboard nudge: dragging Start while End has the focus yields Start.
    moving = dragged ? dragged : hinting ? cv.focused_handle : std::nullopt;
    for (HandleSide side : {HandleSide::Start, HandleSide::End})
      if (moving == side || (app.hovered && *app.hovered == UiElement::handle(side)))
        h.pill_list.push_back(side == HandleSide::Start ? 0 : 1);
    // Hovering alone shows a pill, but neither hint text nor a grid test.
    if (!dragged && !hinting) return h;
  }
  h.hint_text = cv.moving_freely ? kMovingFreely : kHoldCtrl;

  // The focused handle may be empty while its hint lasts; the text stays and the grid test is
  // skipped.
  if (!moving) return h;
  const TimelineGeometry g = timeline_geometry(layout);
  const ClipViewMapping m = clip_view_window(clip.silence_start, clip.silence_end, g.columns,
                                             app.settings.auto_trim, app.panes.zoom_range);
  if (const std::optional<GridLines> grid = clip_grid(clip, m)) {
    const double edge = *moving == HandleSide::Start ? clip.in_f : clip.out_f;
    if (const std::optional<std::int64_t> line = grid_line_at(*grid, edge)) {
      h.on_grid = true;
      h.grid_line = *line;
    }
  }
  return h;
}

}  // namespace zib
