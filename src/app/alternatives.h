// The selected clip's key and tempo alternatives, its loop, and its chords
// saved as MIDI on their own.
#pragma once

#include <filesystem>
#include <string_view>

#include "json/json.h"
#include "state/app_state.h"

namespace zib {

// Swaps the key with its alternative (chord names follow the new key): one
// "Key" step. Playback goes on.
void use_key_alternative(AppState& app);
// Swaps the tempo with its alternative, with the beat grid that belongs to
// each: one "Tempo" step. Playback stops.
void use_tempo_alternative(AppState& app);
// Loops the selected clip while it plays, or stops looping it; in memory only.
void toggle_loop(AppState& app);
// Asks where to save the chords as a MIDI file and writes it there.
void export_chords_midi(AppState& app);

// The chords with every readable name spelt for `key`; anything else in the
// array stays as it is. Not an array: an empty one.
json::Array respell_chords_for_key(std::string_view key, const json::Value& chords);

// Opens a web page in the browser: only https links, since some come from the
// update feed. The microphone settings page of other systems has no
// counterpart here. False when the link was refused.
bool open_url(std::string_view url);

// The chosen Save-as path with ".mid" on it unless it already ends so.
std::filesystem::path midi_save_path(const std::filesystem::path& chosen);

}  // namespace zib
