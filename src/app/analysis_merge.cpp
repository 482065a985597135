/*
 * Sends clips to a background analysis thread and writes the results back into the library. The
 * worker posts each report as an AnalysisDone event, and merge_analysis applies it to the matching
 * clip and to that clip's undo and redo copies. apply_analysis replaces the musical fields and,
 * when automatic trimming is on, may move an untouched silence trim to whole bars.
 */
#include "app/analysis_merge.h"

#include <cmath>

#include "analysis/queue.h"
#include "app/app.h"
#include "app/undo.h"
#include "platform/folders.h"
#include "state/app_state.h"

namespace zib {

void queue_analysis(AppState& app, const Recording& rec) {
  if (!app.analysis_queue) {
    auto queue = std::make_shared<AnalysisQueue>();
    AnalysisWorkerOptions options;
    options.helper = analysis_helper_executable();
    options.recordings = recordings_dir();
    options.post = [proxy = app.proxy](AnalysisDoneReport report) {
      return post_app_event(
          proxy, app_event::AnalysisDone{std::make_shared<Analysis>(std::move(report.analysis)),
                                         std::move(report.clip_id), std::move(report.master_file)});
    };
    // The queue is stored only once the thread has started. After a failed start this clip is not
    // queued, and the next call tries again.
    if (!app.ports.spawner->spawn("analysis", [queue, options = std::move(options)]() mutable {
          analysis_worker(std::move(queue), std::move(options));
        })) {
      return;
    }
    app.analysis_queue = std::move(queue);
  }
  app.analysis_queue->send(rec);
}

void queue_stale_analyses(AppState& app) {
  for (const Recording* rec : clips_to_analyze(app.library.records, recordings_dir())) {
    queue_analysis(app, *rec);
  }
}

namespace {

// Infinity and NaN become "none", so they never reach the record's time fields.
std::optional<double> finite_or_none(const std::optional<double>& v) {
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

// The analysis's chords; none of them when any time is not finite.
std::vector<VoicedChordSpan> finite_chords(const Analysis& a) {
  for (const auto& c : a.chords) {
    if (!std::isfinite(c.span.start) || !std::isfinite(c.span.end)) return {};
  }
  return a.chords;
}

// An automatic silence trim, still as it was made, moved to whole bars of the
// analysed tempo.
void snap_trim_to_bars(Recording& rec, const Analysis& a) {
  const double D = rec.duration;
  std::optional<double> tempo = a.tempo;
  if (!tempo && a.bpm) tempo = static_cast<double>(*a.bpm);
  // The shorter of the two silences in seconds; below 0.1 s at either end the trim is left alone.
  double edge = (std::isnan(rec.silence_end) ? rec.silence_start
                                             : std::min(rec.silence_start, rec.silence_end)) *
                D;
  // The tests are written as negations so that a NaN, which fails every comparison, also ends
  // here. The first two hold only while the trim still equals the detected silence.
  if (!(std::abs(rec.in_f - rec.silence_start) < 1e-9) ||
      !(std::abs(rec.out_f - (1.0 - rec.silence_end)) < 1e-9) || !(D > 0.0) || !tempo ||
      !(*tempo > 0.0) || !(edge >= 0.1)) {
    return;
  }
  // Four beats to the bar: at 120 beats a minute a beat lasts 0.5 s and a bar 2 s.
  const double beat = 60.0 / *tempo, bar = 4.0 * beat;
  double start = rec.silence_start * D + 0.03;
  start = std::isnan(start) ? D : std::min(D, start);
  if (a.first_beat) {
    // Moves the start to the nearest beat if that is at most 0.06 s away. With beats every 0.5 s
    // from 0.5, a start of 1.03 becomes 1.0.
    double snapped = std::round((start - *a.first_beat) / beat) * beat + *a.first_beat;
    if (std::abs(snapped - start) <= 0.06) start = snapped;
  }
  double bars = ((1.0 - rec.silence_end) * D - start) / bar;
  for (double n : {1.0, 2.0, 4.0, 8.0, 16.0, 32.0}) {
    // Only near-exact lengths are snapped: from 1.0 to 9.1 s at 2 s a bar is 4.05 bars, so the end
    // moves to 9.0, while 3 bars match nothing and stay.
    if (std::abs(bars - n) > 0.1) continue;
    double end = start + n * bar;
    if (start < 0.0 || end > D) return;
    rec.in_f = start / D;
    rec.out_f = end / D;
    double rest = 1.0 - rec.out_f;
    // When the end moved later, the recorded silence shrinks with it, so it does not overlap the
    // kept part.
    if (!std::isnan(rest)) rec.silence_end = std::min(rec.silence_end, rest);
    return;
  }
}

}  // namespace

bool apply_analysis(Recording& rec, const Analysis& a, bool auto_trim) {
  // Asked before the fields below change, as `analyzed` is about to be set.
  bool first = first_analysis(rec);
  rec.key = a.key;
  rec.key_alt = a.key_alt;
  rec.bpm = a.bpm;
  rec.bpm_alt = a.bpm_alt;
  rec.analyzed = true;
  clear_clip_analysis(rec);
  rec.tempo_bpm = finite_or_none(a.tempo);
  rec.tempo_alt_bpm = finite_or_none(a.tempo_alt);
  rec.first_beat_s = finite_or_none(a.first_beat);
  rec.first_beat_alt_s = finite_or_none(a.first_beat_alt);
  rec.bar_phase_beats = a.bar_phase;
  rec.bar_phase_alt_beats = a.bar_phase_alt;
  rec.chords = finite_chords(a);
  rec.analysis_version = a.analysis_version;
  rec.key_picked = false;
  rec.bpm_picked = false;
  if (auto_trim) snap_trim_to_bars(rec, a);
  return first;
}

void merge_analysis(AppState& app, Analysis analysis, const std::string& clip_id,
                    const std::string& master_file) {
  Recording* clip = nullptr;
  for (Recording& rec : app.library.records) {
    // The file has to match as well as the id, so a result for a replaced recording is not
    // applied.
    if (rec.id == clip_id && rec.master_file == master_file) {
      clip = &rec;
      break;
    }
  }
  if (!clip) return;
  bool first = apply_analysis(*clip, analysis, app.settings.auto_trim);
  // Undo and redo would otherwise put back a copy from before the analysis.
  for (Recording* copy : history_copies(app, clip_id, master_file))
    apply_analysis(*copy, analysis, app.settings.auto_trim);
  // Decided by the library's clip alone, so history copies add no usage events.
  if (first) {
    bool music = analysis.key.has_value() || !analysis.chords.empty();
    queue_usage_event(app.usage, "analysis_shown", {{"music", json::Value(music)}});
  }
  schedule_library_save(app.library_save, app.ports.clock->now());
  request_redraw(app);
}

}  // namespace zib
