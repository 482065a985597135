// Quit and the end of the desktop session.
#include <chrono>

#include "app/app.h"
#include "diag/log.h"
#include "diag/session.h"

namespace zib {

namespace {

// Cancels every render in flight and waits up to 3 whole seconds for the
// render threads, polling every 10 ms (no wait at all when none runs).
void stop_renders(AppState& app) {
  for (auto& [key, render] : app.renders_in_flight) render.cancel->store(true);
  app.renders_in_flight.clear();
  auto start = app.ports.clock->now();
  while (app.renders_running->load() != 0) {
    if (app.ports.clock->now() - start >= std::chrono::seconds(3)) {
      log_line("[export] a render was still running at quit");
      break;
    }
    app.ports.clock->sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

void quit_app(AppState& app, platform::EventLoop& loop) {
  if (app.quit_done) return;
  app.quit_done = true;
  // 1. A running take is kept as a clip here, once takes exist.
  stop_renders(app);
  // 4-7. Playback stops; crops, the library, the window frame and the
  //      settings are made final and saved here with the clip library.
  // 8. The Deleted folder goes to the trash here with the clip library; the
  //    session file goes last, so that a failure above still reads as an
  //    unclean end.
  (void)remove_session_file();
  loop.exit();
}

void end_session(AppState& app, platform::EventLoop& loop) {
  if (app.quit_done) return;
  app.quit_done = true;
  log_line("[app] the session is ending");
  // The library is saved here, before the session file goes.
  (void)remove_session_file();
  loop.exit();
}

}  // namespace zib
