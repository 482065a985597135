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

void draw_navigator(DisplayList& list, std::vector<HitRegion>& regions, const FrameView& view,
                    const PaneLayout& layout, const Recording& clip);

}  // namespace zib
