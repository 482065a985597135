/*
 * Keeps the history of clip changes as two stacks in app.history and moves the library back and
 * forth along them. A new change enters through push_undo_entry, directly or by way of
 * push_clip_edit; undo and redo then carry the newest entry from one stack to the other and let
 * apply_undo_entry bring records, files and selection into line. Entries hold whole copies of
 * records, and clips are looked up by id because their rows can shift between steps. An edit is
 * made in the library first and pushed afterwards with the copy taken before it, as end_rename
 * does.
 */
#include "app/undo.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <optional>
#include <span>
#include <utility>

#include "analysis/queue.h"
#include "app/analysis_merge.h"
#include "app/app.h"
#include "app/clicks.h"
#include "app/playback.h"
#include "model/deleted_clips.h"
#include "platform/folders.h"

namespace zib {

namespace {

// Merges several lambdas into one callable, so that std::visit picks the one for the alternative
// held. An alternative no lambda accepts stops the build, which shows where a new kind of entry
// needs handling.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

std::optional<std::size_t> index_of(const AppState& app, std::string_view clip_id) {
  const auto& records = app.library.records;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].id == clip_id) return i;
  }
  return std::nullopt;
}

std::optional<std::string> selected_id(const AppState& app) {
  const Recording* clip = selected_recording(app);
  if (!clip) return std::nullopt;
  return clip->id;
}

// Removes every record of the clip and puts its files in the Deleted folder.
void take_out(AppState& app, const Recording& record) {
  // `record` must not refer into the library's own vector: the erase shifts elements, and the id
  // is still read below. The callers pass the copy held by the history entry.
  std::erase_if(app.library.records, [&](const Recording& r) { return r.id == record.id; });
  move_clip_files(record, true);
  forget_clip_caches(app, record.id);
}

// Brings the clip's files back and lists it at `index` (or last, when the list
// became shorter). Its analysis may have been dropped while it was away.
void bring_back(AppState& app, const Recording& record, std::size_t index) {
  // The files return first, because the analysis check below is given the recordings folder.
  move_clip_files(record, false);
  auto& records = app.library.records;
  const std::size_t at = std::min(index, records.size());
  records.insert(records.begin() + static_cast<std::ptrdiff_t>(at), record);
  for (const Recording* stale : clips_to_analyze(std::span(&records[at], 1), recordings_dir()))
    queue_analysis(app, *stale);
}

// Selects the clip (none when it is gone), with the resets of a new selection
// when the selected clip changes.
void select_clip(AppState& app, const std::optional<std::string>& clip_id) {
  const std::optional<std::string> was = selected_id(app);
  const std::optional<std::size_t> index = clip_id ? index_of(app, *clip_id) : std::nullopt;
  if (was != clip_id || !index) {
    app.panes.zoom_range.reset();
    app.surfaces.focused_element.reset();
  }
  if (!index) {
    app.selected.reset();
    return;
  }
  // The index may name another clip now; select_row scrolls the list to it.
  app.selected = *index;
  select_row(app, *index);
}

// Decodes the code point at `at`, which must lie inside the text, and moves `at` past it whatever
// the answer. Malformed UTF-8 gives a negative code point and counts as not white space, so
// trimming keeps it.
bool is_white_space(std::string_view text, std::size_t& at) {
  auto i = static_cast<int32_t>(at);
  UChar32 c = 0;
  U8_NEXT(text.data(), i, static_cast<int32_t>(text.size()), c);
  at = static_cast<std::size_t>(i);
  return c >= 0 && u_isUWhiteSpace(c);
}

std::string trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  // `begin` moves only after a white space was read, so it stops at the first other character
  // although `at` has already passed it.
  for (std::size_t at = 0; at < text.size() && is_white_space(text, at);) begin = at;
  std::size_t end = begin;
  // `end` lands behind the last character that is not white space, so inner spaces stay: "  My
  // take " gives "My take". Text of white space alone leaves both ends equal and the result empty.
  for (std::size_t at = begin; at < text.size();) {
    if (!is_white_space(text, at)) end = at;
  }
  return std::string(text.substr(begin, end - begin));
}

}  // namespace

void push_undo_entry(AppState& app, UndoEntry entry) {
  auto& stack = app.history.undo_stack;
  // Leaves 49 entries so that the push makes 50: with 50 on the stack one goes, with 52 three go.
  if (stack.size() >= kUndoSteps)
    stack.erase(stack.begin(), stack.end() - static_cast<std::ptrdiff_t>(kUndoSteps - 1));
  stack.push_back(std::move(entry));
  app.history.redo_stack.clear();
}

void push_clip_edit(AppState& app, const Recording& before, std::string label) {
  const std::optional<std::size_t> index = index_of(app, before.id);
  if (!index) return;
  const Recording& after = app.library.records[*index];
  // The library's own form decides: fields it does not write cannot make a step.
  if (clip_to_value(before) == clip_to_value(after)) return;
  push_undo_entry(app, undo_entry::Edit{before, after, std::move(label)});
}

