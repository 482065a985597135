// The lines of a clip's beat grid at the current zoom, from its analysis
// ("firstBeat", "tempo", "barPhase" and `bpm`): where the first line lies, how
// far apart the lines are, and whether a line is a beat, a bar or four bars.
// Positions are fractions of the clip's duration. Bounded in time for every
// input, so the frame builder can call it on every frame.
#pragma once

#include <cstdint>
#include <optional>

#include "model/recording.h"

namespace zib {

struct GridLines {
  double first = 0.0;                // position of the first line
  double spacing = 0.0;              // distance between lines
  std::uint32_t beats_per_line = 1;  // 1, 4 or 16
  double end = 1.0;                  // 1 - silenceEnd: the last position that may hold a line
  std::int32_t phase = 0;  // beat lines: beats from the first line to the next downbeat, mod 4
};

// The clip spans zoom·(5·columns − 3) pixels; lines closer than 8 pixels are
// drawn as bars or four-bar groups instead, or not at all.
std::optional<GridLines> beat_grid_lines(const Recording& rec, double columns, double zoom);

}  // namespace zib
