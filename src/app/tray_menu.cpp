/*
 * Runs the tray popup from the icon click to the chosen action. The first click that needs the
 * menu creates a hidden window; closing only hides it, so later clicks reuse it. Painting stores
 * the item regions that the pointer and keyboard handlers look up, so input works on what was last
 * drawn. A lost focus is just noted by the event handler and acted on in the idle step.
 */
#include "app/tray_menu.h"

#include <algorithm>
#include <cmath>

#include "app/app.h"
#include "app/record.h"
#include "app/sources.h"
#include "app/updates.h"
#include "app/window_presenter.h"
#include "draw/frame_view.h"
#include "draw/tray_menu.h"
#include "log/log.h"
#include "render/frame_renderer.h"

namespace zib {

namespace {

constexpr std::uint32_t kKeyEscape = 0xff1b, kKeyReturn = 0xff0d, kKeyPadEnter = 0xff8d;
constexpr std::uint32_t kKeySpace = 0x20, kKeyUp = 0xff52, kKeyDown = 0xff54;
constexpr platform::PixelRect kFallbackWorkArea{0, 0, 1920, 1040};

// Returns true at once when the popup exists. On failure the state stays untouched, so the next
// click tries again.
bool open_menu_window(AppState& app, platform::EventLoop& loop) {
  TrayState& tray = app.tray;
  if (tray.popup) return true;
  platform::WindowAttributes a;
  a.title = "ZIB";
  a.width = kTrayMenuWidthPx;
  a.height = tray_menu_height();
  a.decorated = false;
  a.transparent = true;
  a.resizable = false;
  // Hidden until on_tray_clicked has painted and placed it; otherwise it would show up empty and
  // in the wrong spot.
  a.visible = false;
  a.popup = true;
  auto window = loop.create_window(a);
  if (!window) return false;  // the click simply does nothing
  tray.popup = std::move(*window);
  tray.render_id = new_window_id();
  // A new window has no native tooltips yet. With the remembered list empty, the next paint sees a
  // difference and sets them.
  tray.tooltips.clear();
  return true;
}

// Pointer moves within one item end at the comparison and cost no repaint.
void set_hovered(AppState& app, std::optional<TrayAction> hovered) {
  if (app.tray.hovered == hovered) return;
  app.tray.hovered = hovered;
  paint_tray_menu(app);
}

// The keyboard walks the enabled items, wrapping around at the ends.
void step_hover(AppState& app, int step) {
  const std::vector<TrayMenuRegion>& regions = app.tray.regions;
  if (regions.empty()) return;
  const auto n = static_cast<int>(regions.size());
  auto at = std::find_if(regions.begin(), regions.end(),
                         [&](const TrayMenuRegion& r) { return app.tray.hovered == r.action; });
  // With nothing hovered the walk starts just outside the list: Down goes from -1 to 0, Up from n
  // to n - 1.
  int index = at == regions.end() ? (step > 0 ? -1 : n) : int(at - regions.begin());
  // The remainder of a negative number is negative in C++, hence the added n: for n = 5, index 0
  // and step -1 it goes -1, then 4, then 4.
  index = ((index + step) % n + n) % n;
  // The action is copied into the argument before the repaint replaces the vector that `regions`
  // refers to.
  set_hovered(app, regions[std::size_t(index)].action);
}

}  // namespace

// For a 240 x 200 menu at scale 1 in a 1920 x 1040 work area, an icon at (1800, 1050), 24 wide,
// asks for x = 1800 + 12 - 120 = 1692 and gets 1672, which is 1920 - 8 - 240. For y it asks for
// 1050 - 200 - 8 = 842 and gets 840, since the vertical limit keeps no margin.
platform::PixelPoint tray_menu_position(const app_event::TrayClicked& icon, double scale,
                                        double menu_height, platform::PixelRect work) {
  const double w = kTrayMenuWidthPx * scale, h = menu_height * scale, m = 8 * scale;
  const double left = work.x, top = work.y;
  const double right = work.x + double(work.width), bottom = work.y + double(work.height);
  // A work area narrower than the menu keeps its left edge in view.
  const double x =
      std::min(std::max(icon.x + icon.width / 2 - w / 2, left + m), std::max(right - m - w, left));
  const double y0 = (top + bottom) / 2 < icon.y ? icon.y - h - m : icon.y + icon.height + m;
  // A menu taller than the work area starts at its top edge, because both bounds are raised to
  // `top`.
  const double y = std::min(std::max(top, y0), std::max(top, bottom - h));
  return {static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y))};
}

