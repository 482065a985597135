// Where the program keeps its files. The helpers only build paths and read their
// environment variable afresh on every call; every writer creates its own folder.
//
// Data folder: $APPDATA/ZIB Audio Recorder when APPDATA is set and non-empty, else
// $HOME/.local/share/ZIB Audio Recorder. Renders: $LOCALAPPDATA/ZIB Audio
// Recorder/Exports, else $HOME/.cache/ZIB Audio Recorder/Exports.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace zib {

namespace fs = std::filesystem;

fs::path data_dir();
fs::path recordings_dir();
fs::path peaks_dir();
fs::path importing_dir();
fs::path deleted_dir();
fs::path handed_out_dir();
fs::path exports_dir();
// Downloaded installers: "update" beside Exports, a folder only its owner may
// enter (its writer makes sure of that before anything is run from it).
fs::path update_download_dir();
// The user's Documents folder: the desktop's (XDG user folders), else
// $HOME/Documents, else $USERPROFILE/Documents, else the account's home's.
fs::path documents_dir();

// True for a name that can be joined to a folder without leaving it: non-empty,
// no "/" and no NUL, and not "." or "..". Names read from files are used for disk
// access only when they pass.
bool is_bare_file_name(std::string_view name);

}  // namespace zib
