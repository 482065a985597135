/*
 * Swaps a clip's key or tempo with the stored alternative, toggles its loop and exports its chords
 * as MIDI. Both swaps work the same way: they copy the clip, build the new record from that
 * untouched copy and its JSON form, store it, and pass the copy to finish_edit for undo, a
 * scheduled save and a redraw. The export builds its bytes first, asks for a path, and returns to
 * the UI thread as a posted task before anything is written.
 */
#include "app/alternatives.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/handout.h"
#include "app/notices.h"
#include "app/playback.h"
#include "app/undo.h"
#include "export/chords_midi.h"
#include "export/file_names.h"
#include "handout/delivery_paths.h"
#include "log/alert.h"
#include "log/log.h"
#include "music/names.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/web_link.h"
#include "usage/usage.h"

namespace zib {

namespace {

namespace fs = std::filesystem;

// A member of the record as the library writes it.
std::optional<json::Value> member(const json::Value& record, std::string_view key) {
  if (const json::Value* v = record.find(key)) return *v;
  return std::nullopt;
}

// True only for the boolean true: anything else stored there counts as not picked.
bool picked(const json::Value& record, std::string_view key) {
  const json::Value* v = record.find(key);
  return v && v->is_bool() && v->as_bool();
}

// The two members change places; a member absent on one side leaves the other absent.
void swap_record_members(Recording& next, const json::Value& before, std::string_view a,
                         std::string_view b) {
  // Both reads come from the JSON taken before the edit, so the first write cannot affect the
  // second.
  set_clip_extra(next, a, member(before, b));
  set_clip_extra(next, b, member(before, a));
}

// Both values are taken out before either is put back, so neither overwrites the other. With only
// `a` present, its value ends under `b` and `a` is gone.
void swap_object_members(json::Object& object, std::string_view a, std::string_view b) {
  std::optional<json::Value> va, vb;
  if (auto it = object.find(a); it != object.end()) {
    va = std::move(it->second);
    object.erase(it);
  }
  if (auto it = object.find(b); it != object.end()) {
    vb = std::move(it->second);
    object.erase(it);
  }
  if (vb) object.insert_or_assign(std::string(a), std::move(*vb));
  if (va) object.insert_or_assign(std::string(b), std::move(*va));
}

// The crop's copy of the full take, when the record keeps one.
json::Object* full_take(Recording& rec) {
  // The pointer leads into the record's own extra members, so changes through it edit the record,
  // and it holds only while that member stays in place.
  auto it = rec.extra.find("fullTake");
  if (it == rec.extra.end() || !it->second.is_object()) return nullptr;
  return &it->second.as_object();
}

// Call it once the clip holds its new value; `before` is the state that undo returns to.
void finish_edit(AppState& app, const Recording& before, std::string label) {
  push_clip_edit(app, before, std::move(label));
  schedule_library_save(app.library_save, app.ports.clock->now());
  request_redraw(app);
}

void write_midi(AppState& app, const fs::path& path, const std::vector<std::uint8_t>& midi) {
  // A view of the vector's bytes without a copy, so `midi` has to live until the write is done.
  const std::string_view bytes(reinterpret_cast<const char*>(midi.data()), midi.size());
  // A failed write ends with the alert: no usage event is queued and the folder is not remembered.
  if (auto written = platform::write_replace(path, bytes, ".mid.partial"); !written) {
    show_error_alert("Couldn’t save the chords", fmt::format("{}.", written.error().text));
    return;
  }
  queue_usage_event(app.usage, "midi_exported", {});
  remember_save_folder(app, path);
  request_redraw(app);
}

// The dialog asked only about the name typed; the ".mid" put on it may name
// another file that already exists.
void save_midi_at(AppState& app, platform::EventLoop& loop, const fs::path& chosen,
                  std::vector<std::uint8_t> midi) {
  const fs::path path = midi_save_path(chosen);
  std::error_code ec;
  // An unchanged path was already confirmed in the dialog. The link itself is examined, not its
  // target, so a dangling link also counts as an existing file.
  if (path == chosen || !fs::exists(fs::symlink_status(path, ec))) {
    write_midi(app, path, midi);
    return;
  }
  Alert ask;
  ask.title = fmt::format("“{}” already exists", path.filename().string());
  ask.body = "Do you want to replace it?";
  ask.first_label = "Replace";
  ask.second_label = "Cancel";
  // The action runs after this function has returned, so it owns the path and the bytes. "Cancel"
  // has no action set here, and nothing is written.
  ask.first_action = [path, midi = std::move(midi)](AppState& a, platform::EventLoop&) {
    write_midi(a, path, midi);
  };
  queue_alert(app, loop, std::move(ask));
}

}  // namespace

// Works on a copy. Each name is split, its root and bass are read as note numbers and spelt again
// for the key, and the suffix is passed on as it was.
json::Array respell_chords_for_key(std::string_view key, const json::Value& chords) {
  if (!chords.is_array()) return {};
  json::Array out = chords.as_array();
  for (json::Value& chord : out) {
    if (!chord.is_object()) continue;
    json::Object& object = chord.as_object();
    auto name = object.find("name");
    if (name == object.end() || !name->second.is_string()) continue;
    const ChordNameParts parts = split_chord_name(name->second.as_string());
    const std::optional<int> root = parse_note_name(parts.root);
    std::optional<int> bass;
    if (parts.bass) {
      bass = parse_note_name(*parts.bass);
      // A bass that cannot be read leaves the whole name alone; going on would lose the bass from
      // the chord.
      if (!bass) continue;
    }
    if (!root) continue;
    name->second = json::Value(chord_name(*root, parts.suffix, bass, key));
  }
  return out;
}

// The result tells only whether the link was accepted: a browser that fails to open is logged and
// still gives true. The prefix test is case-sensitive.
bool open_url(std::string_view url) {
  log_line(fmt::format("[link] {}", url));
  if (!url.starts_with("https://")) {
    log_line("[link] not opened: only https links open in the browser");
    return false;
  }
  if (auto failed = platform::open_web_link(std::string(url)))
    log_line(fmt::format("[link] couldn't open it: {}", *failed));
  return true;
}

fs::path midi_save_path(const fs::path& chosen) {
  return chords_save_paths(chosen, "chords.mid").audio;
}

void use_key_alternative(AppState& app) {
  Recording* clip = editable_recording(app);
  if (!clip || !clip->key_alt) return;
  // A full copy, because the clip is overwritten below while undo still needs the old state.
  const Recording before = *clip;
  const json::Value as_written = clip_to_value(before);
  Recording next = before;
  next.key = before.key_alt;
  next.key_alt = before.key;
  // The flag flips with each swap: from unset the first use makes it true, and a second, which
  // brings the first key back, makes it false.
  set_clip_extra(next, "keyPicked", json::Value(!picked(as_written, "keyPicked")));
  if (auto chords = member(as_written, "chords"))
    set_clip_extra(next, "chords", json::Value(respell_chords_for_key(*next.key, *chords)));
  // The full take inside a cropped record has chords of its own; they are respelt too, so that
  // restoring it does not bring back names for the old key.
  if (json::Object* full = full_take(next)) {
    if (auto inner = full->find("chords"); inner != full->end())
      inner->second = json::Value(respell_chords_for_key(*next.key, inner->second));
  }
  *clip = std::move(next);
  forget_clip_caches(app, clip->id);
  finish_edit(app, before, "Key");
}

void use_tempo_alternative(AppState& app) {
  Recording* clip = editable_recording(app);
  if (!clip || !clip->bpm_alt) return;
  const Recording before = *clip;
  // Reached only when there is a tempo to swap; otherwise playback is left running.
  stop_playback(app);
  const json::Value as_written = clip_to_value(before);
  Recording next = before;
  next.bpm = before.bpm_alt;
  next.bpm_alt = before.bpm;
  // The rounded and the exact tempo, the first beat and the bar phase describe one grid, so they
  // change sides together; a mix would put the beats in the wrong place.
  swap_record_members(next, as_written, "tempo", "tempoAlt");
  swap_record_members(next, as_written, "firstBeat", "firstBeatAlt");
  swap_record_members(next, as_written, "barPhase", "barPhaseAlt");
  // A later restore of the full take keeps the beat grid of the tempo in use.
  if (json::Object* full = full_take(next); full && full->contains("firstBeatAlt")) {
    // Only the beat positions are swapped in the full take; its other members stay as they are.
    swap_object_members(*full, "firstBeat", "firstBeatAlt");
    swap_object_members(*full, "barPhase", "barPhaseAlt");
  }
  set_clip_extra(next, "bpmPicked", json::Value(!picked(as_written, "bpmPicked")));
  *clip = std::move(next);
  finish_edit(app, before, "Tempo");
}

void toggle_loop(AppState& app) {
  const Recording* clip = editable_recording(app);
  if (!clip) return;
  PlaybackSlot& pb = app.playback;
  // The state after the toggle: true when the clip was not in the set yet.
  bool looping = !pb.looping_clips.contains(clip->id);
  if (looping) {
    pb.looping_clips.insert(clip->id);
  } else {
    pb.looping_clips.erase(clip->id);
  }
  // A chord span plays once whatever the clip's loop; the next play reads the set.
  if (pb.player && !pb.playing_chord) pb.player->cells->looping = looping;
  request_redraw(app);
}

void export_chords_midi(AppState& app) {
  // Closes the menu even when no export can follow.
  app.surfaces.export_menu_open = false;
  const Recording* clip = editable_recording(app);
  if (!clip || !app.ports.shell) return;
  // Built before the dialog opens, so the file holds the chords as they were when the export was
  // asked for, whatever is edited meanwhile.
  std::optional<std::vector<std::uint8_t>> midi = write_chords_midi(*clip);
  if (!midi) return;
  platform::SaveDialogRequest request;
  request.suggested_name = fmt::format("{}.mid", export_file_stem(*clip));
  request.filter = save_dialog_filter(request.suggested_name);
  request.start_folder = save_start_folder(app.settings.save_folder, documents_dir());
  // Keeps the clip's id rather than a pointer, which could dangle by the time the dialog is
  // answered. A cancelled dialog gives no path and posts nothing.
  auto answered = [proxy = app.proxy, clip_id = clip->id,
                   midi = std::move(*midi)](std::optional<fs::path> chosen) mutable {
    if (!chosen) return;
    (void)post_app_event(proxy,
                         app_event::Task{[clip_id, midi = std::move(midi), chosen = *chosen](
                                             AppState& a, platform::EventLoop& loop) mutable {
                           // The dialog stayed open while the main loop ran: the clip may be gone.
                           for (const Recording& rec : a.library.records) {
                             // The first match saves and ends the task; with no match the bytes
                             // are dropped and no file is written.
                             if (rec.id == clip_id)
                               return save_midi_at(a, loop, chosen, std::move(midi));
                           }
                         }});
  };
  app.ports.shell->show_save_dialog(request, app.main_window.get(), std::move(answered));
  request_redraw(app);
}

}  // namespace zib
