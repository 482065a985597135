/*
 * Turns the main window's pointer events into presses, drags, hovers, scrolling and menus.
 * on_pointer_event first stores the position in logical pixels in AppState, and the handlers test
 * that point against the regions of the last drawn frame. A press records the element under it and
 * may start a drag or note a candidate for one; each move goes to the first drag that claims it,
 * and hover is updated when none does. A release ends the active drag, or activates the element
 * when it is still the one pressed. Drags clear the recorded press so that their release is not
 * also a click.
 */
#include "app/pointer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "app/app.h"
#include "app/clicks.h"
#include "app/clip_view.h"
#include "app/handout.h"
#include "app/notices.h"
#include "app/playback.h"
#include "app/trim_drags.h"
#include "app/undo.h"
#include "ui/theme.h"

namespace zib {

namespace {

using namespace std::chrono_literals;

// A press on a row drags the clip out once the pointer is this far from it
// (in a straight line); a press on the waveform draws a selection once it
// has moved further than this sideways.
constexpr double kDragOutDistance_px = 4;
constexpr double kSelectionDistance_px = 4;
// A zoom-row drag doubles or halves the zoom per this much vertical movement.
constexpr double kZoomDoubling_px = 100;
// The pan's width of the timeline without a main window (133 columns).
constexpr double kDefaultTimelineWidth_px = 662;
// A sideways line of a line-stepping wheel.
constexpr double kWheelLineX_px = 10;
constexpr double kNarrowWindow_px = 1000;
// Hovering does not suspend a toast's expiry; it moves the end an hour ahead.
constexpr auto kToastHeld = 3600s;
constexpr auto kToastAfterHover = 2500ms;

bool take_running(const AppState& app) {
  return take_active(app.take);
}

std::optional<UiElement> element_under_pointer(const AppState& app) {
  // The regions date from the last redraw, so a state change shows up in hit tests only after the
  // next frame.
  return hit_test(app.last_hit_regions, app.pointer_x, app.pointer_y);
}

bool is_kind(const std::optional<UiElement>& e, std::initializer_list<UiKind> kinds) {
  return e && std::ranges::find(kinds, e->kind) != kinds.end();
}

// Logical width and height of the main window.
std::optional<std::pair<double, double>> window_size(const AppState& app) {
  if (!app.main_window) return std::nullopt;
  const double scale = app.main_window->scale_factor();
  const platform::PixelSize size = app.main_window->inner_size();
  return std::pair{size.width / scale, size.height / scale};
}

// The timeline's width in pixels the pan divides by: its columns, 5 px each,
// without the last gap.
double timeline_width_px(const AppState& app) {
  if (!app.main_window) return kDefaultTimelineWidth_px;
  // 133 columns give 5 * 133 - 3 = 662, the width used when there is no window.
  return 5.0 * static_cast<double>(timeline_columns(app)) - 3;
}

// The clip fraction under logical x when a clip is selected and the clip view
// has its geometry.
std::optional<double> fraction_at(const AppState& app, double x) {
  if (!selected_recording(app)) return std::nullopt;
  return timeline_fraction_at(app, x);
}

void start_handle_drag(AppState& app, HandleSide side) {
  const Recording* clip = selected_recording(app);
  if (!clip || take_running(app)) return;
  TrimDrag drag;
  drag.press_in_f = clip->in_f;
  drag.press_out_f = clip->out_f;
  drag.side = side;
  const bool start = side == HandleSide::Start;
  drag.requested = start ? clip->in_f : clip->out_f;
  const double silence = start ? clip->silence_start : clip->silence_end;
  // The out handle's edge is measured from the clip's end: a silence_end of 0.1 puts it at 0.9.
  // Pressed at 0.92 the handle is within 0.03 and starts latched; at 0.95 it starts away. Without
  // silence on that side there is no edge to latch to.
  const double sound_edge = start ? clip->silence_start : 1 - clip->silence_end;
  // A handle pressed at its sound edge stays latched to it until it has been away.
  drag.away = !(silence > 0 && std::abs(drag.requested - sound_edge) < 0.03);
  app.clip_view.trim_drag = drag;
  app.clip_view.snap_hint_until.reset();
}

// The clip list shown over narrow windows while the pointer rests on its icon
// or inside the list it opened.
void update_list_peek(AppState& app, const std::optional<UiElement>& under) {
  const auto size = window_size(app);
  if (!size) return;
  const auto [w, h] = *size;
  PointerState& p = app.pointer;
  const bool overlay_mode = w < kNarrowWindow_px || app.settings.list_hidden;
  const bool over_icon = is_kind(under, {UiKind::ListIcon});
  // Suppression lasts until the pointer has left the icon, so resting on it does not reopen the
  // list.
  if (!over_icon) p.peek_suppressed = false;
  // The list's right edge has a floor: a window 800 wide gives round(752 * 0.382) = 287, raised to
  // 325, plus 16 = 341; one 980 wide gives 356 + 16 = 372. The point test below relies on this
  // matching the drawn list.
  const double list_right = std::max(325.0, std::round((w - 48) * 0.382)) + 16;
  const bool in_list = app.pointer_x >= 16 && app.pointer_x <= list_right && app.pointer_y >= 0 &&
                       app.pointer_y <= h - 16;
  // Only the icon opens the peek, but once open it also stays while the pointer is inside the
  // list, so the pointer can travel from one to the other.
  const bool may_show = overlay_mode && !p.peek_suppressed;
  if (may_show && over_icon && !p.list_peek) {
    p.list_peek = true;
    if (!app.panes.list_overlay_open) {
      // The old time is cleared first, so with animations disabled no toggle time remains. An
      // overlay that is already open skips this, since the list is showing.
      app.anim.list_toggled_at.reset();
      if (app.ports.system->animations_enabled()) app.anim.list_toggled_at = app.ports.clock->now();
    }
    request_redraw(app);
  } else if (p.list_peek && !(may_show && (over_icon || in_list))) {
    p.list_peek = false;
    request_redraw(app);
  }
}

// A hovered toast stays; once the pointer leaves it, it goes after a while.
void update_toast_hover(AppState& app, const std::optional<UiElement>& under) {
  const platform::Instant now = app.ports.clock->now();
  // A toast past its end may still sit in the slot until the idle tick empties it; it counts as
  // gone here, so hovering cannot revive it.
  if (!app.toast_card || now >= app.toast_card->until) {
    app.pointer.toast_hovered = false;
    return;
  }
  const bool over = is_kind(under, {UiKind::Undo, UiKind::ToastCard});
  // The end moves only when the pointer enters or leaves. Otherwise every move outside the toast
  // would restart its 2.5 s and keep it up.
  if (over == app.pointer.toast_hovered) return;
  app.pointer.toast_hovered = over;
  app.toast_card->until = now + (over ? std::chrono::nanoseconds(kToastHeld)
                                      : std::chrono::nanoseconds(kToastAfterHover));
}

void update_navigator_hover(AppState& app, const std::optional<UiElement>& under) {
  std::optional<double> hover;
  if (is_kind(under, {UiKind::Navigator})) {
    if (auto g = navigator_geometry(app)) hover = app.pointer_x - g->strip_left_px;
  }
  // Comparing the optionals covers entering, leaving and moving along the strip in one test, and a
  // still pointer costs no redraw.
  if (hover != app.pointer.navigator_hover) {
    app.pointer.navigator_hover = hover;
    request_redraw(app);
  }
}

void update_hover(AppState& app, std::optional<UiElement> under) {
  if (element_eq(under, app.hovered)) return;
  if (app.main_window) app.main_window->set_cursor(cursor_for(under));
  app.hovered = std::move(under);
  request_redraw(app);
}

// The zoom row: dragging down zooms in about the pressed fraction, sideways pans.
void move_timeline_drag(AppState& app, TimelineDrag& drag) {
  // The stored point advances with each move, so dx and dy are steps since the last event, not
  // distances from the press.
  const double dx = app.pointer_x - drag.x, dy = app.pointer_y - drag.y;
  drag.x = app.pointer_x;
  drag.y = app.pointer_y;
  // Exponential steps multiply up to the same factor however the movement is split: 30 px then 70
  // px gives 2^0.3 * 2^0.7 = 2, and 100 px upward gives 0.5.
  if (dy != 0) zoom_clip_view(app, std::exp2(dy / kZoomDoubling_px), true, drag.fraction);
  // The minus sign makes the content follow the pointer: 66 px to the right on a 662 px timeline
  // passes about -0.1. The range is tested after the zoom step, which may have changed it.
  if (dx != 0 && app.panes.zoom_range) pan_clip_view(app, -dx / timeline_width_px(app));
}

void set_pointer_from(AppState& app, const platform::WindowEvent& e) {
  // Events carry device pixels: x = 300 at scale 1.5 becomes 200. The main window must exist,
  // which on_pointer_event checks before any call.
  const double scale = app.main_window->scale_factor();
  app.pointer_x = e.x / scale;
  app.pointer_y = e.y / scale;
}

}  // namespace

platform::PointerShape cursor_for(const std::optional<UiElement>& element) {
  if (!element) return platform::PointerShape::arrow;
  switch (element->kind) {
    case UiKind::ZoomRow:
      return platform::PointerShape::zoom_in;
    case UiKind::Chord:
    case UiKind::ChordRow:
      return platform::PointerShape::hand;
    case UiKind::Handle:
      return platform::PointerShape::resize_ew;
    default:
      return platform::PointerShape::arrow;
  }
}

bool pointer_over_waveform(const AppState& app) {
  return is_kind(element_under_pointer(app), {UiKind::Waveform, UiKind::Chord, UiKind::ChordRow,
                                              UiKind::WaveChord, UiKind::Handle});
}

void on_pointer_down(AppState& app) {
  // Recorded before anything else, because the focus change and each drag below are decided from
  // it.
  app.pressed = element_under_pointer(app);
  const std::optional<UiElement>& pressed = app.pressed;
  if (!is_kind(pressed, {UiKind::Search, UiKind::SearchClear})) app.panes.search_focused = false;
  if (app.panes.rename_index) end_rename(app, true);
  app.clip_view.focused_handle.reset();

  // A running take blocks zoom drags, selections and row drags. start_handle_drag makes the same
  // check itself; the navigator stays usable.
  const bool idle = !take_running(app);
  if (is_kind(pressed, {UiKind::Navigator})) {
    drag_navigator(app, true);
  } else if (is_kind(pressed, {UiKind::Handle})) {
    start_handle_drag(app, pressed->side);
  } else if (is_kind(pressed, {UiKind::ZoomRow}) && idle) {
    // Cleared first, so that a press without a usable clip fraction leaves no earlier drag behind.
    app.pointer.timeline_drag.reset();
    if (auto f = fraction_at(app, app.pointer_x))
      app.pointer.timeline_drag = TimelineDrag{*f, app.pointer_x, app.pointer_y};
  }
  // This and row_press are only candidates: on_pointer_move turns them into drags past their
  // distance, and a shorter movement stays a click.
  app.pointer.selection_press.reset();
  if (is_kind(pressed, {UiKind::Waveform, UiKind::WaveChord}) && idle)
    app.pointer.selection_press = app.pointer_x;
  app.pointer.row_press.reset();
  if (is_kind(pressed, {UiKind::Row}) && idle)
    app.pointer.row_press = RowPress{pressed->index, app.pointer_x, app.pointer_y};
  request_redraw(app);
}

void on_pointer_move(AppState& app) {
  // The order of the branches is the priority of the drags, and each one returns so that a move
  // serves a single drag. The navigator and zoom drags come before the hover updates, which leaves
  // cursor and highlights unchanged while they last.
  PointerState& p = app.pointer;
  // A render that became ready while the button stayed down is dragged now.
  if (auto armed = std::exchange(app.handout.drag_out_armed, std::nullopt)) {
    drag_clip_out(app, *armed);
    return;
  }
  if (app.clip_view.navigator_drag) {
    drag_navigator(app, false);
    return;
  }
  if (p.timeline_drag) {
    move_timeline_drag(app, *p.timeline_drag);
    return;
  }
  const std::optional<UiElement> under = element_under_pointer(app);
  update_list_peek(app, under);
  update_toast_hover(app, under);
  update_navigator_hover(app, under);

  // Strictly more than 4 px: a press at x = 200 is still a click at 204 and selects from 205 on.
  // The selection starts at the press point, so the first pixels are not lost.
  if (p.selection_press && !app.clip_view.selection_anchor &&
      std::abs(app.pointer_x - *p.selection_press) > kSelectionDistance_px) {
    const auto from = fraction_at(app, *p.selection_press);
    const auto to = fraction_at(app, app.pointer_x);
    if (from && to) drag_selection(app, *from, *to);
    return;
  }
  if (app.clip_view.trim_drag) {
    if (auto f = fraction_at(app, app.pointer_x)) {
      // Selections and handle drags share trim_drag; a set anchor marks the drag as a selection,
      // which spans from the anchor to the pointer.
      if (app.clip_view.selection_anchor) {
        drag_selection(app, *app.clip_view.selection_anchor, *f);
      } else {
        drag_trim_handle(app, *f);
      }
    }
    return;
  }
  // The straight-line distance counts: 3 px across and 3 down is 4.24 and starts the drag, 3
  // across and 2 down is 3.6 and does not.
  if (p.row_press && std::hypot(app.pointer_x - p.row_press->x, app.pointer_y - p.row_press->y) >=
                         kDragOutDistance_px) {
    // The row is copied before row_press is reset. Clearing pressed as well keeps the release from
    // activating the row that was dragged out.
    const std::size_t row = p.row_press->row;
    p.row_press.reset();
    app.pressed.reset();
    start_drag_out(app, row);
    return;
  }
  update_hover(app, under);
}

void on_pointer_up(AppState& app, platform::EventLoop& loop) {
  PointerState& p = app.pointer;
  // The drag candidates are dropped on every release, whichever branch below handles it.
  p.row_press.reset();
  app.handout.drag_out_started = false;
  // The render arrived while the button was down but the pointer never moved after.
  if (std::exchange(app.handout.drag_out_armed, std::nullopt))
    show_toast(app, app.drag_hint, std::string(kDragReadyHint), 2.5);
  p.selection_press.reset();
  if (app.clip_view.navigator_drag) {
    app.clip_view.navigator_drag.reset();
    app.pressed.reset();
    request_redraw(app);
    return;
  }
  if (p.timeline_drag) {
    p.timeline_drag.reset();
    app.pressed.reset();
    request_redraw(app);
    return;
  }
  if (app.clip_view.trim_drag) {
    end_trim_drag(app);
    app.pressed.reset();
    // Hover was not updated during the drag, so cursor and highlight catch up here without waiting
    // for the next move.
    update_hover(app, element_under_pointer(app));
    request_redraw(app);
    return;
  }
  const std::optional<UiElement> under = element_under_pointer(app);
  // Taken out before activation, so nothing that activate_element does sees a press still in
  // progress. Pressing one element and releasing over another activates neither.
  const std::optional<UiElement> pressed = std::exchange(app.pressed, std::nullopt);
  if (pressed && under && element_eq(*pressed, *under)) {
    activate_element(app, loop, *under);
  } else {
    request_redraw(app);
  }
}

void on_context_click(AppState& app) {
  // No context menu opens while a take is running.
  if (take_running(app)) return;
  const std::optional<UiElement> under = element_under_pointer(app);
  OpenSurfaces& open = app.surfaces;
  if (is_kind(under, {UiKind::Row})) {
    // The row is selected first, so the menu opens on the clip that was clicked, not on the one
    // selected before.
    select_row(app, under->index);
    if (app.panes.rename_index) end_rename(app, true);
    open.export_menu_open = open.share_menu_open = false;
    open.clip_menu.reset();
    open.row_menu = app.pointer_x;
    request_redraw(app);
  } else if (is_kind(under, {UiKind::Waveform, UiKind::Chord, UiKind::ChordRow, UiKind::WaveChord,
                             UiKind::Handle}) &&
             selected_recording(app)) {
    // The clip menu, unlike the row menu, stops playback, and it needs a selected clip.
    stop_playback(app);
    open.export_menu_open = open.share_menu_open = open.source_picker_open = false;
    open.clip_menu = std::pair{app.pointer_x, app.pointer_y};
    request_redraw(app);
  }
}

void on_wheel(AppState& app, double dx, double dy, bool lines) {
  // Line steps weigh 10 px sideways against one line up or down.
  const double across = lines ? dx * kWheelLineX_px : dx;
  // Panning needs a zoomed view and a mostly sideways movement over the waveform; any other wheel
  // event scrolls the list, wherever the pointer is.
  if (app.panes.zoom_range && std::abs(across) > std::abs(dy) &&
      is_kind(element_under_pointer(app), {UiKind::Waveform, UiKind::WaveChord, UiKind::Handle})) {
    pan_clip_view(app, -across / (5.0 * static_cast<double>(timeline_columns(app)) - 3));
    return;
  }
  const auto size = window_size(app);
  if (!size) return;
  const double step = lines ? dy * theme::kListRowHeightPx : dy;
  double rows = static_cast<double>(app.library.records.size());
  if (take_running(app)) rows += 1;  // the running take's row
  const double viewport =
      size->second - (theme::kListViewportTopPx + theme::kListViewportBottomInsetPx);
  // The floor of 0 keeps the clamp's bounds valid when the rows fit. With 500 px of rows in a 400
  // px viewport the largest offset is 100, so a step of -30 from 90 stops at 100.
  const double largest = std::max(0.0, theme::kListRowHeightPx * rows - viewport);
  const double offset = std::clamp(app.list_scroll - step, 0.0, largest);
  if (offset != app.list_scroll) {
    app.list_scroll = offset;
    request_redraw(app);
  }
}

void on_pinch(AppState& app, double delta) {
  if (!selected_recording(app) ||
      !is_kind(element_under_pointer(app), {UiKind::Waveform, UiKind::WaveChord, UiKind::Handle}))
    return;
  const std::optional<double> at = fraction_at(app, app.pointer_x);
  // A delta of 0.25 zooms by 1.25 about the pointer. Without a fraction there the flag is false
  // and 0.5 is passed in its place.
  zoom_clip_view(app, 1 + delta, at.has_value(), at.value_or(0.5));
}

void start_drag_out(AppState& app, std::size_t row) {
  // Set before hand_out_clip, which may deliver a cached render within the call. A render that
  // arrives later is dragged by the next on_pointer_move, or announced by a toast if the button is
  // released first.
  app.handout.drag_out_started = true;
  hand_out_clip(app, row, handout::Drag{row});
  // A cached render is delivered at once and arms the drag: it starts now.
  if (auto armed = std::exchange(app.handout.drag_out_armed, std::nullopt))
    drag_clip_out(app, *armed);
}

void on_pointer_event(AppState& app, platform::EventLoop& loop, const platform::WindowEvent& e) {
  if (!app.main_window) return;
  using Kind = platform::WindowEvent::Kind;
  switch (e.kind) {
    case Kind::pointer_moved:
      set_pointer_from(app, e);
      on_pointer_move(app);
      break;
    case Kind::pointer_left:
      // Leaving the window clears only the hover; the press and any drag stay as they are for the
      // moves and the release that follow.
      if (app.hovered) {
        app.hovered.reset();
        request_redraw(app);
      }
      break;
    case Kind::button_pressed:
      set_pointer_from(app, e);
      if (e.button == 3) {
        on_context_click(app);
      } else if (e.button == 1) {
        const bool ctrl = (app.modifiers & platform::kModCtrl) != 0;
        // Ctrl with the left button acts as a context click over the waveform or a row and skips
        // on_pointer_down, so it records no press. Elsewhere it is an ordinary press.
        if (ctrl &&
            (pointer_over_waveform(app) || is_kind(element_under_pointer(app), {UiKind::Row}))) {
          on_context_click(app);
        } else {
          on_pointer_down(app);
        }
      }
      break;
    case Kind::button_released:
      set_pointer_from(app, e);
      if (e.button == 1) on_pointer_up(app, loop);
      break;
    case Kind::wheel: {
      // Pixel steps come in device pixels.
      const double scale = e.line_delta ? 1 : app.main_window->scale_factor();
      // The pointer position is not updated here, so the wheel acts at the point the last pointer
      // event stored. A pixel step of 30 at scale 2 scrolls 15; line steps pass unscaled.
      on_wheel(app, e.dx / scale, e.dy / scale, e.line_delta);
      break;
    }
    case Kind::pinch:
      set_pointer_from(app, e);
      on_pinch(app, e.pinch_delta);
      break;
    default:
      break;
  }
}

}  // namespace zib
