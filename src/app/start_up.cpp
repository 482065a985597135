// `new_app`: brings the data in the user's profile into a consistent state and
// builds the `AppState`, in a fixed order, before the first window opens.
#include <system_error>

#include "app/app.h"
#include "diag/log.h"
#include "diag/session.h"
#include "model/folders.h"
#include "usage/usage.h"

namespace zib {

AppState new_app(platform::EventProxy proxy, Ports ports) {
  AppState app;
  app.ports = std::move(ports);
  app.proxy = std::move(proxy);
  app.started_at = app.ports.clock->now();

  // Pending folder, other instances' session files, the own session file and
  // the crash hooks.
  start_diagnostics();

  // The data folder.
  app.data_dir = data_dir();

  // Usage state, then the opening event.
  app.usage = load_usage_state(app.data_dir);
  queue_usage_event(app.usage, "app_opened",
                    {{"first", json::Value(app.usage.first)},
                     {"normalize", json::Value(normalize_volume_flag.load())}});

  // The usage upload's schedule: the first attempt 2 s after start.
  app.next_upload_at = app.started_at + std::chrono::seconds(2);
  app.upload_interval = 60.0;
  return app;
}

}  // namespace zib
