// The Source picker: what a take records. Over a dimmed window and under the
// Source button drawn again, a card with two sections: the computer's sound
// ("All audio" or one application playing, with little bars while it plays)
// and the inputs (with the chosen one's level bars and channel pair).
#pragma once

#include <string_view>

#include "draw/pending_painters.h"

namespace zib {

// The card's height for a number of applications and inputs.
double source_picker_height(std::size_t apps, std::size_t inputs);

// The three level bars' heights (px, left to right) for a linear level.
struct LevelBars {
  double h[3];
};
LevelBars level_bar_heights(float level);

// The height of playing bar i (0..2) at `clock_s`; 9.8 px when still.
double playing_bar_height(std::size_t i, double clock_s, bool still);

// The popover's content; the frame builder's overlays place and animate it.
void draw_inputs_popover(PaneContext& pane);

}  // namespace zib
