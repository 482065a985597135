// Files dropped on the main window become clips: the drop hint while a drag
// hovers, the hand-over of a drop to the import queue, one import at a time, each
// result a clip at the top of the library (a batch's later files right below its
// earlier ones), and one summary of what failed once the queue runs empty.
#pragma once

#include <cstddef>
#include <optional>

#include "media/import_decode.h"
#include "state/app_state.h"

namespace zib {

// The number of audio files the hovered paths hold, for the drop hint; none
// while the settings are open, a take runs, or there are none.
std::optional<std::size_t> take_dropped_files(AppState& app);

// The idle tick's step: takes every dropped path; queues the first 50 audio
// files they give unless the settings are open or a take runs or is starting.
void hand_over_dropped_files(AppState& app);

// Starts the next queued file when no import or take is running; with the
// queue empty, the batch's summary.
void start_next_import(AppState& app);

// An import thread's result, on the UI thread.
void on_import_result(AppState& app, ImportResult result);

// The batch summary: a toast for a cut drop or unreadable files, an alert for
// a full disk; then a new batch begins.
void show_disk_space_notice(AppState& app);

}  // namespace zib
