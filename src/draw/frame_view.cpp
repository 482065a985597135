/*
 * Gathers what one frame shows from the application state into a FrameView, so that the painters
 * work from one set of values taken at the same instant. sample_frame_view fills it in a fixed
 * order, because later steps read fields set by earlier ones: the selection and clock come first,
 * then the eased values, the panes and at last the chord under the play position. It also writes
 * to the state: the take's phase and audio time, the memory of the live estimate and the peaks
 * cache. Peaks of a running take and the live estimate are shared data and are copied under their
 * locks.
 */
#include "draw/frame_view.h"

#include <algorithm>
#include <cmath>

#include "base/numeric.h"
#include "caf/peaks.h"
#include "draw/surface_view.h"
#include "model/search.h"
#include "state/app_state.h"
#include "ui/theme.h"

namespace zib {

// At 1200 px the list takes round(1152 x 0.382) = 440 px and the clip pane starts at 456. From
// 1000 px up the share is at least 364, so the minimum of 325 matters just for widths where the
// list is not docked.
PaneLayout pane_layout(double width, double height, bool list_hidden) {
  PaneLayout l;
  l.width = width;
  l.height_offset = height - theme::kMainWindowHeightPx;
  l.list_width = std::max(325.0, std::round((width - 48) * 0.382));
  l.list_shown = width >= 1000 && !list_hidden;
  l.pane_left = l.list_shown ? 16 + l.list_width : 0;
  l.clip_view_height = 272 + l.height_offset;
  return l;
}

std::uint64_t timeline_columns(const PaneLayout& l) {
  const double list = l.list_shown ? l.list_width + 16 : 0;
  // Finds the largest n for which 5n - 3 px fit: columns repeat at 5 px and the last one needs no
  // 3 px gap after it. At 1200 px with the list docked 664 px are free, which gives 133 columns.
  return sat_cast<std::uint64_t>(std::floor((l.width - 80 - list + 3) / 5));
}

std::uint64_t live_peaks_kept(std::uint64_t columns) {
  const double visible = double(std::max<std::uint64_t>(columns, 1)) + 3;
  // 133 columns need 2287 values, so the floor of 3000 applies; from 176 columns on the computed
  // number is larger.
  return std::max<std::uint64_t>(sat_cast<std::uint64_t>(std::ceil(visible * 200 / 12 + 20)), 3000);
}

// The order matches the name tables indexed with the result. Text other than these three, with
// case counting, falls back to 0, so the index stays in 0..3.
std::size_t export_format_index(std::string_view format) {
  if (format == "mp3") return 1;
  if (format == "aiff") return 2;
  if (format == "m4a") return 3;
  return 0;
}

namespace {

// The values of a crop whose audio is not cut yet: [cropStart, cropStart + duration).
void keep_pending_crop(const Recording& clip, std::vector<float>& peaks) {
  const auto full_take = clip.extra.find("fullTake");
  const bool pending =
      clip.crop_start > 0 || (full_take != clip.extra.end() && full_take->second.is_object());
  if (!pending) return;
  // The peaks still cover the whole take here, so the crop is cut out in memory. Clamping to the
  // number of peaks, and last to no less than first, keeps both iterators valid; a crop that
  // starts past the end leaves an empty vector.
  const double start_s = std::max(clip.crop_start, 0.0);
  const auto n = double(peaks.size());
  const double first = std::clamp(std::round(start_s * kPeaksPerSecond), 0.0, n);
  const double last = std::clamp(std::round((start_s + clip.duration) * kPeaksPerSecond), first, n);
  peaks = std::vector<float>(peaks.begin() + std::ptrdiff_t(first),
                             peaks.begin() + std::ptrdiff_t(last));
}

struct TakeStatus {
  bool began = false;
  std::uint64_t count = 0;
  std::optional<std::string> notice;
};

TakeStatus read_take_status(const TakeShared& shared) {
  TakeStatus s;
  // Read once, so count and began come from the same value although the take may go on writing.
  s.count = shared.frames_written.load(std::memory_order_acquire);
  // The take has begun delivering once its writer has put a frame in the file.
  s.began = s.count > 0;
  return s;
}

void copy_live_peaks(TakeShared& shared, std::uint64_t kept, FrameView& v) {
  // Held through the copy, since the take may append and move the vector's storage meanwhile.
  std::lock_guard lock(shared.peaks_lock);
  const std::uint64_t total = shared.peaks.size();
  const std::uint64_t n = std::min(total, kept);
  v.live_peaks.assign(shared.peaks.end() - std::ptrdiff_t(n), shared.peaks.end());
  // Tells the painter which position in the whole take the first copied value has: with 5000 peaks
  // and 3000 kept it is 2000.
  v.live_peaks_first = total > kept ? total - kept : 0;
}

// Whether any chord of the clip lies inside its trim range.
bool has_chords_in_trim(const Recording& clip) {
  const double in_s = clip.in_f * clip.duration, out_s = clip.out_f * clip.duration;
  for (const ChordSpan& c : clip_chords(clip))
    if (c.end > in_s && c.start < out_s) return true;
  return false;
}

// The live estimate's shown values; a value that appears or changes is
// stamped with this frame's clock time so that it fades in.
void sample_live_estimate(AppState& app, FrameView& v) {
  // Reads v.clock_s, so the caller has to set the clock first. Without a live take both values are
  // empty, which also counts as a change and clears the memory.
  FrameWatchMemory& m = app.frame_memory;
  std::optional<std::int64_t> bpm;
  std::optional<std::string> key;
  if (app.take.live) {
    std::lock_guard lock(app.take.live->lock);
    bpm = app.take.live->bpm.shown;
    key = app.take.live->key.shown;
  }
  if (bpm != m.live_bpm) {
    m.live_bpm = bpm;
    m.live_bpm_at_s = v.clock_s;
  }
  if (key != m.live_key) {
    m.live_key = key;
    m.live_key_at_s = v.clock_s;
  }
  v.live_bpm = m.live_bpm;
  v.live_bpm_at_s = m.live_bpm_at_s;
  v.live_key = m.live_key;
  v.live_key_at_s = m.live_key_at_s;
}

// Needs v.selected, v.hovered and v.anim to be filled already; the overlay takes its slide and
// opacity from the latter.
void sample_panes(AppState& app, FrameView& v) {
  const PaneState& p = app.panes;
  v.search_text = p.search_field.text;
  v.search_cursor = p.search_field.cursor;
  v.search_anchor = p.search_field.anchor;
  v.search_focused = p.search_focused;
  v.search_caret_on = true;
  v.visible_clips = visible_clips(app);
  // Text being composed goes to one field: an open rename takes it before a focused search.
  if (p.rename_index && *p.rename_index < app.library.records.size()) {
    v.rename_index = *p.rename_index;
    v.rename_text = p.rename_field.text;
    v.rename_cursor = p.rename_field.cursor;
    v.rename_anchor = p.rename_field.anchor;
    v.rename_caret_on = true;
    v.rename_preedit = app.ime_preedit;
  } else if (p.search_focused) {
    v.search_preedit = app.ime_preedit;
  }
  const Player* player = app.playback.player.get();
  v.player_exists = player != nullptr || p.player_exists;
  // While stopped, the place the next Play starts from.
  std::optional<double> position =
      app.playback.paused_at ? app.playback.paused_at : p.play_position_s;
  // A player's own position replaces both stored ones, so a paused place is not shown once a
  // player exists.
  if (player) position = player->position_seconds();
  if (v.selected && position) {
    v.position_known = true;
    v.position_s = *position;
  }
  if (v.selected && p.zoom_range) v.zoom_range = p.zoom_range;
  if (p.list_overlay_open || app.pointer.list_peek)
    v.list_overlay = {{v.anim.list_slide, v.anim.list_opacity}};
  if (v.hovered && (v.hovered->kind == UiKind::Chord || v.hovered->kind == UiKind::WaveChord))
    v.hovered_chord = v.hovered->index;
}

// The chord under the play position.
std::optional<std::size_t> current_chord(const Recording& clip, const FrameView& v) {
  if (!v.position_known) return std::nullopt;
  const std::vector<ChordSpan> chords = clip_chords(clip);
  // The start belongs to a chord and the end does not, so a position on the border of two
  // adjoining chords selects the later one.
  for (std::size_t i = 0; i < chords.size(); ++i)
    if (v.position_s >= chords[i].start && v.position_s < chords[i].end) return i;
  return std::nullopt;
}

std::string_view format_display_name(std::size_t index) {
  static constexpr std::string_view names[] = {"WAV", "MP3", "AIFF", "M4A"};
  // Unchecked, so the index must be below 4, as export_format_index makes sure.
  return names[index];
}

}  // namespace

// The clip indices the search lets through, or none while it does not filter.
std::optional<std::vector<std::size_t>> visible_clips(const AppState& app) {
  const std::vector<SearchToken> tokens = search_tokens(app.panes.search_field.text);
  // No tokens means no filter and all clips, while an empty vector means that a filter runs and
  // nothing matches.
  if (tokens.empty()) return std::nullopt;
  std::vector<std::size_t> shown;
  const auto& records = app.library.records;
  for (std::size_t i = 0; i < records.size(); ++i)
    if (match_search(tokens, records[i])) shown.push_back(i);
  return shown;
}

// Gives null for a clip that is neither cached nor has a peaks file. The pointer leads into the
// cache and holds as long as the entry does.
const std::vector<float>* selected_clip_peaks(AppState& app, const Recording& clip) {
  if (auto it = app.peaks_cache.find(clip.id); it != app.peaks_cache.end()) return &it->second;
  if (!clip.peaks_file) return nullptr;
  std::vector<float> peaks;
  if (auto path = peaks_path(clip)) {
    if (auto read = read_peaks_file(*path)) peaks = std::move(*read);
  }
  keep_pending_crop(clip, peaks);
  // A file that cannot be read is stored as an empty vector, so it is not tried again in the next
  // frame. The crop is already applied, so after a change of crop the entry has to go before new
  // peaks appear.
  return &app.peaks_cache.insert_or_assign(clip.id, std::move(peaks)).first->second;
}

FrameView sample_frame_view(AppState& app, const PaneLayout& layout, const TransientHints& hints,
                            platform::Instant now, bool animations_on) {
  FrameView v;
  v.now = now;
  v.high_contrast = app.high_contrast_on;
  v.main_window_focused = app.main_window_focused;
  const auto& records = app.library.records;
  v.clips = records;
  // A selection past the end of the records is dropped here, and the indexing with *v.selected
  // below relies on that.
  if (app.selected && *app.selected < records.size()) v.selected = app.selected;
  v.export_format_index = export_format_index(app.settings.export_format);
  v.share_format_index = v.export_format_index;
  v.hints = hints;

  // Recording.
  TakeSlot& take = app.take;
  const bool take_idle = !take_active(take);
  if (!take_idle) {
    v.take_elapsed_s = take_elapsed_s(take, now);
    v.take_paused = take.paused_at.has_value();
    v.animations_off = !animations_on;
    v.demo_song_take = take.demo_song;
    // 0 stands for a take without audio yet; it becomes 1 once a frame has been written.
    v.take_status = 0;
    if (take.shared) {
      const TakeStatus status = read_take_status(*take.shared);
      v.take_count = status.count;
      // The phase leaves starting here, so the audio time is stamped in the first frame that sees
      // data and later frames leave it alone.
      if (status.began && take.phase == TakePhase::starting) {
        take.phase = TakePhase::delivering_audio;
        take.take_audio_at_s = v.take_elapsed_s;
      }
      if (status.notice && !take.notice_latched) {
        take.notice_latched = true;
        take.take_notice_at_s = v.take_elapsed_s;
      }
      if (take.phase != TakePhase::idle && status.began) v.take_status = 1;
      v.take_notice = status.notice;
      copy_live_peaks(*take.shared, live_peaks_kept(timeline_columns(layout)), v);
    }
  }
  v.clock_s = std::max(std::chrono::duration<double>(now - app.started_at).count(), 0.0);
  sample_live_estimate(app, v);
  v.take_audio_at_s = take.take_audio_at_s;
  v.take_notice_at_s = take.take_notice_at_s;

  // Top bar and picker copies.
  v.source_label = source_label(app);
  v.source_bundle_id = app.settings.source_bundle_id;
  v.mac_sound_on = app.settings.mac_sound_on;
  v.mic_on = app.settings.mic_on;

  // The selected clip.
  if (v.selected) {
    const Recording& clip = records[*v.selected];
    if (const std::vector<float>* peaks = selected_clip_peaks(app, clip)) {
      v.peaks = std::span<const float>(*peaks);
      // An empty vector does not count as silent, so unreadable peaks bring up no notice about
      // silence.
      const bool silent = !peaks->empty() &&
                          std::none_of(peaks->begin(), peaks->end(), [](float p) { return p > 0; });
      if (silent && take.phase == TakePhase::idle) {
        v.silent_notice = clip.input_only
                              ? SilentNotice{SilentNotice::Kind::InputSilent, clip.source_name}
                              : SilentNotice{SilentNotice::Kind::Silent, {}};
      }
    }
    // Left empty without a chord in the trim, which the export menu takes as the sign to show "No
    // chords". With MP3 chosen the second hint is "MP3 + MID".
    if (has_chords_in_trim(clip)) {
      v.midi_hints = {"MID", std::string(format_display_name(v.export_format_index)) + " + MID"};
    }
  }

  // Toasts show until their instant; the idle tick empties them after.
  auto shown = [now](const std::optional<Toast>& slot) -> std::optional<std::string> {
    if (slot && now < slot->until) return slot->text;
    return std::nullopt;
  };
  v.toast_text = shown(app.toast_card);
  v.export_flash = shown(app.export_flash);

  v.hovered = app.hovered;
  v.pressed = app.pressed;
  v.navigator_hover_x = app.pointer.navigator_hover;
  v.navigator_dragging = app.clip_view.navigator_drag.has_value();
  v.width = layout.width;
  // Undoes the subtraction in pane_layout and gives back the window's height.
  v.height = layout.height_offset + theme::kMainWindowHeightPx;
  v.list_scroll = app.list_scroll;
  v.auto_trim = app.settings.auto_trim;
  v.list_hidden = app.settings.list_hidden;
  v.scale = app.main_scale;
  v.normalize_volume = app.normalize_volume_flag;
  // Has to come before sample_panes, which copies the list's slide and opacity, just as
  // current_chord has to follow it for the play position.
  v.anim = ease_animations(app.anim, records.size(), now);
  sample_panes(app, v);
  if (v.selected) v.current_chord = current_chord(records[*v.selected], v);
  sample_surfaces(app, v);
  return v;
}

}  // namespace zib
