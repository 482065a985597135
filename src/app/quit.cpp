// Quit and the end of the desktop session.
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "app/app.h"
#include "app/playback.h"
#include "app/record.h"
#include "app/tray_icon.h"
#include "diag/session.h"
#include "log/log.h"
#include "model/deleted_clips.h"

namespace zib {

namespace {

// Cancels every render in flight and waits up to 3 whole seconds for the
// render threads, polling every 10 ms (no wait at all when none runs).
void stop_renders(AppState& app) {
  cancel_all_renders(app.handout.cache);
  auto start = app.ports.clock->now();
  while (app.handout.cache.running->load() != 0) {
    if (app.ports.clock->now() - start >= std::chrono::seconds(3)) {
      log_line("[export] a render was still running at quit");
      break;
    }
    app.ports.clock->sleep_for(std::chrono::milliseconds(10));
  }
}

// The main window's frame in logical pixels, for the next start.
MainFrame logical_frame(const platform::Window& window) {
  double s = window.scale_factor();
  platform::PixelPoint at = window.outer_position();
  platform::PixelSize size = window.inner_size();
  return {std::round(at.x / s), std::round(at.y / s), std::round(size.width / s),
          std::round(size.height / s)};
}

}  // namespace

void quit_app(AppState& app, platform::EventLoop& loop) {
  if (app.quit_done) return;
  app.quit_done = true;
  // 1. A running take is kept as a clip.
  finish_take(app);
  stop_renders(app);
  // 4. Playback stops; pending crops become final.
  stop_playback(app);
  if (app.library_writable) finish_pending_crops(app.library);
  // 5.
  save_library_now(app);
  // 6. The window frame, only from the main view.
  if (app.main_window && !app.first_run_screen) {
    app.settings.main_frame = logical_frame(*app.main_window);
  }
  // 7.
  if (auto saved = save_settings(app.settings, app.data_dir); !saved) {
    log_line(fmt::format("[settings] couldn't save settings.json: {}", saved.error().text));
  }
  // 8. The session file goes last, so that a failure above still reads as an
  //    unclean end.
  recycle_deleted_files();
  // The notification area lets go of the icon before the process ends.
  remove_tray_icon(app);
  log_line("[app] quit in order");
  (void)remove_session_file();
  loop.exit();
}

void save_library_now(AppState& app) {
  if (!app.library_writable) {
    app.library_save.library_save_deadline.reset();
    return;
  }
  save_library(app.library, app.library_save);
}

void end_session(AppState& app, platform::EventLoop& loop) {
  if (app.quit_done) return;
  app.quit_done = true;
  log_line("[app] the session is ending");
  // Only the library is saved, and before the session file goes: a failed
  // save then still reads as an unclean end at the next start.
  save_library_now(app);
  (void)remove_session_file();
  loop.exit();
}

}  // namespace zib
