/*
 * Turns a pressed element of the main window into its action: activate_element drops the element
 * focus, picks a handler by the element's kind and asks for a redraw at the end. The handlers
 * share AppState and mostly work on the selected clip, the playback slot and the open surfaces.
 * Double clicks are told by comparing instants from the clock port with the one stored by the
 * click before. While a take runs, Play pauses or resumes the take, and delete, rename and chord
 * clicks do nothing. Clip changes schedule a library save, whereas settings are written at once.
 */
#include "app/clicks.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string_view>
#include <utility>

#include "app/alternatives.h"
#include "app/app.h"
#include "app/clip_edits.h"
#include "app/export_actions.h"
#include "app/first_run.h"
#include "app/handout.h"
#include "app/notices.h"
#include "app/playback.h"
#include "app/record.h"
#include "app/record_shortcut.h"
#include "app/sources.h"
#include "app/trim_drags.h"
#include "app/undo.h"
#include "draw/chord_lane.h"
#include "draw/frame_view.h"
#include "export/gain.h"
#include "log/log.h"
#include "model/deleted_clips.h"
#include "ui/theme.h"
#include "usage/usage.h"

namespace zib {

namespace {

using namespace std::chrono_literals;

constexpr auto kRowDoubleClick = 450ms;
constexpr auto kPlayDoublePress = 300ms;
constexpr auto kChordDoubleClick = 250ms;
// A pause point this close to the trim end counts as finished. With a trim end at 8 s, a pause at
// 7.98 s resumes there, while one at 7.995 s starts over from the trim start.
constexpr double kTrimEndMargin_s = 0.01;

bool take_runs(const AppState& app) {
  // Pausing sets only `paused_at` and leaves the phase alone, so a paused take still counts as
  // running.
  return app.take.phase != TakePhase::idle;
}

void save_settings_now(AppState& app) {
  // A failed save is only logged; the new values stay in `app.settings` and go out with the next
  // save.
  if (auto saved = save_settings(app.settings, app.data_dir); !saved)
    log_line(fmt::format("[settings] couldn't save settings.json: {}", saved.error().text));
}

void schedule_save(AppState& app) {
  schedule_library_save(app.library_save, app.ports.clock->now());
}

// Source and Search have no action while a take runs.
void not_built_yet(const UiElement& element) {
  log_line(fmt::format("[todo] {} isn't built yet", kind_name(element.kind)));
}

// The source picker has just opened: the inputs are listed on the spot and the
// applications playing sound refreshed.
void refresh_source_lists(AppState& app) {
  refresh_sources(app);
  start_mic_listing(app);
}

// The global Record shortcut is unregistered while its row waits for keys, so
// that the combination reaches the window, and registered again afterwards.
void register_record_shortcut(AppState& app, bool on) {
  // Switching off is sent as a request with keycode and modifiers both zero. The result is dropped
  // either way, so the caller learns nothing of a refused request.
  if (on) {
    (void)send_hotkey_request(app, app.settings.record_keycode, app.settings.record_mods);
  } else {
    (void)send_hotkey_request(app, 0, 0);
  }
}

// What every settings row ends with.
void settings_tail(AppState& app, UiKind kind) {
  // Using any other settings row ends a key capture, and the global shortcut must come back with
  // it or it would stay unregistered. The shortcut row is left out because its click has just
  // toggled the capture and sent its own request.
  if (kind != UiKind::SettingShortcut && app.surfaces.shortcut_capture) {
    app.surfaces.shortcut_capture = false;
    register_record_shortcut(app, true);
  }
  save_settings_now(app);
  request_redraw(app);
}

void pause_or_resume_take(AppState& app) {
  TakeSlot& take = app.take;
  const platform::Instant now = app.ports.clock->now();
  // `paused_at` is the start of the current pause and empty while the take records;
  // `paused_total_s` sums finished pauses only. A pause from 10 s to 13 s adds 3 on resume. The
  // shared flag has to change together with `paused_at`.
  if (take.paused_at) {
    take.paused_total_s +=
        std::max(0.0, std::chrono::duration<double>(now - *take.paused_at).count());
    take.paused_at.reset();
    if (take.shared) take.shared->paused = false;
  } else {
    take.paused_at = now;
    if (take.shared) take.shared->paused = true;
  }
  // A demo-song take also silences and resumes the song; its playing flag
  // belongs to the song playback the record side keeps.
  request_redraw(app);
}

// A click on the waveform: the next Play (or, while playing, playback at
// once) starts at the clip time under the pointer.
void seek_to_pointer(AppState& app) {
  Recording* clip = selected_recording(app);
  const std::optional<double> at = timeline_fraction_at(app, app.pointer_x);
  if (!clip || !at) return;
  // A click outside the trim moves to its nearer edge: with a trim of 0.2 to 0.8 on a 10 s clip, a
  // click at 0.1 gives 2 s.
  const double fraction = std::max(clip->in_f, std::min(clip->out_f, *at));
  const double position_s = fraction * clip->duration;

  PlaybackSlot& pb = app.playback;
  if (!pb.player) {
    pb.paused_at = position_s;
    return;
  }
  // `play_or_pause` starts playback only when there is no player. With the old one left in place
  // it would pause instead and overwrite `paused_at` with the old position.
  pb.player.reset();
  pb.paused_at = position_s;
  pb.last_play_press.reset();
  play_or_pause(app);
}

}  // namespace

std::optional<std::size_t> chord_lane_cell(AppState& app, std::size_t cell) {
  Recording* clip = selected_recording(app);
  if (!clip || !app.main_window || !app.text) return std::nullopt;
  const double scale = app.main_window->scale_factor();
  const platform::PixelSize size = app.main_window->inner_size();
  // The layout is worked out anew from the present window size, in scaled units: 1500 pixels at a
  // scale of 1.5 make a width of 1000.
  const PaneLayout layout =
      pane_layout(size.width / scale, size.height / scale, app.settings.list_hidden);
  const std::vector<ChordSpan> chords = clip_chords(*clip);
  const auto lane = layout_chord_lane(*app.text, layout.width, layout.pane_left, *clip, chords,
                                      app.settings.auto_trim);
  // A cell number has a meaning only in the summary row, so there is no answer when all chips fit.
  // The size check covers a number from an earlier frame with more cells.
  if (!lane || lane->all_fit || cell >= lane->summary.size()) return std::nullopt;
  return lane->summary[cell].occurrence;
}

namespace {

void click_row(AppState& app, std::size_t index) {
  PlaybackSlot& pb = app.playback;
  const platform::Instant now = app.ports.clock->now();
  // Row and time must both match the stored click, so quick clicks on two different rows only
  // select. The check comes before the new click overwrites the old one.
  const bool double_click = pb.last_row_click && pb.last_row_click->first == index &&
                            now - pb.last_row_click->second < kRowDoubleClick;
  // Selecting comes first because the rename below edits whichever clip is selected.
  select_row(app, index);
  pb.last_row_click = {index, now};
  if (double_click) begin_rename(app);
}

void click_row_menu(AppState& app, const UiElement& element) {
  app.surfaces.row_menu.reset();
  switch (element.index) {
    case 0:
      begin_rename(app);
      break;
    case 2:
      app.surfaces.export_menu_open = true;
      break;
    case 1:
      show_in_explorer(app);
      break;
    case 3:
      copy_clip_audio(app);
      break;
    // A new menu entry needs a case of its own, since any number not listed above deletes the
    // selected clip.
    default:
      delete_clip(app);
      break;
  }
}

void click_format(AppState& app, std::size_t index) {
  // The element's index is a place in this list, so the order must match that of the format
  // buttons: 1 stores mp3, and 4 or more is ignored.
  static constexpr std::array<std::string_view, 4> formats{"wav", "mp3", "aiff", "m4a"};
  if (index >= formats.size()) return;
  app.settings.export_format = formats[index];
  save_settings_now(app);
}

void click_setting(AppState& app, UiKind kind) {
  Settings& s = app.settings;
  switch (kind) {
    case UiKind::SettingsClose:
      app.surfaces.settings_open = false;
      break;
    case UiKind::SettingShortcut:
      app.surfaces.shortcut_capture = !app.surfaces.shortcut_capture;
      app.surfaces.shortcut_message.reset();
      // Capture and registration are opposites: opening the capture unregisters the shortcut,
      // closing it registers the stored combination again.
      register_record_shortcut(app, !app.surfaces.shortcut_capture);
      break;
    case UiKind::SettingMenuBar:
      // The notification-area icon is created or removed with it by the tray side.
      s.shows_in_menu_bar = !s.shows_in_menu_bar;
      break;
    case UiKind::SettingNormalize: {
      s.normalize_volume = !s.normalize_volume;
      // The gain is computed from this flag, so it must follow the setting before a running
      // player's gain is replaced. The player itself keeps going.
      app.normalize_volume_flag = s.normalize_volume;
      const Recording* clip = selected_recording(app);
      if (clip && app.playback.player)
        app.playback.player->cells->gain = playback_gain(*clip, app.normalize_volume_flag);
      save_settings_now(app);
      break;
    }
    case UiKind::SettingQuality:
      // Any value other than studio becomes studio, so an unknown one also ends up as a known one.
      s.export_quality = s.export_quality == "studio" ? "standard" : "studio";
      break;
    case UiKind::SettingUsage:
      s.share_usage = !s.share_usage;
      if (s.share_usage != app.usage.share) {
        app.usage.share = s.share_usage;
        // Opting out empties the queue before the state is saved, so events gathered earlier don't
        // wait there for a later opt-in.
        if (!s.share_usage) {
          app.usage.queue.clear();
          app.usage.tries = 0;
        }
        save_usage_state(app.usage);
      }
      break;
    default:
      return;
  }
  settings_tail(app, kind);
}

}  // namespace

void select_row(AppState& app, std::size_t index) {
  const std::size_t count = app.library.records.size();
  // A region or accessibility node of an earlier frame can name a row gone since.
  if (index >= count) return;
  // Clicking the selected row again leaves playback and zoom alone. On a change, playback stops
  // while the old clip is still selected, and the zoom goes because it was a range of that clip.
  if (app.selected != index) {
    app.surfaces.focused_element.reset();
    stop_playback(app);
    app.selected = index;
    app.panes.zoom_range.reset();
  }
  scroll_list_to_row(app, index);
  request_redraw(app);
}

void scroll_list_to_row(AppState& app, std::size_t index) {
  const std::size_t count = app.library.records.size();
  if (app.main_window) {
    const double height = app.main_window->inner_size().height / app.main_window->scale_factor();
    const double row = theme::kListRowHeightPx;
    const double visible = height - (theme::kListViewportTopPx + theme::kListViewportBottomInsetPx);
    const double y = row * static_cast<double>(index);
    double offset = app.list_scroll;
    // Scrolls by the least amount that shows the whole row. With rows of 50 and 200 visible, row 5
    // spans 250 to 300, so an offset of 0 becomes 100.
    if (offset > y) {
      offset = y;
    } else if (y + row > visible + offset) {
      offset = y + row - visible;
    }
    // The inner max keeps the upper bound at zero for a list shorter than the view; `std::clamp`
    // needs its bounds in order.
    app.list_scroll =
        std::clamp(offset, 0.0, std::max(0.0, row * static_cast<double>(count) - visible));
  }
}

void toggle_clip_list(AppState& app) {
  bool narrow = false;
  if (app.main_window)
    narrow = app.main_window->inner_size().width / app.main_window->scale_factor() < 1000;
  // In a narrow window the list is an overlay whose state isn't saved; otherwise its visibility is
  // a saved setting. 1200 pixels at a scale of 1.5 are 800 wide and so narrow.
  if (narrow) {
    app.panes.list_overlay_open = !app.panes.list_overlay_open;
    if (app.panes.list_overlay_open) {
      // Clearing first means that no start time of an earlier opening is left when the system has
      // animations off.
      app.anim.list_toggled_at.reset();
      if (app.ports.system->animations_enabled()) app.anim.list_toggled_at = app.ports.clock->now();
    }
  } else {
    app.settings.list_hidden = !app.settings.list_hidden;
    save_settings_now(app);
    // Otherwise an overlay opened while the window was narrow would still be marked open when it
    // narrows again.
    app.panes.list_overlay_open = false;
  }
  // The peek stays shut until the pointer has left the icon.
  app.pointer.list_peek = false;
  app.pointer.peek_suppressed = true;
  request_redraw(app);
}

void play_or_pause(AppState& app) {
  if (take_runs(app)) {
    pause_or_resume_take(app);
    return;
  }
  Recording* selected = selected_recording(app);
  if (!selected) return;
  PlaybackSlot& pb = app.playback;
  const platform::Instant now = app.ports.clock->now();
  const bool double_press = pb.last_play_press && now - *pb.last_play_press < kPlayDoublePress;
  pb.last_play_press = now;
  if (pb.player) {
    // Pausing throws the player away, so its position has to be read before the reset.
    pb.paused_at = pb.player->position_seconds();
    pb.player.reset();
    // A lone press ends here as a pause. A quick second press, finding the player the first one
    // started, goes on below and starts anew.
    if (!double_press) {
      request_redraw(app);
      return;
    }
    // Two quick presses restart the clip from its trim start.
    pb.paused_at.reset();
  }
  if (pb.pending_load) {
    // The press cancels a start that is still loading.
    pb.pending_load.reset();
    request_redraw(app);
    return;
  }
  const bool chord_was_playing = pb.playing_chord.has_value();
  pb.playing_chord.reset();
  const Recording clip = *selected;
  const double trim_start = clip.in_f * clip.duration, trim_end = clip.out_f * clip.duration;
  double start = trim_start;
  // A pause point before the trim start counts only after chord playback, because a chord may lie
  // outside the trim. With a trim of 2 to 8 s, a pause at 1 s resumes there after a chord and
  // otherwise starts at 2 s.
  if (pb.paused_at && *pb.paused_at < trim_end - kTrimEndMargin_s &&
      (*pb.paused_at >= trim_start || chord_was_playing))
    start = *pb.paused_at;
  pb.paused_at.reset();
  play_clip_range(app, clip, start, trim_end);
}

void toggle_auto_trim(AppState& app, bool on) {
  app.panes.zoom_range.reset();
  app.settings.auto_trim = on;
  stop_playback(app);
  if (Recording* clip = selected_recording(app)) {
    // Both silence marks are fractions measured from their own end of the clip: 0.1 and 0.25 give
    // a trim of 0.1 to 0.75. Switching off selects the whole clip, so a trim set by hand is lost
    // either way.
    clip->in_f = on ? clip->silence_start : 0.0;
    clip->out_f = on ? 1 - clip->silence_end : 1.0;
    schedule_save(app);
  }
  save_settings_now(app);
}

void delete_clip(AppState& app) {
  if (!selected_recording(app) || take_runs(app)) return;
  const std::size_t index = *app.selected;
  stop_playback(app);
  auto& records = app.library.records;
  // The record is moved out before the erase because the file move, the cache clean-up, the toast
  // and the undo entry still need it.
  Recording record = std::move(records[index]);
  records.erase(records.begin() + static_cast<std::ptrdiff_t>(index));
  move_clip_files(record, true);
  forget_deleted_clip_renders(app, record.id);
  forget_clip_caches(app, record.id);
  // The rename is tied to a position, not a clip: with row 5 being renamed, deleting row 3 makes
  // it row 4, and deleting row 5 ends the rename.
  if (app.panes.rename_index) {
    if (*app.panes.rename_index == index) {
      app.panes.rename_index.reset();
    } else if (*app.panes.rename_index > index) {
      --*app.panes.rename_index;
    }
  }
  show_toast(app, app.toast_card, "Moved to Recycle Bin\n" + record.title, 5);
  push_undo_entry(app, undo_entry::Delete{std::move(record), index});
  // The selection goes to the clip that slid into the gap, or to the new last one: deleting index
  // 4 of five clips selects 3. An empty list is handled apart because `size() - 1` would wrap
  // around.
  if (records.empty()) {
    app.selected.reset();
  } else {
    app.selected = std::min(index, records.size() - 1);
    app.panes.zoom_range.reset();
  }
  schedule_save(app);
  request_redraw(app);
}

void play_chord(AppState& app, std::size_t chord_index) {
  if (take_runs(app)) return;
  PlaybackSlot& pb = app.playback;
  // Taking the pending click out means a third quick click starts a new pair instead of trimming
  // again.
  const auto pending = std::exchange(pb.pending_chord_click, std::nullopt);
  const platform::Instant now = app.ports.clock->now();
  if (pending && now - pending->at < kChordDoubleClick) {
    // The second click trims the clip to the first click's chord.
    Recording* clip = selected_recording(app);
    if (!clip) return;
    const std::vector<ChordSpan> chords = clip_chords(*clip);
    // The chords are read afresh, so the index stored by the first click may be past the end by
    // now.
    if (pending->chord >= chords.size()) return;
    const ChordSpan& span = chords[pending->chord];
    // The floor avoids a division by zero on a clip without length. A chord from 2 to 4 s in a 10
    // s clip gives a trim of 0.2 to 0.4.
    const double d = std::max(clip->duration, 1e-9);
    const double in = std::clamp(span.start / d, 0.0, 1.0);
    const double out = std::clamp(span.end / d, 0.0, 1.0);
    stop_playback(app);
    // The trim is already on this chord, so no empty undo step is made and no save is scheduled.
    if (clip->in_f == in && clip->out_f == out) {
      request_redraw(app);
      return;
    }
    const Recording before = *clip;
    clip->in_f = in;
    clip->out_f = out;
    push_clip_edit(app, before, "Trim");
    schedule_save(app);
    request_redraw(app);
    return;
  }
  // The token goes both into the pending click and to the timer, so that a late timer can be told
  // from the one of the current click.
  const std::uint64_t token = ++pb.chord_click_counter;
  pb.pending_chord_click = PlaybackSlot::ChordClick{now, chord_index, token};
  start_chord_click_timer(app, token);
}

void begin_rename(AppState& app) {
  const Recording* clip = selected_recording(app);
  if (!clip || take_runs(app)) return;
  // Search gives up the keyboard focus, so that only one text field is being edited.
  app.panes.search_focused = false;
  app.panes.rename_index = *app.selected;
  TextField field;
  field.text = clip->title;
  field.cursor = field.text.size();
  field.anchor = 0;
  app.panes.rename_field = std::move(field);
  request_redraw(app);
}

void activate_element(AppState& app, platform::EventLoop& loop, UiElement element) {
  app.surfaces.focused_element.reset();
  OpenSurfaces& open = app.surfaces;
  // There is no default branch, so a compiler that checks enum switches can point out a new kind
  // without a case.
  switch (element.kind) {
    // These act through presses and drags, belong to the popup windows, or
    // have no click action.
    case UiKind::ZoomRow:
    case UiKind::Navigator:
    case UiKind::Handle:
    case UiKind::AlertFirst:
    case UiKind::AlertSecond:
    case UiKind::UpdateClose:
    case UiKind::UpdateButton:
    case UiKind::AudioSettings:
    case UiKind::Peek:
    case UiKind::ToastCard:
      break;
    case UiKind::ListIcon:
      toggle_clip_list(app);
      break;
    case UiKind::Source:
      if (take_runs(app)) {
        not_built_yet(element);
        break;
      }
      open.source_picker_open = !open.source_picker_open;
      if (open.source_picker_open) refresh_source_lists(app);
      break;
    case UiKind::Record:
      toggle_record(app, loop);
      break;
    case UiKind::Search:
      if (take_runs(app)) {
        not_built_yet(element);
        break;
      }
      app.panes.search_focused = true;
      // Cursor and anchor together at the end mean nothing is selected, so typing adds to the
      // search text, unlike in a rename.
      app.panes.search_field.cursor = app.panes.search_field.text.size();
      app.panes.search_field.anchor = app.panes.search_field.cursor;
      break;
    case UiKind::SearchClear:
      app.panes.search_field = TextField{};
      app.panes.search_focused = true;
      break;
    case UiKind::Row:
      click_row(app, element.index);
      break;
    case UiKind::Play:
      play_or_pause(app);
      break;
    case UiKind::AutoTrim:
      toggle_auto_trim(app, !app.settings.auto_trim);
      break;
    case UiKind::Delete:
      delete_clip(app);
      break;
    case UiKind::Share:
      open.share_menu_open = !open.share_menu_open;
      open.export_menu_open = false;
      break;
    case UiKind::Export:
      open.export_menu_open = !open.export_menu_open;
      open.share_menu_open = false;
      break;
    case UiKind::Discard:
      discard_take(app, loop);
      break;
    case UiKind::Waveform:
    case UiKind::WaveChord:
      seek_to_pointer(app);
      break;
    case UiKind::Chord:
      play_chord(app, element.index);
      break;
    case UiKind::ChordRow:
      // A gap in the summary row yields no chord, and the click then does nothing.
      if (auto chord = chord_lane_cell(app, element.index)) play_chord(app, *chord);
      break;
    case UiKind::RowMenu:
      click_row_menu(app, element);
      break;
    case UiKind::RowMenuOutside:
      open.row_menu.reset();
      break;
    case UiKind::Format:
      click_format(app, element.index);
      break;
    case UiKind::SettingsClose:
    case UiKind::SettingShortcut:
    case UiKind::SettingMenuBar:
    case UiKind::SettingNormalize:
    case UiKind::SettingQuality:
    case UiKind::SettingUsage:
      click_setting(app, element.kind);
      break;
    case UiKind::Scrim:
      open.source_picker_open = open.export_menu_open = open.share_menu_open = false;
      open.clip_menu.reset();
      break;
    // The recording sources: the source picker's rows, the demo song, the
    // input pair and the first-run button.
    case UiKind::MacPart:
    case UiKind::AllMacAudio:
    case UiKind::App:
    case UiKind::InputsPart:
    case UiKind::Input:
      choose_source(app, element);
      break;
    case UiKind::TrySong:
      try_demo_song(app);
      break;
    case UiKind::InputPair:
      pair_inputs(app);
      break;
    case UiKind::FirstRunButton:
      advance_first_run(app, loop);
      break;
    // Clip edits: alternatives, loop, crop, new clip, restore and undo.
    case UiKind::KeyAlt:
      use_key_alternative(app);
      break;
    case UiKind::TempoAlt:
      use_tempo_alternative(app);
      break;
    case UiKind::MenuLoop:
      toggle_loop(app);
      break;
    case UiKind::MenuCrop:
      crop_clip(app);
      break;
    case UiKind::MenuNewClip:
      new_clip_from_trim(app);
      break;
    case UiKind::MenuRestore:
      restore_full_take(app);
      break;
    case UiKind::Undo:
      undo(app);
      break;
    case UiKind::ExportMidi:
      export_chords_midi(app);
      break;
    // The hand-out of renders: copy, export, share and reveal.
    case UiKind::ExportCopy:
      copy_clip_audio(app);
      break;
    case UiKind::ExportAudio:
      export_clip_audio(app);
      break;
    case UiKind::ExportBoth:
      export_audio_and_midi(app);
      break;
    case UiKind::ShareItem:
      share_clip(app, static_cast<std::uint32_t>(element.index));
      break;
    case UiKind::ShareFinder:
      show_in_explorer(app);
      break;
  }
  // Covers the cases that don't ask for a redraw themselves, such as the menu toggles and the
  // search field.
  request_redraw(app);
}

}  // namespace zib
