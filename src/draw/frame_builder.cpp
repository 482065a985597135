// The main window's frame, in drawing order:
//   0. frame_now          the frame's one instant
//   1. bookkeeping        animation flag, transient hints, watches (triggers.cpp)
//   2. sampling           the frame view with its eased values (frame_view.cpp)
//   3. background         #141414 over the whole window (not nudged: it is flat)
//   4. nudge transform    steps 6-10 move down with a take's start or end pulse
//   5. zoom slot          visible_window_slot for the timeline painters (clip_view.cpp)
//   6. top bar            top_bar.cpp
//   7. list pane          when docked beside the clip pane
//   8. clip pane
//   9. overlays           list card of narrow windows, popovers and menus, toast card
//  10. recording glow     top_bar.cpp
//  11. settings panel     (identity transform from here on)
//  12. focus ring
//  13. drop overlay
#include "draw/frame_builder.h"

#include <algorithm>

#include "draw/clip_view.h"
#include "draw/frame_view.h"
#include "draw/palette.h"
#include "draw/pending_painters.h"
#include "draw/permission_screen.h"
#include "draw/top_bar.h"
#include "draw/transient_hints.h"
#include "draw/triggers.h"
#include "state/app_state.h"

namespace zib {

namespace {

// One instant per frame: the frame tick's time when a tick drives the frame,
// else the clock; never earlier than the previous frame's.
platform::Instant frame_now(AppState& app) {
  platform::Instant now = app.frame_tick_time ? *app.frame_tick_time
                          : app.ports.clock   ? app.ports.clock->now()
                                              : platform::Instant{};
  if (app.frame_memory.last_frame_now) now = std::max(now, *app.frame_memory.last_frame_now);
  app.frame_memory.last_frame_now = now;
  return now;
}

void draw_main_view(FrameOutput& out, AppState& app, TextEngine& text, double width, double height,
                    platform::Instant now) {
  // 1. Bookkeeping.
  const bool animations_on = !app.ports.system || app.ports.system->animations_enabled();
  const PaneLayout layout = pane_layout(width, height, app.settings.list_hidden);
  const TransientHints hints = transient_hints(app, layout, now);
  run_animation_watches(app, hints, now, animations_on);

  // 2. Sampling.
  const FrameView view = sample_frame_view(app, layout, hints, now, animations_on);
  const bool empty_library = view.clips.empty() && view.take_status == 2;
  PaneContext pane{out.display, text, out.regions, view, layout, empty_library};

  // 3-5. The background is one flat colour, so it is laid before the nudge:
  // moved with the view it would uncover a black strip at the window's top.
  DisplayList& list = out.display;
  push_rect_fill(list, WINDOW_BACKGROUND, {0, 0, width, height});
  list.current = Affine::translate(0, view.anim.nudge);
  visible_window_slot() = view.take_status == 2 ? view.zoom_range : std::nullopt;

  // 6-10.
  draw_top_bar(list, text, out.regions, view, layout);
  if (layout.list_shown) draw_list_pane(pane);
  draw_clip_pane(pane);
  if (!layout.list_shown) draw_list_card(pane);
  draw_popovers_and_menus(pane);
  draw_toast_card(pane);
  draw_record_glow(list, view);

  // 11-13.
  list.current = Affine::identity();
  draw_settings_panel(pane);
  draw_focus_ring(pane);
  if (!app.hovered_files.empty()) draw_drop_overlay(pane);
}

}  // namespace

void build_frame(FrameOutput& out, AppState& app, TextEngine& text, double width, double height) {
  out.display = DisplayList{};
  out.display.commands.reserve(1024);  // a clip with its chords and the list take a few hundred
  out.regions.clear();
  const platform::Instant now = frame_now(app);
  if (app.first_run_screen) {
    PermissionScreen screen;
    screen.step = app.first_run_step;
    screen.probing = app.first_run.probing;
    screen.opening = app.first_run_finishing;
    screen.hovered_button = app.hovered && app.hovered->kind == UiKind::FirstRunButton;
    screen.time_s = std::max(std::chrono::duration<double>(now - app.started_at).count(), 0.0);
    screen.animations_on = !app.ports.system || app.ports.system->animations_enabled();
    screen.high_contrast = app.high_contrast_on;
    screen.now = now;
    draw_permission_screen(out.display, text, out.regions, screen, app.first_run);
    return;
  }
  draw_main_view(out, app, text, width, height, now);
}

void build_frame(FrameOutput& out, AppState& app, double width, double height) {
  if (app.text) return build_frame(out, app, *app.text, width, height);
  out.display = DisplayList{};
  out.regions.clear();
  push_rect_fill(out.display, WINDOW_BACKGROUND, {0, 0, width, height});
}

std::string shortcut_label(std::string_view label) {
  constexpr std::string_view command = "\u2318";
  if (label.size() == command.size() + 1 && label.starts_with(command)) {
    const char key = label.back();
    if (std::string_view("FECLDZ,").find(key) != std::string_view::npos)
      return std::string("Ctrl+") + key;
  }
  return std::string(label);
}

}  // namespace zib
