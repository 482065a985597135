/*
 * Turns a clip's silent head and tail, the Auto-trim setting and the zoom window into the scale
 * and offset that place clip fractions on the timeline. The shorter overload takes the zoom from
 * the per-thread slot, so the slot must be current before it is called.
 */
#include "draw/clip_view.h"

#include <algorithm>
#include <cmath>

namespace zib {

std::optional<ClipWindow>& visible_window_slot() {
  thread_local std::optional<ClipWindow> slot;
  return slot;
}

ClipViewMapping clip_view_window(double silence_start, double silence_end, std::uint64_t columns,
                                 bool auto_trim) {
  return clip_view_window(silence_start, silence_end, columns, auto_trim, visible_window_slot());
}

ClipViewMapping clip_view_window(double silence_start, double silence_end, std::uint64_t columns,
                                 bool auto_trim, const std::optional<ClipWindow>& zoom) {
  ClipViewMapping m;
  // A fraction that is not a number (a hand-edited library) counts as no silence.
  if (std::isnan(silence_start)) silence_start = 0;
  if (std::isnan(silence_end)) silence_end = 0;
  const double e = std::clamp(silence_start, 0.0, 1.0);
  // The end never falls before the start: silences of 0.7 and 0.6 overlap and give the empty span
  // 0.7 to 0.7.
  const double f = std::min(std::max(e, 1 - silence_end), 1.0);
  m.columns = columns;
  m.sound_start = e;
  m.sound_end = f;
  if (auto_trim && f - e > 1e-6) m.full = {e, f};
  // Zoom takes precedence over Auto-trim; a window of 0.25 to 0.5 gives scale 4 and offset 0.25.
  // The minimum widths here and below keep the divisions away from zero.
  if (zoom && zoom->second - zoom->first > 1e-9) {
    m.zoomed = true;
    m.window = *zoom;
    m.scale = 1 / (zoom->second - zoom->first);
    m.offset = zoom->first;
  } else if (auto_trim && f - e > 1e-6) {
    m.sound_view = true;
    m.scale = 1 / (f - e);
    m.offset = e;
  }
  return m;
}

}  // namespace zib
