#include "draw/triggers.h"

#include "state/app_state.h"

namespace zib {

namespace {

std::optional<std::size_t> hovered_row(const std::optional<UiElement>& hovered) {
  if (hovered && hovered->kind == UiKind::Row) return hovered->index;
  return std::nullopt;
}

bool is_record(const std::optional<UiElement>& e) {
  return e && e->kind == UiKind::Record;
}

}  // namespace

void run_animation_watches(AppState& app, const TransientHints& hints, platform::Instant now,
                           bool animations_on) {
  AnimationInstants& in = app.anim;
  FrameWatchMemory& m = app.frame_memory;
  const std::optional<platform::Instant> stamp =
      animations_on ? std::optional<platform::Instant>(now) : std::nullopt;
  const auto& records = app.library.records;
  const Recording* selected =
      app.selected && *app.selected < records.size() ? &records[*app.selected] : nullptr;
  const bool take_running = app.take.phase != TakePhase::idle;
  const std::optional<std::string> toast_text = app.toast_card && now < app.toast_card->until
                                                    ? std::optional(app.toast_card->text)
                                                    : std::nullopt;
  const OpenSurfaces& open = app.surfaces;
  const bool popover_open = open.source_picker_open || open.export_menu_open ||
                            open.share_menu_open || open.clip_menu || open.row_menu;
  // Not kept by the state yet: a player and the Export button's flash. They
  // read as absent.
  const bool player_exists = false;
  const bool looping = hints.loop_on;
  const bool copied_showing = false;

  // 1. The toast card's text appeared or changed.
  if (toast_text) {
    if (toast_text != m.toast_text) in.toast_card_at = stamp;
    m.toast_text = toast_text;
  } else {
    m.toast_text.reset();
  }
  // 2. A popover or menu opened while none was.
  if (popover_open && !m.popover_open) in.popover_open_at = stamp;
  m.popover_open = popover_open;
  // 3. The selection moved from one clip to another.
  const std::optional<std::string> selected_id =
      selected ? std::optional<std::string>(selected->id) : std::nullopt;
  if (selected_id && m.switch_clip_id && *selected_id != *m.switch_clip_id && !player_exists &&
      !take_running)
    in.clip_switch_at = stamp;
  m.switch_clip_id = selected_id;
  // 4. A take began or ended.
  if (take_running != m.take_running) {
    (take_running ? in.take_began_at : in.take_ended_at) = stamp;
    m.take_running = take_running;
  }
  // 5. The hovered clip row changed (not tracked during a take).
  if (!take_running) {
    const std::optional<std::size_t> row = hovered_row(app.hovered);
    if ((row && row != m.hovered_row) || (!row && m.hovered_row)) {
      in.row_unhover = m.hovered_row;
      in.row_unhover_at = stamp;
      in.row_hover = row;
      in.row_hover_at = stamp;
      m.hovered_row = row;
    }
  }
  // 6. The hovered element changed.
  if (!element_eq(app.hovered, m.hovered)) {
    in.unhover = m.hovered;
    in.unhover_at = stamp;
    in.hover = app.hovered;
    in.hover_at = stamp;
    m.hovered = app.hovered;
  }
  // 7. The selected clip's looping was toggled.
  if (selected_id && selected_id == m.loop_clip_id && looping != in.loop_flag) {
    in.loop_flag = looping;
    in.loop_toggled_at = stamp;
  }
  if (selected_id != m.loop_clip_id) in.loop_flag = looping;
  m.loop_clip_id = selected_id;
  // 8. A looping clip's playback jumped back to its start.
  const double position_s = 0;
  if (looping && player_exists && m.player_existed && m.last_position_s - position_s > 0.05)
    in.loop_wrap_at = stamp;
  m.player_existed = player_exists;
  m.last_position_s = position_s;
  // 9. The Export button began to show "Copied".
  if (copied_showing && !m.copied_showing) {
    if (animations_on) {
      in.copied_at = now;
    } else {
      in.copied_at.reset();
      in.copied_plain_at = now;
    }
  }
  m.copied_showing = copied_showing;
  // 10. Whether any trim handle is marked.
  const bool marked = !hints.pill_list.empty();
  if (marked != in.handles_marked) {
    in.handles_marked = marked;
    in.handles_marked_at = stamp;
  }
  // 11. The drag hint appeared.
  const bool hint_showing = hints.hint_text.has_value();
  if (hint_showing && !m.hint_showing) in.hint_shown_at = stamp;
  m.hint_showing = hint_showing;
  // 12. A dragged trim edge landed on a new beat.
  if (hints.on_grid) {
    if (m.snap_line != hints.grid_line) in.snap_at = stamp;
    m.snap_line = hints.grid_line;
  } else {
    m.snap_line.reset();
  }
  // 13. The Record button was let go.
  const bool record_pressed = is_record(app.pressed);
  if (m.record_pressed && !record_pressed) in.record_release_at = stamp;
  m.record_pressed = record_pressed;
}

}  // namespace zib
