// Where a handed-out file goes: the Save-as dialog's start folder and file
// type, the audio and MIDI names of a save with chords, and the free name in
// the user's clips folder for "Show in Explorer".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace zib {

namespace fs = std::filesystem;

// The text after the last period of a file name, when that period is not the
// name's first character and text follows it.
std::optional<std::string> name_extension(std::string_view name);

// The setting `saveFolder` when it names an existing folder; else
// documents/ZIB/Clips, created with its parents (errors ignored).
fs::path save_start_folder(const std::optional<std::string>& save_folder,
                           const fs::path& documents);

// One file type for the suggested name: "WAV" and "*.wav" for "x.wav"; none
// for a name without an extension.
std::optional<std::pair<std::string, std::string>> save_dialog_filter(std::string_view name);

// The files a save with chords writes: the chosen path with the render's
// extension forced on it (appended unless it already ends so, in any case),
// and beside it the same name with "mid" in place of that extension. The MIDI
// can therefore never land on the audio.
struct ChordsSavePaths {
  fs::path audio, midi;
};
ChordsSavePaths chords_save_paths(const fs::path& chosen, const fs::path& render);

// Copies the render into `folder` under its own name, or "Name 2.wav",
// "Name 3.wav"… when that name is taken by another file; a file there that is
// the render itself is used as it is. Returns the path used.
Result<fs::path> place_in_clips_folder(const fs::path& folder, const fs::path& render);

}  // namespace zib
