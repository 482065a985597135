// What the frame renderer needs to know about one drawing command to compare
// frames: a hash over everything that changes its pixels, its layer class and
// the logical-pixel box its pixels can reach.
#pragma once

#include <cstdint>

#include "render/display_list.h"

namespace zib {

// 1 for PushLayer, 2 for PopLayer, 0 for every other kind.
std::uint8_t layer_class(const DrawCommand& command);

std::uint64_t command_hash(const DrawCommand& command);
// A cheaper hash over the same fields, for comparing frames (not kept anywhere).
std::uint64_t command_change_hash(const DrawCommand& command);
// A hash of what a glyph run's coverage depends on: all of it but its colour,
// so a label fading from one colour to another is rasterised once.
std::uint64_t glyph_run_hash(const GlyphRun& run);

// A box around a run's glyph origins that its outlines can reach, in run units,
// guessed from the font size (command_bounds uses the outlines' own box when it can).
Rect glyph_run_box(const GlyphRun& run);

// Logical-pixel bounds; (0, 0, 0, 0) for PopLayer and empty glyph runs.
Rect command_bounds(const DrawCommand& command);

}  // namespace zib
