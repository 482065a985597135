// The top bar of the main view (the clip-list button, the product name, the
// status text, the Source and Record buttons) and the red glow that flashes
// behind the Record button when a take begins.
#pragma once

#include <vector>

#include "draw/frame_view.h"
#include "render/display_list.h"
#include "text/text.h"
#include "ui/ui_element.h"

namespace zib {

inline constexpr Rgba RECORD_HOVER = {0xE5 / 255.0f, 0x39 / 255.0f, 0x2C / 255.0f, 1};
inline constexpr Rgba RECORD_PRESSED = {0xB5 / 255.0f, 0x23 / 255.0f, 0x1A / 255.0f, 1};

void draw_top_bar(DisplayList& list, TextEngine& text, std::vector<HitRegion>& regions,
                  const FrameView& view, const PaneLayout& layout);

// Drawn later in the frame, above the panes and popovers: nothing once the
// glow's 0.7 s have passed.
void draw_record_glow(DisplayList& list, const FrameView& view);

}  // namespace zib
