#include "log/alert.h"

#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "log/log.h"

namespace zib {

namespace {

std::mutex& sink_mutex() {
  static auto* m = new std::mutex;  // never destroyed: alerts may come during exit
  return *m;
}

AlertSink& sink_slot() {
  static auto* sink = new AlertSink;
  return *sink;
}

}  // namespace

void show_error_alert(std::string_view title, std::string_view body) {
  log_line(fmt::format("[alert] {} \u2014 {}", title, body));
  AlertSink sink;
  {
    std::lock_guard lock(sink_mutex());
    sink = sink_slot();
  }
  // Called outside the lock, so a sink may itself raise an alert.
  if (sink) {
    try {
      sink(std::string(title), std::string(body));
    } catch (...) {
      // The caller must never fail because the UI could not take the alert.
    }
  }
}

AlertSink set_alert_sink(AlertSink sink) {
  std::lock_guard lock(sink_mutex());
  return std::exchange(sink_slot(), std::move(sink));
}

}  // namespace zib