void on_tray_clicked(AppState& app, platform::EventLoop& loop, const app_event::TrayClicked& icon) {
  TrayState& tray = app.tray;
  if (take_active(app.take)) {
    // A click while recording keeps the take and shows what was recorded.
    finish_take(app);
    show_main_window(app, loop);
    return;
  }
  // This toggle relies on menu_open, not on the popup's existence, since the hidden window
  // outlives the menu.
  if (tray.menu_open) {
    close_tray_menu(app);
    return;
  }
  if (!open_menu_window(app, loop)) return;
  tray.hovered.reset();
  paint_tray_menu(app);
  platform::Window& popup = *tray.popup;
  popup.set_outer_position(tray_menu_position(icon, popup.scale_factor(), tray_menu_height(),
                                              loop.work_area().value_or(kFallbackWorkArea)));
  // Only our own windows are known; the main window gets the keyboard back.
  tray.prev_foreground.reset();
  // Noted before the popup takes the focus. If another program had the keyboard it stays empty,
  // and closing hands the focus to nobody.
  if (app.main_window && app.main_window_focused) tray.prev_foreground = app.main_window->id();
  // A window shown again may have lost its pixels.
  bump_repaint_epoch();
  popup.set_visible(true);
  paint_tray_menu(app);
  popup.focus();
  tray.menu_open = true;
}

// Does nothing when the menu is already closed, so Escape, an action and the idle step can all
// call it without checking.
void close_tray_menu(AppState& app) {
  TrayState& tray = app.tray;
  if (!tray.menu_open) return;
  tray.menu_open = false;
  // A loss noted before this close must not shut a menu opened later.
  tray.focus_loss_pending = false;
  if (!tray.popup) return;
  std::optional<platform::WindowId> previous = std::exchange(tray.prev_foreground, std::nullopt);
  // The keyboard goes back only while the popup still holds it. If the user has moved to another
  // window, focusing the main window would pull them away. The id is compared because the main
  // window may be gone or replaced by now.
  if (previous && *previous != tray.popup->id() && app.main_window &&
      app.main_window->id() == *previous && tray.popup_focused) {
    app.main_window->focus();
  }
  tray.popup->set_visible(false);
}

// The menu closes first, so its handing back of the focus comes before an action shows or focuses
// the main window.
void on_tray_action(AppState& app, platform::EventLoop& loop, TrayAction action) {
  close_tray_menu(app);
  switch (action) {
    case TrayAction::StartRecording:
      // Set ahead of toggle_record so that it is in place when the take starts.
      app.record.next_take_how = "menubar";
      toggle_record(app, loop);
      break;
    case TrayAction::Open:
      show_main_window(app, loop);
      break;
    case TrayAction::Source:
      show_main_window(app, loop);
      app.surfaces.source_picker_open = true;
      refresh_sources(app);
      start_mic_listing(app);
      request_redraw(app);
      break;
    case TrayAction::Settings:
      show_main_window(app, loop);
      app.surfaces.source_picker_open = false;
      app.surfaces.export_menu_open = false;
      app.surfaces.settings_open = true;
      app.surfaces.shortcut_capture = false;
      app.surfaces.shortcut_message.reset();
      request_redraw(app);
      break;
    case TrayAction::CheckForUpdates:
      // One check at a time; the update side clears the flag when it answers.
      if (app.tray.update_check_requested) break;
      // Raised before the call: if the answer came during it, raising the flag afterwards would
      // leave it up and block later checks.
      app.tray.update_check_requested = true;
      check_for_updates_now(app);
      break;
    case TrayAction::Quit:
      quit_app(app, loop);
      break;
  }
}

