// The main window: creation on the first-run screen or the main view, the
// turn from one into the other, and the redraw path (frame, first-frame log
// line, tooltips, the regions later events are tested against).
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "a11y/labels.h"
#include "app/accessibility.h"
#include "app/app.h"
#include "app/icon.h"
#include "app/tooltips.h"
#include "app/window_frame.h"
#include "app/window_presenter.h"
#include "draw/frame_builder.h"
#include "log/log.h"
#include "ui/theme.h"

namespace zib {

namespace {

using namespace std::chrono_literals;

struct ScreenSizes {
  double width, height;
  double min_width, min_height;
  double max_width, max_height;
  bool resizable;
};

// The first-run screen has one size; the main view grows no larger than its default.
constexpr ScreenSizes first_run_sizes{.width = theme::kFirstRunWidthPx,
                                      .height = theme::kFirstRunHeightPx,
                                      .min_width = theme::kFirstRunWidthPx,
                                      .min_height = theme::kFirstRunHeightPx,
                                      .max_width = theme::kFirstRunWidthPx,
                                      .max_height = theme::kFirstRunHeightPx,
                                      .resizable = false};
constexpr ScreenSizes main_view_sizes{.width = theme::kMainWindowWidthPx,
                                      .height = theme::kMainWindowHeightPx,
                                      .min_width = theme::kMainWindowMinWidthPx,
                                      .min_height = theme::kMainWindowMinHeightPx,
                                      .max_width = theme::kMainWindowWidthPx,
                                      .max_height = theme::kMainWindowHeightPx,
                                      .resizable = true};

TooltipFacts tooltip_facts(const AppState& app) {
  TooltipFacts facts;
  facts.list_hidden = app.settings.list_hidden;
  facts.accessible_label = [&app](const UiElement& e) -> std::optional<std::string> {
    if (auto label = accessible_label(app, e)) return label->label;
    return std::nullopt;
  };
  // Takes, the chord lane, accessible labels and the export formats join
  // these facts as they come to the application state.
  return facts;
}

void open_main_window(AppState& app, platform::EventLoop& loop) {
  if (!app.settings.completed_first_run) {
    // The screen starts by asking for audio access; the probe of the sound
    // server moves it on (app/first_run.h).
    app.first_run_screen = true;
    app.first_run_step = 0;
    app.first_run_finishing = false;
  }
  const ScreenSizes& sizes = app.first_run_screen ? first_run_sizes : main_view_sizes;
  platform::WindowAttributes attributes;
  attributes.title = "ZIB Audio Recorder";
  attributes.width = sizes.width;
  attributes.height = sizes.height;
  attributes.min_width = sizes.min_width;
  attributes.min_height = sizes.min_height;
  attributes.max_width = sizes.max_width;
  attributes.max_height = sizes.max_height;
  attributes.resizable = sizes.resizable;
  attributes.visible = false;  // shown once its first frame exists
  attributes.icon_png = app_icon_png();
  if (!app.first_run_screen) {
    if (auto restored = restore_main_frame(app.settings.main_frame, loop.monitors())) {
      attributes.width = restored->frame.width;
      attributes.height = restored->frame.height;
      attributes.position =
          platform::PixelPoint{static_cast<int>(std::lround(restored->frame.x * restored->scale)),
                               static_cast<int>(std::lround(restored->frame.y * restored->scale))};
    }
  }
  auto window = loop.create_window(attributes);
  if (!window) {
    log_line(fmt::format("[window] {}", window.error().text));
    return;
  }
  // The end of the desktop session reaches the loop as a signal here, not
  // through the window, so the window needs no hook of its own.
  fit_window_to_work_area(**window, attributes.width, attributes.height, sizes.min_width,
                          sizes.min_height);
  // The bridge must exist before the window is first shown.
  app.a11y.main_adapter = attach_window_accessibility(app, **window);
  app.a11y.main_sent.reset();
  app.main_window = std::move(*window);
  app.main_render_id = new_window_id();
  app.refresh_hz = loop.refresh_rate_hz();
  on_redraw(app);
}

// Starts a short-lived thread that waits, then has `task` run on the UI thread.
void post_task_later(AppState& app, std::string name, std::chrono::milliseconds delay,
                     void (*task)(AppState&, platform::EventLoop&)) {
  app.ports.spawner->spawn(std::move(name),
                           [clock = app.ports.clock, proxy = app.proxy, delay, task] {
                             clock->sleep_for(delay);
                             // A loop that has already ended drops the task unrun.
                             post_app_event(proxy, app_event::Task{AppTask(task)});
                           });
}

}  // namespace

void show_main_window(AppState& app, platform::EventLoop& loop) {
  bool existed = app.main_window != nullptr;
  if (!existed) {
    open_main_window(app, loop);
    if (!app.main_window) return;
  } else if (!app.main_window->visible()) {
    bump_repaint_epoch();
  }
  app.main_window->set_visible(true);
  // A window shown again comes to the front; a new one gets the focus anyway.
  if (existed) app.main_window->focus();
  app.main_window->request_redraw();
}

void apply_window_limits(AppState& app) {
  app.first_run_screen = false;
  app.settings.completed_first_run = true;
  app.settings.first_run_reached_denied = false;
  (void)save_settings(app.settings, app.data_dir);  // a failed save only costs the next start
  if (!app.main_window) return;
  platform::Window& window = *app.main_window;
  window.set_resizable(true);
  window.set_size_limits(theme::kMainWindowMinWidthPx, theme::kMainWindowMinHeightPx,
                         theme::kMainWindowWidthPx, theme::kMainWindowHeightPx);
  window.set_inner_size(theme::kMainWindowWidthPx, theme::kMainWindowHeightPx);
  fit_window_to_work_area(window, theme::kMainWindowWidthPx, theme::kMainWindowHeightPx,
                          theme::kMainWindowMinWidthPx, theme::kMainWindowMinHeightPx);
  window.request_redraw();
}

void post_window_limits_later(AppState& app) {
  post_task_later(app, "window limits", 450ms,
                  [](AppState& a, platform::EventLoop&) { apply_window_limits(a); });
}

void post_redraw_later(AppState& app) {
  post_task_later(app, "redraw later", 920ms,
                  [](AppState& a, platform::EventLoop&) { request_redraw(a); });
}

void request_redraw(AppState& app) {
  if (app.main_window) app.main_window->request_redraw();
}

void on_redraw(AppState& app) {
  if (!app.main_window) return;
  platform::Window& window = *app.main_window;
  double scale = window.scale_factor();
  platform::PixelSize size = window.inner_size();
  app.main_scale = scale;
  double width = size.width / scale, height = size.height / scale;

  FrameOutput frame;
  build_frame(frame, app, width, height);
  WindowPresenter presenter(window);
  render_window(render_target(window, app.main_render_id, presenter), frame.display);

  if (!app.first_frame_logged) {
    app.first_frame_logged = true;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(app.ports.clock->now() -
                                                                    process_start_instant());
    log_line(fmt::format("[launch] first frame {} ms after the process started",
                         std::max<std::int64_t>(ms.count(), 0)));
  }

  std::vector<platform::Tooltip> tooltips = frame_tooltips(frame.regions, tooltip_facts(app));
  if (tooltips != app.last_tooltips) {
    window.set_native_tooltips(tooltips);
    app.last_tooltips = std::move(tooltips);
  }
  app.last_hit_regions = std::move(frame.regions);
  update_accessibility(app);
}

}  // namespace zib
