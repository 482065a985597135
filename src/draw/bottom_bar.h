// The bottom card's buttons: Play, Auto-trim, Export and Delete for a selected
// clip; Pause (or Resume) and Discard while a take runs.
#pragma once

#include <vector>

#include "draw/frame_view.h"
#include "render/display_list.h"
#include "text/text.h"
#include "ui/ui_element.h"

namespace zib {

// The Export button's width for a hint, wide enough for every label it flashes.
double export_button_width(TextEngine& text, std::string_view hint);

void draw_bottom_bar(DisplayList& list, TextEngine& text, std::vector<HitRegion>& regions,
                     const FrameView& view, const PaneLayout& layout);

}  // namespace zib
