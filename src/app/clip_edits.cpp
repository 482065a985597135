#include "app/clip_edits.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "app/app.h"
#include "app/clicks.h"
#include "app/notices.h"
#include "app/playback.h"
#include "app/undo.h"
#include "base/numeric.h"
#include "caf/caf.h"
#include "caf/peaks.h"
#include "log/alert.h"
#include "log/log.h"
#include "model/clip_id.h"
#include "model/trim_range.h"
#include "platform/files.h"
#include "platform/folders.h"

namespace zib {

namespace {

namespace fs = std::filesystem;

constexpr double kShortestChord_s = 0.05;
constexpr double kToast_s = 5;

json::Value number_or_null(double value) {
  return std::isfinite(value) ? json::Value(value) : json::Value(nullptr);
}

std::optional<json::Value> some_number(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  return json::Value(value);
}

// One beat grid of a clip: the analysis's own or its alternative's.
struct BeatMembers {
  std::optional<double> Recording::*tempo_bpm;
  std::optional<std::int64_t> Recording::*bpm;
  std::optional<double> Recording::*first_beat_s;
  std::optional<std::int64_t> Recording::*bar_phase_beats;
  std::string_view first_beat_key, bar_phase_key;
};
constexpr BeatMembers kBeats{&Recording::tempo_bpm,       &Recording::bpm, &Recording::first_beat_s,
                             &Recording::bar_phase_beats, "firstBeat",     "barPhase"};
constexpr BeatMembers kAltBeats{
    &Recording::tempo_alt_bpm,       &Recording::bpm_alt, &Recording::first_beat_alt_s,
    &Recording::bar_phase_alt_beats, "firstBeatAlt",      "barPhaseAlt"};

// The first beat moves to the first beat at or after the new start, and the bar
// phase by as many beats as the start passed.
void shift_beats(Recording& rec, const BeatMembers& m, double a_s) {
  const std::optional<std::int64_t> phase = rec.*m.bar_phase_beats;
  // A bar phase that is no whole number of beats says nothing about the bars.
  if (!phase && rec.extra.contains(m.bar_phase_key)) {
    set_clip_extra(rec, m.bar_phase_key, std::nullopt);
  }
  std::optional<double> tempo = rec.*m.tempo_bpm;
  if (!tempo && rec.*m.bpm) tempo = static_cast<double>(*(rec.*m.bpm));
  const std::optional<double> first = rec.*m.first_beat_s;
  if (!first || !tempo || !std::isfinite(*tempo) || !(*tempo > 0)) return;

  const double beat_s = 60 / *tempo;
  const double k = std::max(0.0, std::ceil((a_s - *first) / beat_s - 1e-9));
  set_clip_extra(rec, m.first_beat_key, some_number(*first + k * beat_s - a_s));
  if (phase) {
    const auto passed = sat_cast<std::int64_t>(std::fmod(k, 4.0));
    set_clip_extra(rec, m.bar_phase_key, json::Value((*phase % 4 - passed + 8) % 4));
  }
}

// The member as the record writes it (analysis members in their written form).
const json::Value* written_member(const json::Value& written, std::string_view key) {
  const json::Value* v = written.find(key);
  return v && !v->is_null() ? v : nullptr;
}

// What a restore brings back: the values of the clip before its first crop.
json::Object full_take_of(const Recording& before) {
  const json::Value written = clip_to_value(before);
  json::Object full;
  full.insert_or_assign("duration", json::Value(before.duration));
  full.insert_or_assign("silenceStart", number_or_null(before.silence_start));
  full.insert_or_assign("silenceEnd", number_or_null(before.silence_end));
  for (std::string_view key : {"firstBeat", "barPhase", "firstBeatAlt", "barPhaseAlt"}) {
    if (const json::Value* v = written_member(written, key))
      full.insert_or_assign(std::string(key), *v);
  }
  const json::Value* chords = written_member(written, "chords");
  full.insert_or_assign("chords", chords ? *chords : json::Value(json::Array{}));
  const json::Value* version = written_member(written, "analysisVersion");
  full.insert_or_assign("analysisVersion", version ? *version : json::Value(0));
  return full;
}

const json::Value* full_take(const Recording& rec) {
  auto it = rec.extra.find("fullTake");
  if (it == rec.extra.end() || !it->second.is_object()) return nullptr;
  return &it->second;
}

// The edit is in the library: the clip's caches go, the edit becomes an undo
// step, and the library is saved shortly.
void finish_edit(AppState& app, const Recording& before, std::string label) {
  forget_clip_caches(app, before.id);
  push_clip_edit(app, before, std::move(label));
  schedule_library_save(app.library_save, app.ports.clock->now());
  request_redraw(app);
}

// --- New clip -------------------------------------------------------------

// What the worker needs to give a new clip its files.
struct NewClipJob {
  Recording clip;  // the new record, without its files
  std::string source_id;
  std::size_t source_index = 0;
  std::optional<fs::path> source_master, source_peaks;
  double start_s = 0, end_s = 0;  // seconds of the source's master
};

struct NewClipFiles {
  std::optional<std::string> peaks_file;
  std::optional<double> master_peak;
};

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// The range goes to a temporary file in the Deleted folder first and becomes
// the clip's master by a rename, so Recordings never holds half a master.
Result<void> write_new_master(const NewClipJob& job) {
  if (!job.source_master) {
    return fail(Error{ErrorKind::not_found, 0, "the clip’s master file can’t be found"});
  }
  std::error_code ec;
  fs::create_directories(deleted_dir(), ec);
  if (ec) return fail(Error::from_errno(ec.value(), deleted_dir().string()));
  const fs::path temporary = deleted_dir() / (job.clip.id + " new clip.caf");
  if (auto written = write_caf_range(*job.source_master, job.start_s, job.end_s, temporary);
      !written) {
    remove_quietly(temporary);
    return fail(written.error());
  }
  if (auto moved = platform::rename_noreplace(temporary, recordings_dir() / job.clip.master_file);
      !moved) {
    remove_quietly(temporary);
    return fail(moved.error());
  }
  return {};
}

// The source's overview of the same range; a failure costs only the overview.
NewClipFiles write_new_peaks(const NewClipJob& job) {
  NewClipFiles files;
  if (!job.source_peaks) return files;
  const std::optional<std::vector<float>> values = read_peaks_file(*job.source_peaks);
  if (!values) return files;
  const std::size_t n = values->size();
  const std::size_t first = std::min(sat_round<std::size_t>(job.start_s * kPeaksPerSecond), n);
  const std::size_t last =
      std::min(std::max(sat_round<std::size_t>(job.end_s * kPeaksPerSecond), first), n);
  const std::span<const float> slice(values->data() + first, last - first);
  float peak = -std::numeric_limits<float>::infinity();
  for (float v : slice) peak = std::max(peak, v);  // NaN never wins
  if (std::isfinite(peak)) files.master_peak = peak;
  const std::string name = job.clip.id + ".peaks";
  if (write_peaks_file(peaks_dir() / name, slice)) files.peaks_file = name;
  return files;
}

Result<NewClipFiles> write_new_clip_files(const NewClipJob& job) {
  if (auto master = write_new_master(job); !master) return fail(master.error());
  return write_new_peaks(job);
}

// Back on the UI thread: the clip goes in right below the clip it came from.
void finish_new_clip(AppState& app, NewClipJob job, Result<NewClipFiles> files) {
  if (!files) {
    log_line(fmt::format("[new clip] couldn't write it: {}", files.error().text));
    show_error_alert("Couldn’t make the new clip", fmt::format("{}.", files.error().text));
    return;
  }
  Recording clip = std::move(job.clip);
  clip.peaks_file = files->peaks_file;
  if (files->master_peak) clip.master_peak = files->master_peak;

  auto& records = app.library.records;
  // The list may have changed while the files were written.
  auto source = std::ranges::find(records, job.source_id, &Recording::id);
  const std::size_t index = source != records.end()
                                ? static_cast<std::size_t>(source - records.begin()) + 1
                                : std::min(job.source_index + 1, records.size());
  records.insert(records.begin() + static_cast<std::ptrdiff_t>(index), clip);
  // The selection and a running rename stay on their clips.
  if (app.selected && *app.selected >= index) ++*app.selected;
  if (app.panes.rename_index && *app.panes.rename_index >= index) ++*app.panes.rename_index;

  const platform::Instant now = app.ports.clock->now();
  const bool animations = app.ports.system->animations_enabled();
  app.anim.new_clip_at = std::pair{clip.id, animations ? std::optional(now) : std::nullopt};
  const std::string toast = "New clip\n" + clip.title;
  push_undo_entry(app, undo_entry::NewClip{std::move(clip), std::move(job.source_id), index});
  scroll_list_to_row(app, index);
  show_toast(app, app.toast_card, toast, kToast_s);
  schedule_library_save(app.library_save, now);
  request_redraw(app);
}

}  // namespace

json::Array shift_chord_spans(const json::Array& chords, double a_s, double b_s) {
  json::Array kept;
  for (const json::Value& item : chords) {
    const json::Value* start = item.find("start");
    const json::Value* end = item.find("end");
    if (!start || !end || !start->is_number() || !end->is_number()) continue;
    const double s = std::max(start->as_double() - a_s, 0.0);
    const double e = std::min(end->as_double() - a_s, b_s);
    if (!(e - s > kShortestChord_s)) continue;
    json::Object chord = item.as_object();
    chord.insert_or_assign("start", number_or_null(s));
    chord.insert_or_assign("end", number_or_null(e));
    kept.emplace_back(std::move(chord));
  }
  return kept;
}

void shift_analysis_for_range(Recording& rec, double a_s, double b_s) {
  const double start_f = a_s / rec.duration, length_f = b_s / rec.duration;
  rec.duration = b_s;

  double s = std::min(1.0, std::max(0.0, rec.silence_start - start_f) / length_f);
  double e = std::min(1.0, std::max(0.0, rec.silence_end - (1 - start_f - length_f)) / length_f);
  if (!(s + e < 1)) s = e = 0;  // nothing but silence left (or no range at all)
  rec.silence_start = s;
  rec.silence_end = e;

  shift_beats(rec, kBeats, a_s);
  shift_beats(rec, kAltBeats, a_s);

  // A "chords" array is always held typed; its written form keeps members of
  // the chord objects that the program does not read.
  if (rec.chords) {
    const json::Value written = clip_to_value(rec);
    if (const json::Value* chords = written.find("chords"); chords && chords->is_array()) {
      set_clip_extra(rec, "chords", json::Value(shift_chord_spans(chords->as_array(), a_s, b_s)));
    }
  }
  rec.in_f = 0;
  rec.out_f = 1;
}

void crop_clip(AppState& app) {
  Recording* clip = editable_recording(app);
  if (!clip || !trim_is_set(*clip)) return;
  app.surfaces.clip_menu.reset();
  stop_playback(app);
  const Recording before = *clip;
  const double duration = before.duration;
  if (std::isfinite(duration) && duration > 0) {
    const double a_s = before.in_f * duration;
    const double b_s = (before.out_f - before.in_f) * duration;
    Recording after = before;
    shift_analysis_for_range(after, a_s, b_s);
    // Later crops keep the first one's values: a restore returns to the whole take.
    if (!full_take(before)) set_clip_extra(after, "fullTake", json::Value(full_take_of(before)));
    after.crop_start = before.crop_start + a_s;
    set_clip_extra(after, "cropEnd", some_number(after.crop_start + b_s));
    *clip = std::move(after);
  }
  const std::string toast = "Cropped\n" + clip->title;
  finish_edit(app, before, "Crop");
  show_toast(app, app.toast_card, toast, kToast_s);
}

void restore_full_take(AppState& app) {
  Recording* clip = editable_recording(app);
  if (!clip || !full_take(*clip)) return;
  app.surfaces.clip_menu.reset();
  stop_playback(app);
  const Recording before = *clip;
  const json::Value full = *full_take(before);
  const json::Value* total = full.find("duration");
  const double full_s = total && total->is_number() ? total->as_double() : 0;
  if (std::isfinite(full_s) && full_s > 0) {
    Recording after = before;
    // The same audio stays selected inside the whole take.
    after.in_f = std::clamp((before.in_f * before.duration + before.crop_start) / full_s, 0.0, 1.0);
    after.out_f = std::min(
        1.0, std::max(after.in_f, (before.crop_start + before.duration * before.out_f) / full_s));
    after.duration = full_s;
    auto fraction = [&](std::string_view key) {
      const json::Value* v = full.find(key);
      return v && v->is_number() ? v->as_double() : 0.0;
    };
    after.silence_start = fraction("silenceStart");
    after.silence_end = fraction("silenceEnd");
    for (std::string_view key :
         {"firstBeat", "barPhase", "firstBeatAlt", "barPhaseAlt", "chords"}) {
      const json::Value* v = full.find(key);
      set_clip_extra(after, key, v ? std::optional(*v) : std::nullopt);
    }
    after.crop_start = 0;
    set_clip_extra(after, "cropEnd", std::nullopt);
    set_clip_extra(after, "fullTake", std::nullopt);
    // A lower version has the start-up's re-queue of old analyses pick the clip up.
    const json::Value* version = full.find("analysisVersion");
    if (const auto full_version = version ? version->as_int64() : std::nullopt;
        full_version && after.analysis_version && *after.analysis_version > *full_version) {
      after.analysis_version = *full_version;
    }
    *clip = std::move(after);
  }
  finish_edit(app, before, "Restore");
}

void new_clip_from_trim(AppState& app) {
  Recording* clip = editable_recording(app);
  if (!clip || !trim_is_set(*clip)) return;
  app.surfaces.clip_menu.reset();
  stop_playback(app);
  const Recording& source = *clip;
  const double duration = source.duration;

  NewClipJob job;
  job.source_id = source.id;
  job.source_index = *app.selected;
  job.source_master = master_path(source);
  job.source_peaks = peaks_path(source);
  job.start_s = source.in_f * duration + source.crop_start;
  job.end_s = source.out_f * duration + source.crop_start;

  Recording& made = job.clip;
  made = source;
  shift_analysis_for_range(made, source.in_f * duration, (source.out_f - source.in_f) * duration);
  made.id = new_clip_id();
  made.title = fmt::format("{} {}", source.title, trim_range_label(source));
  set_clip_extra(made, "fullTake", std::nullopt);
  set_clip_extra(made, "cropEnd", std::nullopt);
  made.crop_start = 0;
  made.master_file = made.id + ".caf";
  made.peaks_file.reset();

  // A long take takes a while to copy: the files are written off the UI thread.
  const bool started = app.ports.spawner->spawn("new clip", [job, proxy = app.proxy] {
    Result<NewClipFiles> files = write_new_clip_files(job);
    post_app_event(proxy, app_event::Task{AppTask([job, files = std::move(files)](
                                                      AppState& a, platform::EventLoop&) mutable {
                     finish_new_clip(a, std::move(job), std::move(files));
                   })});
  });
  if (!started) finish_new_clip(app, job, write_new_clip_files(job));
}

}  // namespace zib
