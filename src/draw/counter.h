// The counter card: the large time counter with, while a take runs, two
// turning tape reels and the live key and tempo; for a selected clip its
// trimmed length (or the play position) and its key and tempo line.
#pragma once

#include <optional>
#include <vector>

#include "draw/frame_view.h"
#include "model/recording.h"
#include "render/display_list.h"
#include "text/text.h"
#include "ui/ui_element.h"

namespace zib {

// The reels' angle in degrees `seconds` into a take.
double reel_angle_deg(double seconds, bool animations_off);

// The counter's time for a selected clip: the position from the trim start
// while one is known, else the trimmed length.
double clip_counter_seconds(const FrameView& view, const Recording& clip);

void draw_counter(DisplayList& list, TextEngine& text, std::vector<HitRegion>& regions,
                  const FrameView& view, double x, double right_edge, bool empty_library,
                  const Recording* clip);

}  // namespace zib
