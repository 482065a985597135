// The clip's export and share actions: each closes its menu and hands the
// selected clip out (rendered in the settings' format and quality, or taken
// from the cache). None acts without a selected clip or while a take runs.
#pragma once

#include <cstdint>

#include "state/app_state.h"

namespace zib {

void copy_clip_audio(AppState& app);
void export_clip_audio(AppState& app);
// The audio with the chords as MIDI beside it; nothing when the clip has no chords.
void export_audio_and_midi(AppState& app);
void share_clip(AppState& app, std::uint32_t service);
void show_in_explorer(AppState& app);

}  // namespace zib
