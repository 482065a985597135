// The loop's handler: the first start, window-event routing and the
// application events posted by other threads.
#include <type_traits>

#include "app/accessibility.h"
#include "app/alert_popup.h"
#include "app/analysis_merge.h"
#include "app/app.h"
#include "app/clicks.h"
#include "app/frame_pacing.h"
#include "app/ime.h"
#include "app/imports.h"
#include "app/keys.h"
#include "app/notices.h"
#include "app/playback.h"
#include "app/pointer.h"
#include "app/record.h"
#include "app/record_shortcut.h"
#include "app/report_prompt.h"
#include "app/sources.h"
#include "app/tray_icon.h"
#include "app/tray_menu.h"
#include "app/trim_drags.h"
#include "app/updates.h"
#include "log/alert.h"
#include "log/log.h"
#include "render/frame_renderer.h"

namespace zib {

// Runs its steps once: the flag is set before them, so a later call does nothing, even if the main
// window has gone by then. The contrast state is read before the window is made, so it is known
// when the window first draws.
void first_start(AppState& app, platform::EventLoop& loop) {
  if (app.main_window || app.first_start_done) return;
  app.first_start_done = true;
  // 1. The desktop's high-contrast state.
  app.high_contrast_on = app.ports.system->high_contrast();
  // Native menus have no dark style to switch on under X11: nothing to do.
  // 3. The notification-area icon, when the settings ask for it.
  create_tray_icon(app);
  // 4. The update scheduler: the first check 10 s from now.
  start_update_scheduler(app);
  // 5. The 6-second timer for the crash-report prompt.
  post_report_check_later(app, desktop_save_dialog());
  // 6-7. The record shortcut's layout check and registration.
  register_record_shortcut(app);
  // 8. The main window.
  show_main_window(app, loop);
  // 9. Clips whose stored analysis is stale.
  queue_stale_analyses(app);
}

// Offers an event to the windows in a fixed order: the alert, then the update window, the tray
// popup and the main window. An open alert comes first so that it can hold input back from the
// rest.
void route_window_event(AppState& app, platform::EventLoop& loop, const platform::WindowEvent& e) {
  using Kind = platform::WindowEvent::Kind;
  // Contrast is read again before any routing, so focus on whichever window picks up a change made
  // in the desktop settings. Moving this below the early returns would miss focus gained by an
  // alert or popup.
  if (e.kind == Kind::focus_gained) {
    bool contrast = app.ports.system->high_contrast();
    if (contrast != app.high_contrast_on) {
      app.high_contrast_on = contrast;
      request_redraw(app);
    }
  }
  if (app.alert_window && e.window == app.alert_window->id()) {
    route_alert_window_event(app, loop, e);
    return;
  }
  if (alert_holds_input(app, e)) return;
  if (route_update_window_event(app, e)) return;
  if (app.tray.popup && e.window == app.tray.popup->id()) {
    route_tray_window_event(app, loop, e);
    return;
  }
  // Events for a window that isn't known, such as one already closed, end here.
  if (!app.main_window || e.window != app.main_window->id()) return;
  switch (e.kind) {
    case Kind::focus_gained:
    case Kind::focus_lost:
      app.main_window_focused = e.kind == Kind::focus_gained;
      if (app.main_window_focused) start_mic_listing(app);
      request_redraw(app);
      break;
    case Kind::resized:
    case Kind::scale_changed:
      bump_repaint_epoch();
      request_redraw(app);
      break;
    case Kind::close_requested:
      // The notification-area icon brings a hidden window back; without one
      // the window could never come back, so closing it quits.
      if (app.settings.shows_in_menu_bar && app.tray.icon) {
        app.main_window->set_visible(false);
        stop_playback(app);
      } else {
        quit_app(app, loop);
      }
      break;
    case Kind::modifiers_changed:
      // The new modifiers must be stored before the drag is applied again, so that pressing or
      // letting go of Ctrl acts on a running trim drag without waiting for the pointer to move.
      app.modifiers = e.modifiers;
      reapply_trim_drag(app);
      break;
    case Kind::key_pressed:
      on_key_event(app, loop, e);
      break;
    case Kind::pointer_moved:
    case Kind::button_pressed:
    case Kind::button_released:
    case Kind::pointer_left:
    case Kind::wheel:
    case Kind::pinch:
      on_pointer_event(app, loop, e);
      break;
    case Kind::file_hovered:
      // Each event carries one path, so the list grows file by file and the hint is worked out
      // again after each.
      app.hovered_files.push_back(e.path);
      app.drop_hint = take_dropped_files(app);
      request_redraw(app);
      break;
    case Kind::files_hover_cancelled:
      app.hovered_files.clear();
      app.drop_hint.reset();
      request_redraw(app);
      break;
    case Kind::file_dropped:
      // A drop ends the hover, so the hover list and its hint go. The path is only queued here;
      // several dropped files gather in `dropped_files`, one event at a time.
      app.hovered_files.clear();
      app.drop_hint.reset();
      app.dropped_files.push_back(e.path);
      request_redraw(app);
      break;
    case Kind::ime_preedit:
      on_ime(app, {ImeEvent::Kind::preedit, e.text});
      break;
    case Kind::ime_commit:
      on_ime(app, {ImeEvent::Kind::commit, e.text});
      break;
    case Kind::redraw_requested:
      on_redraw(app);
      break;
    default:
      break;
  }
}

// Picks the branch by payload type at compile time. A payload type without a branch still compiles
// and is silently ignored, so a new event needs one here. The event is taken by value so that
// branches can move large payloads on.
void handle_app_event(AppState& app, platform::EventLoop& loop, AppEvent event) {
  std::visit(
      [&](auto& payload) {
        using T = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<T, app_event::Task>) {
          payload.run(app, loop);
        } else if constexpr (std::is_same_v<T, app_event::InstanceMessage>) {
          // Any text other than “quit” brings up the main window.
          if (payload.text == "quit") {
            quit_app(app, loop);
          } else {
            show_main_window(app, loop);
          }
        } else if constexpr (std::is_same_v<T, app_event::FrameTick>) {
          // The tick's time is set only while this redraw runs. Left in place, it would still be
          // there, out of date, for a redraw the window system asks for later.
          app.frame_tick_time = payload.at;
          // A hidden window isn't drawn, but the tray icon below is still kept up to date.
          if (app.main_window && app.main_window->visible()) on_redraw(app);
          app.frame_tick_time.reset();
          update_tray_icon(app);
          // Cleared last, so the tick counts as in flight until its drawing is done.
          app.frame_ticks->tick_in_flight = false;
        } else if constexpr (std::is_same_v<T, app_event::AnalysisDone>) {
          // The result is moved out through the pointer, which must not be null. The clip's id and
          // master file go along to say which audio was analysed.
          merge_analysis(app, std::move(*payload.analysis), payload.clip_id, payload.master_file);
        } else if constexpr (std::is_same_v<T, app_event::PlayerLoaded>) {
          on_player_loaded(app, std::move(payload.loaded));
        } else if constexpr (std::is_same_v<T, app_event::Accessibility>) {
          handle_accessibility_event(app, loop, payload);
        } else if constexpr (std::is_same_v<T, app_event::CaptureStopped>) {
          on_capture_stopped(app, payload.reason);
        } else if constexpr (std::is_same_v<T, app_event::TakeStarted>) {
          on_take_started(app, std::move(payload));
        } else if constexpr (std::is_same_v<T, app_event::RecordShortcut>) {
          on_record_shortcut(app, loop);
        } else if constexpr (std::is_same_v<T, app_event::TrayClicked>) {
          on_tray_clicked(app, loop, payload);
        } else if constexpr (std::is_same_v<T, app_event::UpdateStatus>) {
          // A check asked for from the tray menu has answered.
          if (payload.code == 2 || payload.code == 4 || payload.code == 5)
            app.tray.update_check_requested = false;
          // The range is checked before the cast, so a code such as 0 or 10 is dropped and never
          // becomes an `UpdateCode`.
          if (payload.code >= 1 && payload.code <= 9) {
            on_update_status(app, loop,
                             UpdateStatus{static_cast<UpdateCode>(payload.code), payload.number,
                                          std::move(payload.text1), std::move(payload.text2)});
          }
        }
      },
      event.payload);
}

void install_alert_sink(platform::EventProxy proxy) {
  // The sink may be called from a worker thread, so it doesn't touch the state itself; it posts a
  // task, and the alert is queued when the loop runs it. Until the sink is set, alerts don't take
  // this path.
  set_alert_sink([proxy = std::move(proxy)](std::string title, std::string body) {
    post_app_event(proxy,
                   app_event::Task{AppTask([title = std::move(title), body = std::move(body)](
                                               AppState& app, platform::EventLoop& loop) mutable {
                     // The alert has to be in the list before the call below, which works from
                     // that list.
                     app.pending_error_alerts.push_back({std::move(title), std::move(body)});
                     queue_pending_error_alerts(app, loop);
                   })});
  });
}

void AppLoopHandler::user_event(platform::EventLoop& loop, std::unique_ptr<platform::UserEvent> e) {
  // The cast gives null for a user event of another type, and that event is dropped. The contents
  // are moved out, and the emptied event is freed on return.
  if (auto* event = dynamic_cast<AppEvent*>(e.get()))
    handle_app_event(app_, loop, std::move(*event));
}

}  // namespace zib
