#include "app/accessibility.h"

#include <algorithm>

#include <fmt/format.h>

#include "a11y/tree.h"
#include "app/app.h"
#include "app/clicks.h"
#include "app/notices.h"
#include "draw/alert_card.h"
#include "log/log.h"

namespace zib {

namespace {

using platform::A11yAction;
using platform::A11yRequest;

void hand_over(platform::A11yAdapter& adapter, std::optional<platform::A11yTree>& sent,
               platform::A11yTree tree) {
  if (sent && *sent == tree) return;
  adapter.update(tree);
  sent = std::move(tree);
}

}  // namespace

std::unique_ptr<platform::A11yAdapter> attach_window_accessibility(AppState& app,
                                                                   platform::Window& window) {
  return window.attach_accessibility(
      [proxy = app.proxy, id = window.id()](const A11yRequest& request) {
        post_app_event(proxy, app_event::Accessibility{id, request});
      });
}

void update_accessibility(AppState& app) {
  platform::A11yAdapter* adapter = app.a11y.main_adapter.get();
  if (!app.main_window || !adapter || !adapter->active()) return;
  hand_over(*adapter, app.a11y.main_sent, build_a11y_tree(app, app.main_window->scale_factor()));
}

void update_popup_accessibility(AppState& app) {
  if (!app.alert_window) {
    app.a11y.popup_adapter.reset();
    app.a11y.popup_sent.reset();
    return;
  }
  platform::A11yAdapter* adapter = app.a11y.popup_adapter.get();
  if (!adapter || !adapter->active() || app.alert_queue.empty()) return;
  const Alert& front = app.alert_queue.front();
  hand_over(*adapter, app.a11y.popup_sent,
            build_popup_tree(
                front.title, front.body,
                alert_button_items(app.alert_popup.regions, front.first_label, front.second_label),
                app.alert_window->scale_factor()));
}

void on_a11y_action(AppState& app, platform::EventLoop& loop, const A11yRequest& request) {
  const A11yNodeTable& table = app.a11y.nodes;
  auto entry = std::ranges::find(table, request.target, &A11yNodeTable::value_type::first);
  if (entry == table.end()) return;  // a node of an older tree
  const UiElement element = entry->second;
  switch (request.action) {
    case A11yAction::click:
      // Screen-reader clicks are rare; the log shows which ones arrived.
      log_line(fmt::format("[a11y] click {}", element_text(element)));
      app.a11y.focus = request.target;
      activate_element(app, loop, element);
      break;
    case A11yAction::focus:
      app.a11y.focus = request.target;
      break;
    case A11yAction::decrement:
    case A11yAction::increment:
      // Trim handles move by the keyboard's steps once handles take keys.
      break;
    case A11yAction::show_context_menu: {
      auto region = std::ranges::find_if(app.last_hit_regions,
                                         [&](const HitRegion& r) { return r.element == element; });
      if (region == app.last_hit_regions.end()) break;
      app.a11y.focus.reset();
      app.pointer_x = (region->x0 + region->x1) / 2;
      app.pointer_y = (region->y0 + region->y1) / 2;
      app.surfaces.clip_menu.reset();
      // The right click itself joins here once the main window has one.
      break;
    }
  }
  request_redraw(app);
}

void popup_a11y_action(AppState& app, platform::EventLoop& loop, bool alert_popup,
                       const A11yRequest& request) {
  if (request.action != A11yAction::click || !alert_popup) return;
  if (request.target == node_id_for_element(UiElement::of(UiKind::AlertFirst))) {
    answer_alert(app, loop, true);
  } else if (request.target == node_id_for_element(UiElement::of(UiKind::AlertSecond))) {
    answer_alert(app, loop, false);
  }
}

void handle_accessibility_event(AppState& app, platform::EventLoop& loop,
                                const app_event::Accessibility& event) {
  const bool tree = event.request.kind == A11yRequest::Kind::tree;
  if (app.main_window && event.window == app.main_window->id()) {
    if (tree) {
      update_accessibility(app);
    } else {
      on_a11y_action(app, loop, event.request);
    }
  } else if (app.alert_window && event.window == app.alert_window->id()) {
    if (tree) {
      update_popup_accessibility(app);
    } else {
      popup_a11y_action(app, loop, true, event.request);
    }
  }
}

}  // namespace zib
