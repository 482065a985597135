// The seams through which the application logic reaches the world: a clock,
// a spawner of named background threads, the desktop's system queries, the
// HTTPS client, the sound server and the shell (clipboard, dialogs, file manager,
// drag-out). The real ones are made by `system_ports`; tests hand the `AppState` fakes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/event_loop.h"
#include "platform/hotkey.h"
#include "platform/https.h"
#include "platform/shell.h"
#include "platform/tray.h"
#include "state/capture_port.h"

namespace zib {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual platform::Instant now() const = 0;
  // Seconds since 1970-01-01 UTC with fraction (0 before 1970).
  virtual double wall_seconds() const = 0;
  // Blocks the calling thread (quit's waits poll with it).
  virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
};

class Spawner {
 public:
  virtual ~Spawner() = default;
  // Starts a detached thread (named when `name` is not empty); false when it
  // cannot be started.
  virtual bool spawn(std::string name, std::function<void()> body) = 0;
};

class SystemQueries {
 public:
  virtual ~SystemQueries() = default;
  // Whether the desktop wants animations (client-area animations).
  virtual bool animations_enabled() const = 0;
  virtual bool high_contrast() const = 0;
  // Whether the desktop's panels are light (the tray icon is then drawn dark).
  virtual bool light_panel() const { return false; }
};

struct Ports {
  std::shared_ptr<Clock> clock;
  std::shared_ptr<Spawner> spawner;
  std::shared_ptr<SystemQueries> system;
  std::shared_ptr<platform::HttpsClient> https;  // none: nothing goes over the network
  std::shared_ptr<CapturePort> capture;          // none: no sound server to record from
  // The clipboard, Save-as, the file manager and drag-out; none: nothing leaves.
  std::shared_ptr<platform::Shell> shell;
  std::shared_ptr<platform::TrayHost> tray;        // none: no notification-area icon
  std::shared_ptr<platform::GlobalHotKey> hotkey;  // none: no global record shortcut
};

Ports system_ports();

// Starts a detached named thread directly (for code that runs before an
// `AppState` exists); false when it cannot be started.
bool spawn_detached(std::string name, std::function<void()> body);

}  // namespace zib
