#include "app/notices.h"

#include <chrono>

#include "app/app.h"
#include "log/log.h"

namespace zib {

void show_toast(AppState& app, std::optional<Toast>& slot, std::string text, double seconds) {
  auto now = app.ports.clock->now();
  slot = Toast{std::move(text), now + std::chrono::duration_cast<platform::Instant::duration>(
                                          std::chrono::duration<double>(seconds))};
  request_redraw(app);
}

void queue_alert(AppState& app, platform::EventLoop&, Alert alert) {
  app.alert_queue.push_back(std::move(alert));
  request_redraw(app);
}

void queue_alert(AppState& app, platform::EventLoop& loop, std::string title, std::string body) {
  Alert alert;
  alert.title = std::move(title);
  alert.body = std::move(body);
  queue_alert(app, loop, std::move(alert));
}

void answer_alert(AppState& app, platform::EventLoop& loop, bool first) {
  if (app.alert_queue.empty()) return;
  Alert alert = std::move(app.alert_queue.front());
  app.alert_queue.pop_front();
  AlertAction& action = first ? alert.first_action : alert.second_action;
  if (action) action(app, loop);
  request_redraw(app);
}

}  // namespace zib
