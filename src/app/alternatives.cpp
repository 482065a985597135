#include "app/alternatives.h"

namespace zib {

void use_key_alternative(AppState&) {}
void use_tempo_alternative(AppState&) {}
void toggle_loop(AppState&) {}
void export_chords_midi(AppState&) {}

}  // namespace zib
