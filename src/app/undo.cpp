#include "app/undo.h"

namespace zib {

void push_undo_entry(AppState&, UndoEntry) {}
void push_clip_edit(AppState&, const Recording&, std::string) {}
void undo(AppState&) {}
void redo(AppState&) {}
void end_rename(AppState&, bool) {}
void forget_clip_caches(AppState&, const std::string&) {}

}  // namespace zib
