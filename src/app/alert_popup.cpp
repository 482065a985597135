/*
 * Shows the front entry of the alert queue in one popup window and turns input there into an
 * answer. Opening lays the card out once for its height, then places, paints and shows the window;
 * painting lays it out again and keeps the hit regions that pointer events are tested against.
 * Hover and press are held in app.alert_popup, and a change in either brings a repaint. Answers
 * leave through answer_alert, whose flag is true for the first button. The window stays in
 * app.alert_window and is reused for later alerts.
 */
#include "app/alert_popup.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "app/accessibility.h"
#include "app/app.h"
#include "app/notices.h"
#include "app/window_frame.h"
#include "app/window_presenter.h"
#include "draw/alert_card.h"
#include "log/log.h"
#include "render/frame_renderer.h"

namespace zib {

namespace {

// X keysyms of the keys the popup answers to.
constexpr std::uint32_t kKeyReturn = 0xff0d;
constexpr std::uint32_t kKeyPadEnter = 0xff8d;
constexpr std::uint32_t kKeyEscape = 0xff1b;

// Needs a non-empty queue, since it reads the front without a check; callers test for that first.
AlertCardInput card_input(const AppState& app) {
  const Alert& front = app.alert_queue.front();
  AlertCardInput card;
  card.title = front.title;
  card.body = front.body;
  card.first_label = front.first_label;
  card.second_label = front.second_label;
  card.hovered = app.alert_popup.hovered;
  card.pressed = app.alert_popup.pressed;
  card.high_contrast = app.high_contrast_on;
  return card;
}

// The monitor holding the point, else the one nearest to it.
std::optional<platform::Monitor> nearest_monitor(const std::vector<platform::Monitor>& monitors,
                                                 platform::PixelPoint at) {
  std::optional<platform::Monitor> best;
  double best_distance = std::numeric_limits<double>::infinity();
  for (const platform::Monitor& m : monitors) {
    // Zero inside the monitor's columns, else the pixels to its nearest one: for a monitor at x 0
    // and 1920 wide, a point at 1920 is 1 away, because the last column is 1919.
    const double dx = std::max({0, m.rect.x - at.x, at.x - (m.rect.x + m.rect.width - 1)});
    const double dy = std::max({0, m.rect.y - at.y, at.y - (m.rect.y + m.rect.height - 1)});
    const double distance = std::hypot(dx, dy);
    // The strict comparison keeps the earlier monitor on a tie; an empty list leaves the result
    // empty.
    if (distance < best_distance) {
      best_distance = distance;
      best = m;
    }
  }
  return best;
}

void place_popup(AppState& app, platform::EventLoop& loop, double height) {
  platform::Window& popup = *app.alert_window;
  std::optional<platform::PixelPoint> at;
  if (app.main_window && app.main_window->visible()) {
    at = alert_popup_position(app.main_window->outer_frame(), app.main_window->scale_factor(),
                              height, popup.scale_factor());
  } else if (auto monitor = nearest_monitor(loop.monitors(), popup.outer_position())) {
    at = alert_popup_position(monitor->rect, monitor->scale, height, popup.scale_factor());
  }
  // With neither a visible main window nor a monitor there is no target, and the popup is only
  // fitted where it already stands.
  if (at) popup.set_outer_position(*at);
  // Moved back inside the work area when it reaches out; never shrunk, so
  // the card's buttons stay whole.
  fit_window_to_work_area(popup, kAlertCardWidthPx, height, kAlertCardWidthPx, height);
}

// False when the popup window could not be made.
bool show_front_alert(AppState& app, platform::EventLoop& loop) {
  if (!app.text) {
    log_line("[alert] window: no text engine to draw the card with");
    return false;
  }
  // The elements hovered and pressed belong to the previous card; kept, they would mark buttons of
  // this one.
  app.alert_popup.hovered.reset();
  app.alert_popup.pressed.reset();
  // This layout is only for the height, which the window needs before it can be created, sized and
  // placed; its drawing and regions are thrown away.
  DisplayList scratch;
  std::vector<HitRegion> scratch_regions;
  const double height = layout_alert_card(scratch, *app.text, scratch_regions, card_input(app));
  if (!app.alert_window) {
    platform::WindowAttributes a;
    a.title = "ZIB";
    a.width = kAlertCardWidthPx;
    a.height = height;
    a.resizable = false;
    a.decorated = false;
    a.transparent = true;
    a.visible = false;
    a.dialog = true;
    if (app.main_window) a.owner = app.main_window->id();
    auto window = loop.create_window(a);
    if (!window) {
      log_line(fmt::format("[alert] window: {}", window.error().text));
      return false;
    }
    app.a11y.popup_adapter = attach_window_accessibility(app, **window);
    // The new bridge has been given no tree yet, so the record of the last one sent is cleared;
    // otherwise an equal tree would count as already delivered.
    app.a11y.popup_sent.reset();
    app.alert_window = std::move(*window);
    app.alert_popup.render_id = new_window_id();
  }
  app.alert_window->set_inner_size(kAlertCardWidthPx, height);
  place_popup(app, loop, height);
  // A window shown again may have lost its pixels.
  bump_repaint_epoch();
  // Painted before it becomes visible, so that the window does not appear with the previous card
  // or with none.
  paint_popup(app);
  app.alert_window->set_visible(true);
  app.alert_window->focus();
  return true;
}

// An element of another kind answers nothing, and the alert goes on waiting.
void answer_with(AppState& app, platform::EventLoop& loop, const UiElement& element) {
  if (element.kind == UiKind::AlertFirst) answer_alert(app, loop, true);
  if (element.kind == UiKind::AlertSecond) answer_alert(app, loop, false);
}

void set_pointer_state(AppState& app, std::optional<UiElement> hovered,
                       std::optional<UiElement> pressed) {
  AlertPopupState& p = app.alert_popup;
  // Pointer moves within one button change nothing here and cost no repaint.
  if (element_eq(p.hovered, hovered) && element_eq(p.pressed, pressed)) return;
  p.hovered = std::move(hovered);
  p.pressed = std::move(pressed);
  paint_popup(app);
}

}  // namespace

platform::PixelPoint alert_popup_position(platform::PixelRect over, double over_scale,
                                          double height_logical, double popup_scale) {
  // Dividing by the scale of `over` gives logical units, in which the card is measured; the
  // popup's own scale then turns the corner into its pixels. Over a 1080 pixel high monitor at y 0
  // and scale 1, a card 200 high on a popup of scale 2 gets y = (540 - 100) * 2 = 880.
  const double centre_x = (over.x + over.width / 2.0) / over_scale;
  const double centre_y = (over.y + over.height / 2.0) / over_scale;
  return {static_cast<int>(std::lround((centre_x - kAlertCardWidthPx / 2) * popup_scale)),
          static_cast<int>(std::lround((centre_y - height_logical / 2) * popup_scale))};
}

void open_popup_window(AppState& app, platform::EventLoop& loop) {
  while (!app.alert_queue.empty()) {
    if (show_front_alert(app, loop)) return;
    // A reference into the queue, so the log line has to come before the pop.
    const Alert& dropped = app.alert_queue.front();
    log_line(fmt::format("[alert] not shown: {} \u2014 {}", dropped.title, dropped.body));
    app.alert_queue.pop_front();
  }
}

void paint_popup(AppState& app) {
  if (app.alert_queue.empty() || !app.alert_window || !app.text) return;
  platform::Window& window = *app.alert_window;
  DisplayList list;
  std::vector<HitRegion> regions;
  layout_alert_card(list, *app.text, regions, card_input(app));
  present_display_list(window, app.alert_popup.render_id, list);
  // Replaced together with the picture, so that clicks are tested against the buttons last drawn.
  app.alert_popup.regions = std::move(regions);
  update_popup_accessibility(app);
}

// Needs an existing popup window, which it dereferences at once.
void route_alert_window_event(AppState& app, platform::EventLoop& loop,
                              const platform::WindowEvent& e) {
  using Kind = platform::WindowEvent::Kind;
  platform::Window& window = *app.alert_window;
  auto element_at = [&] {
    const double s = window.scale_factor();
    // Events carry device pixels while the regions are in the card's logical units.
    return hit_test(app.alert_popup.regions, e.x / s, e.y / s);
  };
  switch (e.kind) {
    case Kind::key_pressed:
      if (e.keysym == kKeyReturn || e.keysym == kKeyPadEnter) {
        answer_alert(app, loop, true);
      } else if (e.keysym == kKeyEscape) {
        const bool two = !app.alert_queue.empty() && app.alert_queue.front().second_label;
        answer_alert(app, loop, !two);
      }
      break;
    case Kind::pointer_moved:
      // The pressed button is kept while the pointer moves, even off it, so that the release can
      // still be compared with it.
      set_pointer_state(app, element_at(), app.alert_popup.pressed);
      break;
    case Kind::pointer_left:
      set_pointer_state(app, std::nullopt, app.alert_popup.pressed);
      break;
    case Kind::button_pressed:
      if (e.button == 1) {
        auto at = element_at();
        // A press beside the buttons stores no pressed element, so dragging onto a button and
        // releasing there is no click.
        set_pointer_state(app, at, at);
      }
      break;
    case Kind::button_released:
      if (e.button == 1) {
        auto at = element_at();
        // A click is a press and a release over the same button.
        const bool click = at && element_eq(app.alert_popup.pressed, at);
        // The click is decided above because this clears the pressed element it depends on.
        set_pointer_state(app, at, std::nullopt);
        if (click) answer_with(app, loop, *at);
      }
      break;
    case Kind::resized:
    case Kind::scale_changed:
      bump_repaint_epoch();
      paint_popup(app);
      break;
    case Kind::redraw_requested:
      paint_popup(app);
      break;
    default:
      break;
  }
}

bool alert_holds_input(AppState& app, const platform::WindowEvent& e) {
  using Kind = platform::WindowEvent::Kind;
  const bool input = e.kind == Kind::key_pressed || e.kind == Kind::key_released ||
                     e.kind == Kind::button_pressed || e.kind == Kind::button_released;
  // Another window taking the focus (shown again, or clicked) hands it back
  // to the card, which is what an answer is waiting for.
  if (!input && e.kind != Kind::focus_gained) return false;
  // A popup that is hidden or has no alert holds nothing back, or the other windows would stay
  // deaf to input.
  if (app.alert_queue.empty() || !app.alert_window || !app.alert_window->visible()) return false;
  if (e.window == app.alert_window->id()) return false;
  app.alert_window->focus();
  // Presses and releases are swallowed; a focus change still reaches its own window's handling.
  return input;
}

}  // namespace zib
