// The navigator in the lower seam of a zoomed clip: a row of ticks over the
// clip (bright inside the trim) with the visible window as a short bar, and a
// preview of where a click would move it.
#pragma once

#include <vector>

#include "draw/frame_view.h"
#include "model/recording.h"
#include "render/display_list.h"
#include "ui/ui_element.h"

namespace zib {

// Where the strip lies in the window (logical px); its width is not positive
// only in a window far below the main view's least size.
struct NavigatorStrip {
  double left = 0, width = 0, centre_y = 0;
};
NavigatorStrip navigator_strip(const PaneLayout& layout);

void draw_navigator(DisplayList& list, std::vector<HitRegion>& regions, const FrameView& view,
                    const PaneLayout& layout, const Recording& clip);

}  // namespace zib
