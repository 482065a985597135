#include "entry/entry.h"

#include <cstdio>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "analysis/helper_modes.h"
#include "analysis/queue.h"
#include "app/app.h"
#include "app/instance_server.h"
#include "diag/crash.h"
#include "log/alert.h"
#include "log/log.h"
#include "platform/audio_host.h"
#include "platform/child_process.h"
#include "platform/file_io.h"
#include "platform/folders.h"
#include "platform/process_info.h"
#include "state/app_event.h"

namespace zib {

namespace {

using namespace std::chrono_literals;

constexpr int kHandOffAttempts = 3;
constexpr auto kBusyPause = 150ms;
// How long a start that finds the data folder taken keeps trying to hand its
// message to the instance that holds it (which may still be starting).
constexpr auto kTakenFolderPatience = 10s;

// Whether an instance holds the data folder's lock (without creating the lock
// file or the folder when they are not there).
bool folder_held_by_an_instance(const std::filesystem::path& lock_file) {
  std::error_code ec;
  if (!std::filesystem::exists(lock_file, ec)) return false;
  auto acquired = platform::InstanceLock::try_acquire(lock_file);
  return acquired && !*acquired;
}

// A "--quit" that reached no instance tells why on standard error.
int quit_not_delivered(HandOff handed, const std::filesystem::path& folder) {
  const char* why =
      handed == HandOff::busy ? "the running ZIB Audio Recorder doesn't take the request"
      : folder_held_by_an_instance(folder / "instance.lock")
          ? "a ZIB Audio Recorder holds the data folder but can't be reached (is it running "
            "with another XDG_RUNTIME_DIR?)"
          : "no running ZIB Audio Recorder was found";
  std::fprintf(stderr, "zib --quit: %s; nothing was asked to quit\n", why);
  return 1;
}

// Every save of the run goes to the data folder; one that takes no new file is
// told at once rather than at the first failed save.
void check_data_folder_writable(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  std::string reason;
  if (ec) {
    reason = ec.message();
  } else {
    auto probe = folder / fmt::format(".write-check-{}", platform::current_process_id());
    auto file = platform::File::create_new(probe);
    if (file) {
      (void)file->close();
      std::filesystem::remove(probe, ec);
      return;
    }
    reason = file.error().text;
  }
  show_error_alert("The data folder can’t be written",
                   fmt::format("Clips, settings and the library can’t be saved in {} ({}). "
                               "Check the folder’s permissions and free space.",
                               folder.string(), reason));
}

int run_application(std::string_view message) {
  std::filesystem::path folder = data_dir();
  std::string address = platform::instance_socket_address(folder);
  auto attempt = [&](std::string_view m) { return platform::send_instance_message(address, m); };
  auto sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };

  const HandOff handed = hand_off(message, attempt, sleep);
  if (handed == HandOff::delivered) return 0;
  if (message == "quit") return quit_not_delivered(handed, folder);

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
    if (std::chrono::steady_clock::now() >= deadline ||
        platform::instance_marked_unreachable(folder / "instance.lock")) {
      show_error_alert("ZIB Audio Recorder is already running",
                       "Another ZIB Audio Recorder holds the data folder but can’t be reached, "
                       "so no second one was started. Quit it (or end its process) and start "
                       "again.");
      return 1;
    }
    std::this_thread::sleep_for(100ms);
  }
  log_line(
      fmt::format("[app] ZIB Audio Recorder {} starts (process {}); data folder {}; sound "
                  "server {}",
                  kAppVersion, platform::current_process_id(), folder.string(),
                  platform::sound_server_description()));

  auto loop = platform::create_event_loop();
  if (!loop) {
    std::fprintf(stderr, "event loop: %s\n", loop.error().text.c_str());
    return 1;
  }
  platform::EventProxy proxy = (*loop)->proxy();
  set_shared_event_proxy(proxy);
  if (auto listener = platform::InstanceListener::listen(address)) {
    start_instance_server(std::move(*listener), proxy);
  } else {
    log_line(fmt::format(
        "[app] couldn't open the instance socket ({}); later starts can't reach this one",
        listener.error().text));
    if (lock) lock->mark_unreachable();
  }
  if (lock) lock->keep_forever();
  install_capture_stopped_hook(proxy);
  install_alert_sink(proxy);
  check_data_folder_writable(folder);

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
      platform::tie_to_parent(live_helper_name);
      return run_live_helper(stdin, stdout);
    case ProgramMode::analysis_helper:
      platform::tie_to_parent(analysis_helper_name);
      return run_analysis_helper(stdin, stdout, helper_thread_share(args));
    case ProgramMode::application:
      break;
  }
  enable_analysis_helpers();
  return run_application(instance_message(args));
}

}  // namespace zib
