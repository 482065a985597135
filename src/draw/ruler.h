// Below the waveform the time ruler (seconds, or bar lines when the clip has a
// beat grid; finer steps when zoomed); over it the trim handles' regions, the
// pills above a hovered or dragged handle with the edge's time and the
// trimmed span's musical length, and the hint about moving freely.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "draw/chord_lane.h"
#include "draw/frame_view.h"
#include "model/recording.h"
#include "render/display_list.h"
#include "text/text.h"
#include "ui/ui_element.h"

namespace zib {

struct RulerLabel {
  std::string text;
  double x = 0;       // from the timeline's left edge
  int alignment = 0;  // 0 left edge at x, 1 centred, 2 right edge at x
};

// "0:07", "1:05"; a negative value gets "−".
std::string mm_ss(std::int64_t seconds);
// "0:01.3".
std::string mm_ss_tenths(double seconds);

// The ruler's labels for a clip on a timeline of `columns` 5-px columns.
std::vector<RulerLabel> ruler_labels(const Recording& clip, std::uint64_t columns, bool auto_trim);

// "2 bars", "6 beats" when both trim edges sit within 0.03 s of grid lines.
std::optional<std::string> musical_length(const Recording& clip, std::uint64_t columns,
                                          bool auto_trim);

void draw_ruler_and_handles(DisplayList& list, TextEngine& text, std::vector<HitRegion>& regions,
                            const FrameView& view, const PaneLayout& layout, const Recording& clip,
                            const std::optional<ChordLaneLayout>& lane);

}  // namespace zib
