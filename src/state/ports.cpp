/*
 * Binds the application's ports to the real system. `system_ports` builds the whole set, and the
 * small classes here adapt plain functions to the port interfaces. The spawner port and code that
 * has no ports yet share `spawn_detached`, so their threads start the same way.
 */
#include "state/ports.h"

#include <thread>

#include "log/log.h"
#include "platform/desktop.h"
#include "platform/fatal_signals.h"
#include "platform/tray.h"
#include "state/app_event.h"

namespace zib {

namespace {

class SystemClock final : public Clock {
 public:
  platform::Instant now() const override { return std::chrono::steady_clock::now(); }
  double wall_seconds() const override { return unix_seconds_now(); }
  void sleep_for(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }
};

class ThreadSpawner final : public Spawner {
 public:
  bool spawn(std::string name, std::function<void()> body) override {
    return spawn_detached(std::move(name), std::move(body));
  }
};

class DesktopQueries final : public SystemQueries {
 public:
  bool animations_enabled() const override { return platform::desktop_animations_enabled(); }
  bool high_contrast() const override { return platform::desktop_high_contrast(); }
  bool light_panel() const override { return platform::desktop_light_panel(); }
};

}  // namespace

bool spawn_detached(std::string name, std::function<void()> body) {
  try {
    // Name and body are moved into the thread, which outlives this call. Nothing joins it, so
    // whatever the body refers to must live as long as the body runs.
    std::thread thread([name = std::move(name), body = std::move(body)] {
      platform::begin_thread(name);
      body();
    });
    thread.detach();
    // Catches only a failure to start the thread, and the body then never runs. An exception that
    // leaves the body is thrown on the new thread and ends the program.
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

Ports system_ports() {
  Ports ports;
  ports.clock = std::make_shared<SystemClock>();
  ports.spawner = std::make_shared<ThreadSpawner>();
  ports.system = std::make_shared<DesktopQueries>();
  ports.https = platform::make_https_client(platform::https_options_from_environment());
  ports.capture = system_capture_port();
  ports.shell = platform::make_desktop_shell();
  ports.tray = platform::desktop_tray_host();
  // Presses come on the hot key thread, which has no proxy of its own.
  ports.hotkey = platform::x11_global_hot_key([] { post_shared(app_event::RecordShortcut{}); });
  return ports;
}

}  // namespace zib
