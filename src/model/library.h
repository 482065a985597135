// The clip library: the list of every clip, stored as "library.json" in the data
// folder (a 2-space pretty JSON array, replaced as a whole on every save), its
// newest-first order, and the one-time renumbering of old time-of-day default
// titles ("Recording 9:05 PM", "Clip 10:15am") into "Clip N" titles.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "model/recording.h"

namespace zib {

struct ClipLibrary {
  std::vector<Recording> records;  // display order
  std::filesystem::path path;      // the data folder's "library.json"
};

// The save bookkeeping the application state keeps beside the library.
struct LibrarySaveState {
  // When the library is next to be saved; every change sets it 0.5 s ahead.
  std::optional<std::chrono::steady_clock::time_point> library_save_deadline;
  bool save_failure_shown = false;  // the first failed save of the run alerted
};

inline constexpr std::chrono::milliseconds kLibrarySaveDelay{500};

// Every change to the list or a record: one save 0.5 s after the last change.
inline void schedule_library_save(LibrarySaveState& state,
                                  std::chrono::steady_clock::time_point now) {
  state.library_save_deadline = now + kLibrarySaveDelay;
}

// The text of "library.json" for the records.
std::string library_json_text(const std::vector<Recording>& records);
// Reads a whole "library.json" text: one array of records.
Result<std::vector<Recording>> parse_library_text(std::string_view text);

// Start-up's read of the data folder's "library.json".
struct LibraryLoad {
  ClipLibrary library;
  // False when a damaged file could not be set aside: nothing may save over it.
  bool writable = true;
  // What could still be read (id, title, createdAt, masterFile) of the records
  // that were skipped, so that their masters come back under their own names.
  std::vector<Recording> skipped;
};

// The records with the old default titles renumbered, sorted newest first. A
// missing file gives an empty library. Every record that can be read is kept:
// a bad record costs only itself and a file cut short keeps the records before
// the cut. Whenever something could not be read the file as it was is kept as
// "library.unreadable-<unix seconds>.json" (moved there when nothing of it
// could be used, else copied) and the copy's name logged.
LibraryLoad read_library_file(const std::filesystem::path& data_folder);
// The same, only the library.
ClipLibrary load_library(const std::filesystem::path& data_folder);

// Creates the folder, writes "library.json.tmp" and renames it over the file.
Result<void> write_library_json(const ClipLibrary& library);
// Clears the deadline and writes; a failure is logged every time and alerted
// once per run.
void save_library(const ClipLibrary& library, LibrarySaveState& state);

// Seconds since 1970 of a "YYYY-MM-DDTHH:MM:SS[.fff][Z|±HH[MM]]" text, or none.
std::optional<double> parse_created_at(std::string_view text);
// Stable, newest first; unreadable times count as 1970.
void sort_library_newest_first(std::vector<Recording>& records);

// N of a title that is exactly "Clip " and 1 to 17 ASCII digits.
std::optional<std::int64_t> clip_title_number(std::string_view title);
// One more than the highest numbered default title (1 when there is none).
std::int64_t next_clip_title_number(const std::vector<Recording>& records);
// "Recording H:MM AM" (space or U+202F before AM/PM) or "Clip H:MMam".
bool is_old_default_title(std::string_view title);
// The position of the next record at or after `cursor` with an old default
// title; the cursor moves past it.
std::optional<std::size_t> next_old_default_title(const std::vector<Recording>& records,
                                                  std::size_t& cursor);
// Stable, oldest first by creation time.
void sort_retitle_indices(const std::vector<Recording>& records, std::vector<std::size_t>& indices);
// Renumbers every old default title, oldest first; true when any title changed.
bool retitle_old_default_titles(std::vector<Recording>& records);

}  // namespace zib