void tray_menu_idle_step(AppState& app) {
  TrayState& tray = app.tray;
  // The exchange runs first and clears the flag even when the popup has regained the focus, so one
  // loss is judged once.
  if (!std::exchange(tray.focus_loss_pending, false) || tray.popup_focused) return;
  close_tray_menu(app);
}

void paint_tray_menu(AppState& app) {
  TrayState& tray = app.tray;
  if (!tray.popup || !app.text) return;
  DisplayList list;
  TrayMenuLook look;
  look.hovered = tray.hovered;
  look.shortcut_label = app.settings.record_shortcut;
  look.source_label = source_label(app);
  look.update_check_running = tray.update_check_requested;
  look.high_contrast = app.high_contrast_on;
  // These regions are in unscaled menu units and must match the picture presented below, as hit
  // testing reads them until the next paint.
  tray.regions = draw_tray_menu(list, *app.text, look);
  std::vector<platform::Tooltip> tooltips;
  for (const TrayMenuRegion& r : tray.regions) {
    if (r.action == TrayAction::Source)
      tooltips.push_back({r.x0, r.y0, r.x1, r.y1, "Change in ZIB\u2019s Source menu"});
  }
  // Native tooltips are sent to the window only when they differ from the last set, not on each
  // hover repaint.
  if (tooltips != tray.tooltips) {
    tray.popup->set_native_tooltips(tooltips);
    tray.tooltips = std::move(tooltips);
  }
  present_display_list(*tray.popup, tray.render_id, list);
}

void route_tray_window_event(AppState& app, platform::EventLoop& loop,
                             const platform::WindowEvent& e) {
  using Kind = platform::WindowEvent::Kind;
  TrayState& tray = app.tray;
  // The popup must exist here, as it is dereferenced before the event kind is looked at.
  const double s = tray.popup->scale_factor();
  switch (e.kind) {
    case Kind::focus_gained:
      tray.popup_focused = true;
      tray.focus_loss_pending = false;
      break;
    case Kind::focus_lost:
      // A menu that opens under a resting pointer first has the keyboard through
      // the pointer, loses it and gets it back for itself in one batch; only a
      // loss still standing at the idle turn closes it.
      tray.popup_focused = false;
      tray.focus_loss_pending = true;
      break;
    case Kind::key_pressed:
      if (e.keysym == kKeyEscape) {
        close_tray_menu(app);
      } else if (e.keysym == kKeyDown || e.keysym == kKeyUp) {
        step_hover(app, e.keysym == kKeyDown ? 1 : -1);
      } else if ((e.keysym == kKeyReturn || e.keysym == kKeyPadEnter || e.keysym == kKeySpace) &&
                 tray.hovered) {
        on_tray_action(app, loop, *tray.hovered);
      }
      break;
    case Kind::pointer_moved:
      // Event positions are device pixels, the regions are not: at scale 1.5 a pointer at x = 150
      // is tested at 100.
      set_hovered(app, tray_action_at(tray.regions, e.x / s, e.y / s));
      break;
    case Kind::pointer_left:
      tray.hovered.reset();
      paint_tray_menu(app);
      break;
    case Kind::button_released:
      // Items act on release of button 1; a release outside the regions leaves the menu open.
      if (e.button == 1) {
        std::optional<TrayAction> at = tray_action_at(tray.regions, e.x / s, e.y / s);
        if (at) on_tray_action(app, loop, *at);
      }
      break;
    case Kind::resized:
    case Kind::scale_changed:
      bump_repaint_epoch();
      paint_tray_menu(app);
      break;
    case Kind::redraw_requested:
      paint_tray_menu(app);
      break;
    default:
      break;
  }
}

}  // namespace zib
