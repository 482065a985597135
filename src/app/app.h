// The application core on the UI thread: start-up (`new_app`), the loop's one
// handler (`handle_event` in its parts: the first start, window-event routing,
// `handle_app_event`, the pre-wait `idle_tick`), the main window, quit and the
// end of the session.
#pragma once

#include <memory>
#include <optional>

#include "platform/event_loop.h"
#include "state/app_event.h"
#include "state/app_state.h"

namespace zib {

// Builds the one `AppState` of the process before the loop runs.
AppState new_app(platform::EventProxy proxy, Ports ports);

// The first start of the loop: only while no main window exists.
void first_start(AppState& app, platform::EventLoop& loop);
void route_window_event(AppState& app, platform::EventLoop& loop, const platform::WindowEvent& e);
void handle_app_event(AppState& app, platform::EventLoop& loop, AppEvent event);
// The time-driven work before the loop sleeps; returns when to wake (none:
// only for the next event).
std::optional<platform::Instant> idle_tick(AppState& app);

// The wheel over the main window scrolls the clip list (48 px a line), clamped
// so that the last row stays in view.
void scroll_clip_list(AppState& app, const platform::WindowEvent& wheel);

// Shows, restores and raises the main window, creating it when needed.
void show_main_window(AppState& app, platform::EventLoop& loop);
// Builds, renders and presents the main window's frame, then hands the window
// its tooltips and keeps the frame's regions.
void on_redraw(AppState& app);
// Turns the first-run screen into the main view for good (saved in the
// settings) and gives the window the main view's sizes.
void apply_window_limits(AppState& app);
// `apply_window_limits` on the UI thread 0.45 s from now, while the first-run
// screen finishes.
void post_window_limits_later(AppState& app);
// A redraw of the main window 0.92 s from now.
void post_redraw_later(AppState& app);
// Asks for a redraw of the main window when it exists.
void request_redraw(AppState& app);

// Saves "library.json" now (clearing the save deadline), unless this run must
// not write over an unreadable library.
void save_library_now(AppState& app);

// The one orderly way out; the loop has been told to exit on return.
void quit_app(AppState& app, platform::EventLoop& loop);
// The desktop session ends (SIGTERM, SIGHUP): what persists is saved before the
// session file goes, then the loop exits.
void end_session(AppState& app, platform::EventLoop& loop);

// Routes `show_error_alert` from every thread to the UI thread through the
// proxy, where each alert joins `pending_error_alerts` and from there the
// alert queue.
void install_alert_sink(platform::EventProxy proxy);

// The loop's handler over an `AppState`.
class AppLoopHandler final : public platform::LoopHandler {
 public:
  explicit AppLoopHandler(AppState& app) : app_(app) {}
  void resumed(platform::EventLoop& loop) override { first_start(app_, loop); }
  void window_event(platform::EventLoop& loop, const platform::WindowEvent& e) override {
    route_window_event(app_, loop, e);
  }
  void user_event(platform::EventLoop& loop, std::unique_ptr<platform::UserEvent> e) override;
  std::optional<platform::Instant> about_to_wait(platform::EventLoop&) override {
    return idle_tick(app_);
  }
  void session_ending(platform::EventLoop& loop) override { end_session(app_, loop); }

 private:
  AppState& app_;
};

}  // namespace zib
