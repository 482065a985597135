// Crop the selected clip to its trim, make a new clip of the trim, and bring
// the full take back. A crop only edits the record (`cropStart`, `cropEnd` and
// the full take's values under `fullTake`); the audio is cut when the crop is
// made final at the next start or at quit. A new clip gets a master and a
// peaks file of its own, written on a worker thread. All three carry the
// clip's analysis over to the new range, so nothing is analysed again.
#pragma once

#include "json/json.h"
#include "state/app_state.h"

namespace zib {

// Moves the record's analysis (silences, beats, chords) into the range [a, a + b]
// seconds of the clip as it is, and resets the trim to the whole of it.
void shift_analysis_for_range(Recording& record, double a_s, double b_s);
// The chord objects that keep more than 0.05 s inside [a, a + b], with their
// times measured from a and cut to the range; other elements are dropped.
json::Array shift_chord_spans(const json::Array& chords, double a_s, double b_s);

// Each does nothing unless a clip is selected and no take runs; crop and new
// clip also need a trim that is set.
void crop_clip(AppState& app);
void new_clip_from_trim(AppState& app);
void restore_full_take(AppState& app);

}  // namespace zib
