// The timeline card while a take records: the live waveform scrolling left
// 12 columns (60 px) a second, each new column growing in with a slight
// overshoot, and the red record head at the right end.
#pragma once

#include <cstdint>
#include <span>

#include "draw/frame_view.h"
#include "render/display_list.h"

namespace zib {

// The level (0..1) of live column k, smoothed with its neighbours.
double live_level(const FrameView& view, std::int64_t k);

// Columns right to left from the head; `shift_px` is -5 times the scroll's fraction.
void draw_live_columns(DisplayList& list, const PaneLayout& layout, const FrameView& view,
                       std::int64_t whole, double shift_px);

// The playhead and the record head.
void fill_playhead(DisplayList& list, const Rect& r);

// The whole live take view: baseline, clipped columns and the record head.
void draw_live_take(DisplayList& list, const PaneLayout& layout, const FrameView& view);

}  // namespace zib
