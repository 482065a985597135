// Where the main window goes: the saved frame brought back onto a monitor that
// shows its title strip, and a window fitted into its monitor's work area.
#pragma once

#include <optional>
#include <span>

#include "model/settings.h"
#include "platform/event_loop.h"
#include "platform/window.h"
#include "ui/theme.h"

namespace zib {

// Logical pixels.
struct LogicalRect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const LogicalRect&) const = default;
};

struct RestoredFrame {
  LogicalRect frame;
  double scale = 1.0;  // of the monitor it lies on
};

// The saved frame [x, y, w, h] (logical pixels) placed on the monitor holding
// most of its title strip (40 px high, at least 1,600 px² of it; a later
// monitor wins a tie), its size clamped to the main view's limits and to the
// monitor, and moved inside it. None when the frame is missing, not finite, or
// no monitor shows enough of it.
std::optional<RestoredFrame> restore_main_frame(const std::optional<MainFrame>& saved,
                                                std::span<const platform::Monitor> monitors);

struct FittedWindow {
  platform::PixelSize inner;
  platform::PixelPoint position;  // outer, physical pixels
};

// A window whose frame (title bar and borders around the inner area) does not
// lie inside the work area shrinks by the overflow, to no less than
// `smallest` and no more than it is, and its frame is centred in the work
// area. None when it already fits. Physical pixels throughout.
std::optional<FittedWindow> fit_into_work_area(platform::PixelRect frame, platform::PixelSize inner,
                                               platform::PixelRect work_area,
                                               platform::PixelSize smallest);

// Fits a window that is about to have the inner size `inner_logical` into the
// work area of its nearest monitor, no smaller than the given logical size.
void fit_window_to_work_area(platform::Window& window, double inner_width_logical,
                             double inner_height_logical, double min_width_logical,
                             double min_height_logical);

}  // namespace zib