void undo(AppState& app) {
  auto& history = app.history;
  if (take_active(app.take) || history.undo_stack.empty()) return;
  UndoEntry entry = std::move(history.undo_stack.back());
  history.undo_stack.pop_back();
  // The entry is off the stack before it is applied and goes onto the redo stack directly;
  // push_undo_entry would empty that stack.
  apply_undo_entry(app, entry, false);
  history.redo_stack.push_back(std::move(entry));
}

void redo(AppState& app) {
  auto& history = app.history;
  if (take_active(app.take) || history.redo_stack.empty()) return;
  UndoEntry entry = std::move(history.redo_stack.back());
  history.redo_stack.pop_back();
  apply_undo_entry(app, entry, true);
  // Every redo step came from the undo stack, so it cannot pass 50 here.
  history.undo_stack.push_back(std::move(entry));
}

void apply_undo_entry(AppState& app, const UndoEntry& entry, bool forward) {
  app.toast_card.reset();
  app.surfaces.export_menu_open = app.surfaces.share_menu_open = false;
  app.surfaces.clip_menu.reset();
  stop_playback(app);
  // A title being edited may belong to a row that moves or changes now.
  app.panes.rename_index.reset();
  // The typed title is dropped, not committed: a commit could push a new step and empty the redo
  // stack in the middle of this one.
  app.panes.rename_field = TextField{};

  const std::optional<std::string> to_select =
      std::visit(Overloaded{
                     [&](const undo_entry::Edit& edit) -> std::optional<std::string> {
                       const Recording& r = forward ? edit.after : edit.before;
                       const std::optional<std::size_t> index = index_of(app, r.id);
                       if (!index) return std::nullopt;
                       // Replaces the whole record, not just the edited field, so whatever else
                       // changed in it since this copy was made is replaced as well.
                       app.library.records[*index] = r;
                       forget_clip_caches(app, r.id);
                       return r.id;
                     },
                     [&](const undo_entry::NewClip& made) -> std::optional<std::string> {
                       if (forward) {
                         bring_back(app, made.record, made.index);
                       } else {
                         take_out(app, made.record);
                       }
                       // The selection goes to the source clip in both directions, also when redo
                       // has just brought the new clip back.
                       return made.source_id;
                     },
                     [&](const undo_entry::Delete& deleted) -> std::optional<std::string> {
                       if (!forward) {
                         bring_back(app, deleted.record, deleted.index);
                         return deleted.record.id;
                       }
                       take_out(app, deleted.record);
                       const auto& records = app.library.records;
                       // Must come before the next line, where size() - 1 would wrap around on an
                       // empty library. Otherwise the clip that moved into the gap is selected, or
                       // the last one: with index 4 and four records left, that is row 3.
                       if (records.empty()) return std::nullopt;
                       return records[std::min(deleted.index, records.size() - 1)].id;
                     },
                 },
                 entry);
  select_clip(app, to_select);
  schedule_library_save(app.library_save, app.ports.clock->now());
  request_redraw(app);
}

void end_rename(AppState& app, bool commit) {
  // Taking the index out ends the rename at once, so a second call returns on the next line.
  const std::optional<std::size_t> row = std::exchange(app.panes.rename_index, std::nullopt);
  if (!row) return;
  const std::string text = trim_white_space(std::exchange(app.panes.rename_field, {}).text);
  // The row was stored when the rename began, so it is checked against the present size of the
  // library.
  Recording* clip = *row < app.library.records.size() ? &app.library.records[*row] : nullptr;
  if (commit && !text.empty() && clip && clip->title != text) {
    const Recording before = *clip;
    clip->title = text;
    push_clip_edit(app, before, "Rename");
    schedule_library_save(app.library_save, app.ports.clock->now());
  }
  request_redraw(app);
}

void forget_clip_caches(AppState& app, const std::string& clip_id) {
  app.peaks_cache.erase(clip_id);
  // The player cache holds one clip at a time; another clip's audio stays.
  auto& cache = app.playback.player_cache;
  if (cache && cache->clip_id == clip_id) cache.reset();
}

// The pointers lead into the history entries themselves, so use them before a push, undo or redo
// changes the stacks. An Edit can contribute both its copies, one or none, since each is matched
// by id and master file separately.
std::vector<Recording*> history_copies(AppState& app, std::string_view clip_id,
                                       std::string_view master_file) {
  std::vector<Recording*> copies;
  auto add = [&](Recording& r) {
    if (r.id == clip_id && r.master_file == master_file) copies.push_back(&r);
  };
  for (auto* stack : {&app.history.undo_stack, &app.history.redo_stack}) {
    for (UndoEntry& entry : *stack) {
      std::visit(Overloaded{[&](undo_entry::Edit& e) {
                              add(e.before);
                              add(e.after);
                            },
                            [&](undo_entry::Delete& d) { add(d.record); },
                            [&](undo_entry::NewClip& n) { add(n.record); }},
                 entry);
    }
  }
  return copies;
}

}  // namespace zib
