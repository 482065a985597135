#include "app/trim_drags.h"

namespace zib {

std::optional<double> timeline_fraction_at(const AppState&, double) { return std::nullopt; }
void drag_trim_handle(AppState&, double) {}
double snap_trim_position(const Recording&, TrimDrag&, double fraction, bool,
                          const std::optional<GridLines>&) {
  return fraction;
}
void end_trim_drag(AppState&) {}
void drag_selection(AppState&, double, double) {}
void reapply_trim_drag(AppState&) {}
std::optional<NavigatorGeometry> navigator_geometry(const AppState&) { return std::nullopt; }
void drag_navigator(AppState&, bool) {}
void set_visible_start(AppState&, double) {}
void pan_clip_view(AppState&, double) {}
void set_visible_range(AppState&, double, double) {}

}  // namespace zib
