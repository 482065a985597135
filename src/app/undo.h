// Undo and redo of clip edits, deletes and new clips (50 steps), and the end
// of a rename, which is one of those edits.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "state/app_state.h"

namespace zib {

inline constexpr std::size_t kUndoSteps = 50;

// Records `entry` as the newest step (the oldest goes past 50) and empties redo.
void push_undo_entry(AppState& app, UndoEntry entry);
// The library already holds the edited record; `before` is the record as it
// was. Nothing is recorded when the two read the same.
void push_clip_edit(AppState& app, const Recording& before, std::string label);
// Nothing happens while a take runs.
void undo(AppState& app);
void redo(AppState& app);
// Puts the library into the state after (`forward`) or before the entry, and
// selects the clip the entry concerns.
void apply_undo_entry(AppState& app, const UndoEntry& entry, bool forward);
// Ends the running rename: a commit stores the trimmed title as a "Rename" edit.
void end_rename(AppState& app, bool commit);
// Drops the clip's peaks and the player's cached audio after its master changed.
void forget_clip_caches(AppState& app, const std::string& clip_id);

// Every copy of the clip (this id and master file) that the undo and redo
// steps keep, so that an analysis reaching the clip reaches them too.
std::vector<Recording*> history_copies(AppState& app, std::string_view clip_id,
                                       std::string_view master_file);

}  // namespace zib
