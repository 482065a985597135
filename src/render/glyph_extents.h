// The ink of glyph runs, from the glyphs' outlines: a run's box for damage and
// culling then holds what it draws instead of a box guessed from its font size,
// so a changing label (the take counter) repaints only around its digits.
#pragma once

#include <optional>

#include "render/display_list.h"

namespace zib {

// The box around every glyph outline of the run, in run units (y down, as glyph
// positions are): outlines stay within their control points, so this holds all
// the fill. Empty when no glyph has an outline; nothing when an outline cannot
// be read (a missing face or glyph, a glyph that is not an outline).
std::optional<Rect> glyph_run_ink_box(const GlyphRun& run);

// How many glyphs' boxes this thread keeps.
std::size_t glyph_box_cache_size();

}  // namespace zib
