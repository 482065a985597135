// The main window: creation, the redraw path and the first-frame log line.
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "app/app.h"
#include "app/icon.h"
#include "app/window_presenter.h"
#include "log/log.h"
#include "ui/theme.h"

namespace zib {

namespace {

// Until the main window's frame builder exists the frame is the background
// colour; the renderer presents only what changed (the first frame, resizes).
void render_background(AppState& app, platform::Window& window) {
  double s = window.scale_factor();
  platform::PixelSize size = window.inner_size();
  DisplayList list;
  push_rect_fill(list, kWindowBackground, Rect{0, 0, size.width / s, size.height / s});
  WindowPresenter presenter(window);
  render_window(render_target(window, app.main_render_id, presenter), list);
}

// The saved frame (position in device pixels, size in logical pixels, at least
// the minimum) when its centre lies on a monitor now.
std::optional<platform::PixelRect> saved_frame_on_screen(const AppState& app,
                                                         platform::EventLoop& loop) {
  if (!app.settings.main_frame) return std::nullopt;
  const MainFrame& f = *app.settings.main_frame;
  double s = loop.scale_factor();
  double w = std::max(f[2], theme::kMainWindowMinWidthPx),
         h = std::max(f[3], theme::kMainWindowMinHeightPx);
  double cx = (f[0] + w / 2) * s, cy = (f[1] + h / 2) * s;
  for (const platform::PixelRect& m : loop.monitors()) {
    if (cx >= m.x && cx < m.x + m.width && cy >= m.y && cy < m.y + m.height) {
      return platform::PixelRect{static_cast<int>(std::lround(f[0] * s)),
                                 static_cast<int>(std::lround(f[1] * s)), static_cast<int>(w),
                                 static_cast<int>(h)};
    }
  }
  return std::nullopt;
}

}  // namespace

void show_main_window(AppState& app, platform::EventLoop& loop) {
  if (app.main_window) {
    if (!app.main_window->visible()) bump_repaint_epoch();
    app.main_window->set_visible(true);
    app.main_window->focus();
    return;
  }
  platform::WindowAttributes attributes;
  attributes.title = "ZIB Audio Recorder";
  attributes.width = theme::kMainWindowWidthPx;
  attributes.height = theme::kMainWindowHeightPx;
  attributes.min_width = theme::kMainWindowMinWidthPx;
  attributes.min_height = theme::kMainWindowMinHeightPx;
  attributes.resizable = true;
  attributes.icon_png = app_icon_png();
  if (auto frame = saved_frame_on_screen(app, loop)) {
    attributes.position = platform::PixelPoint{frame->x, frame->y};
    attributes.width = frame->width;
    attributes.height = frame->height;
  }
  auto window = loop.create_window(attributes);
  if (!window) {
    log_line("[window] couldn't open the main window: " + window.error().text);
    return;
  }
  app.main_window = std::move(*window);
  app.main_render_id = new_window_id();
  app.refresh_hz = loop.refresh_rate_hz();
  app.main_window->request_redraw();
}

void request_redraw(AppState& app) {
  if (app.main_window) app.main_window->request_redraw();
}

void on_redraw(AppState& app) {
  if (!app.main_window) return;
  app.main_scale = app.main_window->scale_factor();
  render_background(app, *app.main_window);
  if (!app.first_frame_logged) {
    app.first_frame_logged = true;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(app.ports.clock->now() -
                                                                    process_start_instant());
    log_line(fmt::format("[launch] first frame {} ms after the process started", ms.count()));
  }
}

}  // namespace zib
