// Undo and redo of clip edits, deletes and new clips (50 steps), and the end
// of a rename, which is one of those edits.
#pragma once

#include <string>

#include "state/app_state.h"

namespace zib {

// Records `entry` as the newest step (the oldest goes past 50) and empties redo.
void push_undo_entry(AppState& app, UndoEntry entry);
// The library already holds the edited record; `before` is the record as it
// was. Nothing is recorded when the two read the same.
void push_clip_edit(AppState& app, const Recording& before, std::string label);
// Nothing happens while a take runs.
void undo(AppState& app);
void redo(AppState& app);
// Ends the running rename: a commit stores the trimmed title as a "Rename" edit.
void end_rename(AppState& app, bool commit);
// Drops the clip's peaks and the player's cached audio after its master changed.
void forget_clip_caches(AppState& app, const std::string& clip_id);

}  // namespace zib
