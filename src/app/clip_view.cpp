#include "app/clip_view.h"

namespace zib {

std::optional<ClipViewGeometry> clip_view_geometry(const AppState&, double, double) {
  return std::nullopt;
}
std::uint64_t timeline_columns(const AppState&) { return 133; }
double min_trim_gap(const Recording&) { return 0.08; }
void follow_trim_in_player(AppState&) {}
void zoom_by(AppState&, double) {}
void zoom_clip_view(AppState&, double, bool, double) {}
void nudge_trim_handle(AppState&, HandleSide, bool) {}

}  // namespace zib
