// The selected clip's key and tempo alternatives, its loop, and its chords
// saved as MIDI on their own.
#pragma once

#include "state/app_state.h"

namespace zib {

void use_key_alternative(AppState& app);
void use_tempo_alternative(AppState& app);
void toggle_loop(AppState& app);
void export_chords_midi(AppState& app);

}  // namespace zib
