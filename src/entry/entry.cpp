#include "entry/entry.h"

#include <cstdio>
#include <system_error>
#include <thread>

#include "analysis/helper_modes.h"
#include "analysis/queue.h"
#include "app/app.h"
#include "app/instance_server.h"
#include "log/log.h"
#include "platform/folders.h"
#include "state/app_event.h"

namespace zib {

namespace {

using namespace std::chrono_literals;

constexpr int kHandOffAttempts = 3;
constexpr auto kBusyPause = 150ms;
// How long a start that finds the data folder taken keeps trying to hand its
// message to the instance that holds it (which may still be starting).
constexpr auto kTakenFolderPatience = 10s;

int run_application(std::string_view message) {
  std::filesystem::path folder = data_dir();
  std::string address = platform::instance_socket_address(folder);
  auto attempt = [&](std::string_view m) { return platform::send_instance_message(address, m); };
  auto sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };

  if (hand_off(message, attempt, sleep) == HandOff::delivered) return 0;
  if (message == "quit") return 0;

  // Only the holder of the data folder's lock may run start-up; a start that
  // cannot take it hands its message over once the holder listens.
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  std::optional<platform::InstanceLock> lock;
  auto deadline = std::chrono::steady_clock::now() + kTakenFolderPatience;
  while (true) {
    auto acquired = platform::InstanceLock::try_acquire(folder / "instance.lock");
    if (!acquired) {
      // Without a lock file nothing can guard the folder; start all the same.
      log_line("[app] couldn't lock the data folder: " + acquired.error().text);
      break;
    }
    if (*acquired) {
      lock = std::move(*acquired);
      break;
    }
    if (attempt(message) == platform::ConnectOutcome::delivered) return 0;
    if (std::chrono::steady_clock::now() >= deadline) {
      log_line(
          "[app] another ZIB holds the data folder and doesn't answer; not starting a second one");
      return 0;
    }
    std::this_thread::sleep_for(100ms);
  }
  if (lock) lock->keep_forever();

  auto loop = platform::create_event_loop();
  if (!loop) {
    std::fprintf(stderr, "event loop: %s\n", loop.error().text.c_str());
    return 1;
  }
  platform::EventProxy proxy = (*loop)->proxy();
  set_shared_event_proxy(proxy);
  if (auto listener = platform::InstanceListener::listen(address)) {
    start_instance_server(std::move(*listener), proxy);
  }
  install_capture_stopped_hook(proxy);
  install_alert_sink(proxy);

  // Never destroyed: the process ends without tearing the state down.
  auto* app = new AppState(new_app(proxy, system_ports()));
  AppLoopHandler handler(*app);
  if (auto ran = (*loop)->run(handler); !ran) {
    std::fprintf(stderr, "run: %s\n", ran.error().text.c_str());
    return 1;
  }
  (void)loop->release();
  return 0;
}

}  // namespace

ProgramMode program_mode(std::span<const std::string_view> args) {
  if (args.size() >= 2) {
    if (args[1] == "--live") return ProgramMode::live_helper;
    if (args[1] == "--analyze") return ProgramMode::analysis_helper;
  }
  return ProgramMode::application;
}

std::string_view instance_message(std::span<const std::string_view> args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--quit") return "quit";
  }
  return "open";
}

HandOff hand_off(std::string_view message,
                 const std::function<platform::ConnectOutcome(std::string_view)>& attempt,
                 const std::function<void(std::chrono::milliseconds)>& sleep) {
  for (int i = 0; i < kHandOffAttempts; ++i) {
    switch (attempt(message)) {
      case platform::ConnectOutcome::delivered:
        return HandOff::delivered;
      case platform::ConnectOutcome::no_instance:
        return HandOff::no_instance;
      case platform::ConnectOutcome::busy:
        sleep(kBusyPause);
        break;
    }
  }
  return HandOff::busy;
}

int run_program(std::span<const std::string_view> args) {
  switch (program_mode(args)) {
    // The helper modes run the analysis; they never touch the display, the
    // instance channel or the session files.
    case ProgramMode::live_helper:
      return run_live_helper(stdin, stdout);
    case ProgramMode::analysis_helper:
      return run_analysis_helper(stdin, stdout);
    case ProgramMode::application:
      break;
  }
  enable_analysis_helpers();
  return run_application(instance_message(args));
}

}  // namespace zib
