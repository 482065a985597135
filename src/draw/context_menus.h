// The two context menus: the clip menu over the selected clip's waveform
// (loop, crop, save as a new clip, restore the full take) and the row menu
// over a row of the clip list (rename, show, export, copy, delete), each
// opening where it was asked for and kept inside the window.
#pragma once

#include <string>
#include <vector>

#include "draw/pending_painters.h"
#include "model/recording.h"

namespace zib {

struct MenuItem {
  std::string label, hint;
  UiElement element;
};

// The clip menu's rows for a clip, in order.
std::vector<MenuItem> clip_menu_items(const Recording& clip, bool looping);

// The clip menu's top-left corner for a menu of `height` opened at `at`.
Point clip_menu_origin(Point at, double width, double height, double pane_left, double menu_height);
// The row menu's top-left corner, 8 px inside the window's left and top edges.
Point row_menu_origin(Point at, double width, double height);

void draw_clip_menu(PaneContext& pane);
void draw_row_menu(PaneContext& pane);

}  // namespace zib
