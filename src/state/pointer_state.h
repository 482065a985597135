// What the pointer handling keeps between events: the press that may still
// become a drag, the zoom row's drag, the navigator hover, the list peek of
// narrow windows and whether the toast is hovered.
#pragma once

#include <cstddef>
#include <optional>

namespace zib {

// A left press on a clip row: it becomes a drag-out once the pointer leaves
// its press position far enough, or a click on the release.
struct RowPress {
  std::size_t row = 0;
  double x = 0, y = 0;  // logical pixels
};

// A drag on the zoom row: the clip fraction pressed (the zoom's fixed point)
// and the pointer's last position.
struct TimelineDrag {
  double fraction = 0;
  double x = 0, y = 0;  // logical pixels
};

struct PointerState {
  std::optional<RowPress> row_press;
  std::optional<double> selection_press;  // the press x on the waveform
  std::optional<TimelineDrag> timeline_drag;
  std::optional<double> navigator_hover;  // pointer x relative to the navigator strip
  // The clip list shown while the pointer rests on the list icon (overlay
  // mode), and held off after a click on the icon until the pointer leaves it.
  bool list_peek = false;
  bool peek_suppressed = false;
  bool toast_hovered = false;
};

}  // namespace zib
