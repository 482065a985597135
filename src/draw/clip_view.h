// Which stretch of the selected clip the timeline shows: the zoom window, or
// with Auto-trim the clip's sound span, or the whole clip. Every timeline
// painter places a clip fraction f at x = (f - offset) * scale * 5n from the
// timeline's left edge, n being the number of 5-px columns.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

namespace zib {

// A window over the selected clip, (start, end) as fractions 0..1.
using ClipWindow = std::pair<double, double>;

struct ClipViewMapping {
  bool zoomed = false;
  ClipWindow window{0, 1};  // meaningful only when zoomed
  std::uint64_t columns = 0;
  double sound_start = 0, sound_end = 1;  // the clip's sound span, fractions
  double scale = 1;                       // timeline widths per clip fraction
  double offset = 0;                      // the clip fraction at the left edge
  bool sound_view = false;                // unzoomed, showing the sound span only
  // What the view shows unzoomed: the sound span with Auto-trim, else the
  // whole clip. Zooming and panning stay inside it.
  ClipWindow full{0, 1};
};

// This thread's zoom window, written by the frame builder before the panes
// are drawn (empty when the view is not zoomed or a take runs).
std::optional<ClipWindow>& visible_window_slot();

// `silence_start` and `silence_end` are the clip's silent head and tail as
// fractions; `columns` is handed through. The zoom window is this thread's slot.
ClipViewMapping clip_view_window(double silence_start, double silence_end, std::uint64_t columns,
                                 bool auto_trim);
// The same with the zoom window given (a window of 1e-9 or less is no zoom).
ClipViewMapping clip_view_window(double silence_start, double silence_end, std::uint64_t columns,
                                 bool auto_trim, const std::optional<ClipWindow>& zoom);

}  // namespace zib
