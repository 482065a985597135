/*
 * Bridges the main window, the alert popup and the update window to the platform's accessibility
 * adapters. Outward, a tree of the current interface is built only while an adapter is active and
 * passed on only if it differs from the last one sent. Inward, an adapter's request is posted as
 * an app event carrying the window id, and handle_accessibility_event uses that id to refresh a
 * tree or perform an action. Main-window actions look up their target in the app's node table,
 * while popup actions check it against the tree last sent.
 */
#include "app/accessibility.h"

#include <algorithm>

#include <fmt/format.h>

#include "a11y/tree.h"
#include "app/app.h"
#include "app/clicks.h"
#include "app/notices.h"
#include "app/pointer.h"
#include "app/updates.h"
#include "draw/alert_card.h"
#include "draw/update_card.h"
#include "log/log.h"

namespace zib {

namespace {

using platform::A11yAction;
using platform::A11yRequest;

// Keeps `sent` equal to what the adapter last received. The update has to come before the move,
// which empties `tree`.
void hand_over(platform::A11yAdapter& adapter, std::optional<platform::A11yTree>& sent,
               platform::A11yTree tree) {
  if (sent && *sent == tree) return;
  adapter.update(tree);
  sent = std::move(tree);
}

}  // namespace

// The callback holds copies of the proxy and the id, not references to the app or window, and only
// posts an event. The work happens when the event is handled, and a request from a window closed
// in the meantime matches no id.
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
  // A window that is gone takes its bridge and what it was sent with it.
  auto release = [](std::unique_ptr<platform::A11yAdapter>& adapter,
                    std::optional<platform::A11yTree>& sent) {
    // Both go together: if the old tree were kept, a new window with the same content would
    // compare equal and its adapter would be given nothing.
    adapter.reset();
    sent.reset();
  };
  auto listening = [](const std::unique_ptr<platform::A11yAdapter>& adapter) {
    return adapter && adapter->active();
  };
  A11yState& a = app.a11y;
  if (!app.alert_window) {
    release(a.popup_adapter, a.popup_sent);
  } else if (listening(a.popup_adapter) && !app.alert_queue.empty()) {
    const Alert& front = app.alert_queue.front();
    hand_over(*a.popup_adapter, a.popup_sent,
              build_popup_tree(front.title, front.body,
                               alert_button_items(app.alert_popup.regions, front.first_label,
                                                  front.second_label),
                               app.alert_window->scale_factor()));
  }
  const UpdateState& u = app.updates;
  if (!u.window) {
    release(a.update_adapter, a.update_sent);
  } else if (listening(a.update_adapter) && u.view) {
    // The same card supplies the spoken text and the phase that selects the buttons, so the two
    // cannot disagree.
    const UpdateCard card = update_card_text(*u.view, 0);
    hand_over(*a.update_adapter, a.update_sent,
              build_popup_tree("Software Update", update_window_read_out(card),
                               update_button_items(u.view->regions, card.phase),
                               u.window->scale_factor()));
  }
}

void on_a11y_action(AppState& app, platform::EventLoop& loop, const A11yRequest& request) {
  const A11yNodeTable& table = app.a11y.nodes;
  auto entry = std::ranges::find(table, request.target, &A11yNodeTable::value_type::first);
  if (entry == table.end()) return;  // a node of an older tree
  // Copied out of the table, so the element stays valid even if acting on it changes the table.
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
      // A context menu needs a place on screen, so an element without a hit region is skipped.
      // on_context_click is given no position; the pointer is first moved to the middle of the
      // region, for example x = 120 for a region from 100 to 140.
      auto region = std::ranges::find_if(app.last_hit_regions,
                                         [&](const HitRegion& r) { return r.element == element; });
      if (region == app.last_hit_regions.end()) break;
      app.a11y.focus.reset();
      app.pointer_x = (region->x0 + region->x1) / 2;
      app.pointer_y = (region->y0 + region->y1) / 2;
      on_context_click(app);
      break;
    }
  }
  // Reached after every action on a known node, including those that changed nothing; only an
  // unknown target returns without a redraw.
  request_redraw(app);
}

// Serves both popups, with `alert_popup` choosing whose sent tree is checked. Actions other than a
// click are ignored.
void popup_a11y_action(AppState& app, platform::EventLoop& loop, bool alert_popup,
                       const A11yRequest& request) {
  if (request.action != A11yAction::click) return;
  // Only the buttons of the window's tree last handed over can be clicked, so
  // an element id always belongs to the window the request came from.
  const std::optional<platform::A11yTree>& sent =
      alert_popup ? app.a11y.popup_sent : app.a11y.update_sent;
  if (!sent || std::ranges::find(sent->nodes, request.target, &platform::A11yNode::id) ==
                   sent->nodes.end()) {
    return;
  }
  // There is no node table for popups, so the id is matched by computing the id of each possible
  // button. Update buttons are turned into a choice first, while an alert is answered with true
  // for its first button.
  for (UiKind kind :
       {UiKind::AlertFirst, UiKind::AlertSecond, UiKind::UpdateClose, UiKind::UpdateButton}) {
    const UiElement element = UiElement::of(kind);
    if (request.target != node_id_for_element(element)) continue;
    log_line(fmt::format("[a11y] click {}", element_text(element)));
    if (kind == UiKind::UpdateClose || kind == UiKind::UpdateButton) {
      on_update_button(app, update_choice_for(app, element));
    } else {
      answer_alert(app, loop, kind == UiKind::AlertFirst);
    }
    return;
  }
}

void handle_accessibility_event(AppState& app, platform::EventLoop& loop,
                                const app_event::Accessibility& event) {
  const bool tree = event.request.kind == A11yRequest::Kind::tree;
  // Each window pointer is tested before its id is read, since any of them may be closed. A tree
  // request from either popup refreshes both, and an event that matches no open window is dropped.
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
  } else if (app.updates.window && event.window == app.updates.window->id()) {
    if (tree) {
      update_popup_accessibility(app);
    } else {
      popup_a11y_action(app, loop, false, event.request);
    }
  }
}

}  // namespace zib
