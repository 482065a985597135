#include "app/notices.h"

#include <chrono>

#include "app/alert_popup.h"
#include "app/app.h"

namespace zib {

void show_toast(AppState& app, std::optional<Toast>& slot, std::string text, double seconds) {
  auto now = app.ports.clock->now();
  slot = Toast{std::move(text), now + std::chrono::duration_cast<platform::Instant::duration>(
                                          std::chrono::duration<double>(seconds))};
  request_redraw(app);
}

std::optional<platform::Instant> expire_toasts(AppState& app, platform::Instant now) {
  std::optional<platform::Instant> earliest;
  bool emptied = false;
  for (std::optional<Toast>* slot : {&app.toast_card, &app.export_flash, &app.drag_hint}) {
    if (!*slot) continue;
    if (now >= (*slot)->until) {
      slot->reset();
      emptied = true;
    } else if (!earliest || (*slot)->until < *earliest) {
      earliest = (*slot)->until;
    }
  }
  if (emptied) request_redraw(app);
  return earliest;
}

void queue_alert(AppState& app, platform::EventLoop& loop, Alert alert) {
  const bool was_empty = app.alert_queue.empty();
  app.alert_queue.push_back(std::move(alert));
  if (was_empty) open_popup_window(app, loop);
}

void queue_alert(AppState& app, platform::EventLoop& loop, std::string title, std::string body) {
  Alert alert;
  alert.title = std::move(title);
  alert.body = std::move(body);
  queue_alert(app, loop, std::move(alert));
}

void queue_pending_error_alerts(AppState& app, platform::EventLoop& loop) {
  while (!app.pending_error_alerts.empty()) {
    ErrorAlert raised = std::move(app.pending_error_alerts.front());
    app.pending_error_alerts.pop_front();
    queue_alert(app, loop, std::move(raised.title), std::move(raised.body));
  }
}

void answer_alert(AppState& app, platform::EventLoop& loop, bool first) {
  if (app.alert_queue.empty()) return;
  Alert alert = std::move(app.alert_queue.front());
  app.alert_queue.pop_front();
  // The window stays for the next alert.
  if (app.alert_window && app.alert_window->visible()) app.alert_window->set_visible(false);
  app.alert_popup.hovered.reset();
  app.alert_popup.pressed.reset();
  AlertAction& action = first ? alert.first_action : alert.second_action;
  // An action that queues an alert of its own finds the queue non-empty when
  // others wait, so its alert simply joins the end.
  const bool others_waiting = !app.alert_queue.empty();
  if (action) action(app, loop);
  if (others_waiting) open_popup_window(app, loop);
  // The keyboard goes back to the main window once no card waits for it
  // (without a window manager nobody else would hand it back).
  const bool card_shown = app.alert_window && app.alert_window->visible();
  if (!card_shown && app.main_window && app.main_window->visible()) app.main_window->focus();
  request_redraw(app);
}

UpdateButtonPlan plan_update_button(int choice, bool offer_phase,
                                    const std::optional<std::string>& link) {
  UpdateButtonPlan plan;
  if (choice != 1) {
    plan.installer_choice = choice;
    return plan;
  }
  if (link) {
    // "Learn more": the page of the offer, never an installation.
    if (link->starts_with("https://")) plan.open_link = *link;
    plan.installer_choice = 2;
    return plan;
  }
  plan.installer_choice = 1;
  // "Install update": the window stays and shows the installer's progress.
  plan.close_window = !offer_phase;
  return plan;
}

}  // namespace zib
