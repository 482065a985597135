#include "app/pointer.h"

#include <algorithm>

#include "app/app.h"
#include "app/clicks.h"
#include "ui/theme.h"

namespace zib {

void scroll_clip_list(AppState& app, const platform::WindowEvent& e) {
  double s = app.main_window->scale_factor();
  double dy = e.line_delta ? e.dy * theme::kListRowHeightPx : e.dy / s;
  // Over the waveform of a zoomed clip a mostly horizontal wheel pans the clip
  // view instead; that belongs to the clip view's pointer handling.
  double rows = static_cast<double>(app.library.records.size());
  double h = app.main_window->inner_size().height / s;
  double viewport = h - (theme::kListViewportTopPx + theme::kListViewportBottomInsetPx);
  double largest = std::max(0.0, theme::kListRowHeightPx * rows - viewport);
  double offset = std::clamp(app.list_scroll - dy, 0.0, largest);
  if (offset != app.list_scroll) {
    app.list_scroll = offset;
    request_redraw(app);
  }
}


void on_pointer_event(AppState& app, platform::EventLoop& loop, const platform::WindowEvent& e) {
  using Kind = platform::WindowEvent::Kind;
  switch (e.kind) {
    case Kind::pointer_moved: {
      if (!app.main_window) break;
      double s = app.main_window->scale_factor();
      app.pointer_x = e.x / s;
      app.pointer_y = e.y / s;
      break;
    }
    case Kind::button_pressed:
    case Kind::button_released:
      on_pointer_button(app, loop, e);
      break;
    case Kind::pointer_left:
      request_redraw(app);
      break;
    case Kind::wheel:
      scroll_clip_list(app, e);
      break;
    default:
      break;
  }
}

}  // namespace zib
