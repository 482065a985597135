#include "app/clip_edits.h"

namespace zib {

void shift_analysis_for_range(Recording&, double, double) {}
void crop_clip(AppState&) {}
void new_clip_from_trim(AppState&) {}
void restore_full_take(AppState&) {}

}  // namespace zib
