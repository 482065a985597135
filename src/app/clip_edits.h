// Crop the selected clip to its trim, make a new clip of the trim, and bring
// the full take back.
#pragma once

#include "state/app_state.h"

namespace zib {

// Moves the record's analysis (silences, beats, chords) into the range [a, a + b]
// seconds of the clip as it is, and resets the trim to the whole of it.
void shift_analysis_for_range(Recording& record, double a_s, double b_s);
void crop_clip(AppState& app);
void new_clip_from_trim(AppState& app);
void restore_full_take(AppState& app);

}  // namespace zib
