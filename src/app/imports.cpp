/*
 * Imports dropped audio files one at a time. hand_over_dropped_files expands and queues the paths,
 * start_next_import has the front file decoded on a spawned thread, and on_import_result files the
 * clip or counts the failure, then starts the next. ImportState holds the queue, the importing
 * flag and the batch's tallies, which show_disk_space_notice reports and resets once the queue is
 * empty. A take holds the queue until the idle tick calls start_next_import again.
 */
#include "app/imports.h"

#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "app/analysis_merge.h"
#include "app/app.h"
#include "app/notices.h"
#include "app/record.h"
#include "caf/peaks.h"
#include "log/alert.h"
#include "log/log.h"
#include "media/dropped_files.h"
#include "model/clip_id.h"
#include "music/lowercase.h"
#include "platform/files.h"
#include "platform/folders.h"

namespace zib {

namespace fs = std::filesystem;

namespace {

constexpr double kSummarySeconds = 5.0;
constexpr const char* kNoBreakSpace = "\u00a0";

// File names on disk need not be valid UTF-8, so they are repaired before they reach toasts,
// alerts and the log.
std::string display_name(const fs::path& path) {
  return replace_invalid_utf8(path.filename().string());
}

// The usage events' name of a source format.
std::string_view format_of(const fs::path& source) {
  // Goes by the extension alone, in any case: "Song.WAV" gives "wav".
  const std::string extension = lowercase_text(source.extension().string());
  if (extension == ".wav") return "wav";
  if (extension == ".aif" || extension == ".aiff") return "aiff";
  if (extension == ".mp3") return "mp3";
  if (extension == ".m4a") return "m4a";
  return "other";
}

json::Value whole_seconds(double seconds) {
  // JSON has no NaN or infinity, so these are sent as null. 12.6 becomes 13, and a negative length
  // becomes 0.
  if (!std::isfinite(seconds)) return json::Value(nullptr);
  return json::Value(std::max(0.0, std::round(seconds)));
}

Recording clip_of(const AppState& app, const ImportResult& result) {
  Recording rec;
  rec.id = result.clip_id;
  rec.title = replace_invalid_utf8(result.source.stem().string());
  rec.created_at = format_utc_timestamp(app.ports.clock->wall_seconds());
  // The cast keeps the fraction: 66150 frames at 44100 Hz give 1.5 s.
  rec.duration = static_cast<double>(result.frames) / result.rate;
  rec.source_name = "File";
  rec.silence_start = result.sound_span.start;
  rec.silence_end = result.sound_span.end;
  // silence_end is measured back from the clip's end, out_f forward from its start. Silent shares
  // of 0.1 and 0.2 give a trim from 0.1 to 0.8.
  if (app.settings.auto_trim) {
    rec.in_f = rec.silence_start;
    rec.out_f = 1.0 - rec.silence_end;
  }
  // These names must match the files that on_import_result writes.
  rec.master_file = result.clip_id + ".caf";
  rec.peaks_file = result.clip_id + ".peaks";
  rec.master_peak = result.peak;
  set_clip_extra(rec, "fromFile", json::Value(true));
  const Labels& labels = result.labels;
  if (labels.key) set_clip_extra(rec, "labelKey", json::Value(*labels.key));
  if (labels.bpm) set_clip_extra(rec, "labelBPM", json::Value(*labels.bpm));
  // Only ever written as true: its absence means "the key's mode is known".
  if (labels.key_either_mode) set_clip_extra(rec, "labelKeyEitherMode", json::Value(true));
  if (labels.bpm_guess) set_clip_extra(rec, "labelBPMGuess", json::Value(*labels.bpm_guess));
  return rec;
}

// The batch's first clip goes to the top and is selected; later ones go right
// after the clip the batch added last.
void place_clip(AppState& app, Recording rec) {
  // Starting from [x, y], the first import A gives [A, x, y] and is selected; the next, B, gives
  // [A, B, x, y] and leaves the selection on its clip. If A was deleted in between, B is treated
  // like a first clip.
  auto& records = app.library.records;
  std::size_t at = 0;
  bool after_last = false;
  if (const auto& last = app.imports.last_import_id) {
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (records[i].id == *last) {
        at = i + 1;
        after_last = true;
        break;
      }
    }
  }
  records.insert(records.begin() + static_cast<std::ptrdiff_t>(at), std::move(rec));
  if (after_last) {
    // Records from the insertion point on move down by one, so a selection there moves with its
    // clip.
    if (app.selected && *app.selected >= at) ++*app.selected;
  } else {
    app.selected = 0;
  }
}

void import_failed(AppState& app, const std::string& name, ImportFailure kind) {
  // Any failure other than a lack of space is reported as unreadable.
  const bool space = kind == ImportFailure::NoSpace;
  queue_usage_event(app.usage, "file_failed",
                    {{"why", json::Value(space ? "space" : "unreadable")}});
  (space ? app.imports.no_space_files : app.imports.unreadable_files).push_back(name);
}

}  // namespace

// Counts the audio files hovering over the window and leaves the hover list as it is. The count
// isn't cut to the drop limit, and zero is returned as none.
std::optional<std::size_t> take_dropped_files(AppState& app) {
  if (app.surfaces.settings_open || app.record.take) return std::nullopt;
  const std::size_t count = expand_dropped_paths(app.hovered_files).size();
  if (count == 0) return std::nullopt;
  return count;
}

void hand_over_dropped_files(AppState& app) {
  if (app.dropped_files.empty()) return;
  // Taken out before the checks, so a refused drop is discarded and doesn't come back on the next
  // idle tick. The clear is needed because a moved-from vector has no guaranteed content.
  std::vector<std::string> dropped = std::move(app.dropped_files);
  app.dropped_files.clear();
  // Drops while the settings are open or a take runs are let go without a word.
  if (app.surfaces.settings_open) return;
  std::vector<fs::path> files = expand_dropped_paths(dropped);
  if (files.empty() || take_running_or_starting(app)) return;
  log_line(fmt::format("[drop] {} audio files", files.size()));
  // The limit applies to a single drop, not to the batch. The full number is kept for the summary
  // toast.
  if (files.size() > kDropLimit) {
    app.imports.drop_cut = files.size();
    files.resize(kDropLimit);
  }
  for (fs::path& file : files) app.imports.import_queue.push_back(std::move(file));
  app.imports.import_batch_count += files.size();
  start_next_import(app);
}

void start_next_import(AppState& app) {
  ImportState& im = app.imports;
  // While a file is being decoded this returns at once; on_import_result calls again when that
  // file is finished.
  if (im.importing || take_running_or_starting(app)) return;
  if (im.import_queue.empty()) {
    // A count above zero tells a finished batch from a queue that was empty all along. The notice
    // sets it back to zero, so the summary isn't shown twice.
    if (im.import_batch_count > 0) show_disk_space_notice(app);
    return;
  }
  fs::path path = std::move(im.import_queue.front());
  im.import_queue.pop_front();
  im.importing = true;
  ImportJob job;
  job.path = path;
  job.clip_id = new_clip_id();
  job.deliver = [proxy = app.proxy](ImportResult result) {
    (void)post_app_event(
        proxy, app_event::Task{
                   AppTask([result = std::move(result)](AppState& a, platform::EventLoop&) mutable {
                     on_import_result(a, std::move(result));
                   })});
  };
  // The job is moved into the thread's closure, so the id, like the path above, is kept here for
  // the failure case.
  std::string clip_id = job.clip_id;
  if (!app.ports.spawner->spawn(
          "", [job = std::move(job)]() mutable { decode_import(std::move(job)); })) {
    // Without its thread the file would hold the queue for good: count it as
    // unreadable and go on with the next.
    ImportResult failed;
    failed.source = std::move(path);
    failed.clip_id = std::move(clip_id);
    failed.detail = "the import thread could not be started";
    // This calls start_next_import again. If no thread can be started at all, the two functions
    // recurse once per queued file, and the recursion ends because each round removes one.
    on_import_result(app, std::move(failed));
  }
}

void on_import_result(AppState& app, ImportResult result) {
  ImportState& im = app.imports;
  // Must be cleared before start_next_import below, which would otherwise return and leave the
  // queue standing.
  im.importing = false;
  const std::string name = display_name(result.source);
  if (!result.master) {
    log_line(fmt::format("[drop] {}: {}", name, import_failure_name(result.failure)));
    import_failed(app, name, result.failure);
  } else {
    // The error isn't looked at here: if the folder can't be made, the rename below fails and the
    // file is counted as unreadable.
    std::error_code ec;
    fs::create_directories(recordings_dir(), ec);
    const fs::path master = recordings_dir() / (result.clip_id + ".caf");
    // The clip enters the library only after its master has its final name, so no record is made
    // for a master that couldn't be moved into place.
    if (!platform::rename_noreplace(*result.master, master)) {
      fs::remove(*result.master, ec);
      queue_usage_event(app.usage, "file_failed", {{"why", json::Value("unreadable")}});
      im.unreadable_files.push_back(name);
    } else {
      // Failing to write the peaks doesn't stop the import, as the same peaks go into the memory
      // cache below. They are moved there, so the write has to come first.
      fs::create_directories(peaks_dir(), ec);
      (void)write_peaks_file(peaks_dir() / (result.clip_id + ".peaks"), result.peaks);
      Recording rec = clip_of(app, result);
      log_line(fmt::format("[drop] kept {}: {:.2f} s at {} Hz, labels {}", name, rec.duration,
                           result.rate, debug_labels(result.labels)));
      queue_usage_event(app.usage, "file_dropped",
                        {{"format", json::Value(format_of(result.source))},
                         {"secs", whole_seconds(rec.duration)}});
      // Copied because `rec` is moved into place_clip, while last_import_id may change only after
      // that call, which still needs the previous clip's id.
      const std::string id = rec.id;
      app.peaks_cache.insert_or_assign(id, std::move(result.peaks));
      queue_analysis(app, rec);
      place_clip(app, std::move(rec));
      im.last_import_id = id;
      schedule_library_save(app.library_save, app.ports.clock->now());
    }
  }
  start_next_import(app);
  request_redraw(app);
}

// Closes a batch with at most one toast, in which a cut drop takes precedence over unreadable
// files, and separately an alert for the files that found no space.
void show_disk_space_notice(AppState& app) {
  ImportState& im = app.imports;
  if (im.drop_cut) {
    show_toast(app, app.toast_card,
               fmt::format("Added {} of {}{}files\nYou can drop {} at a{}time", kDropLimit,
                           *im.drop_cut, kNoBreakSpace, kDropLimit, kNoBreakSpace),
               kSummarySeconds);
  } else if (!im.unreadable_files.empty()) {
    const std::size_t n = im.unreadable_files.size();
    // For three unreadable files, the first being a.wav, the toast reads "Couldn’t read 3 files"
    // and below it "a.wav and 2 more". The no-break spaces keep a number on the same line as its
    // word.
    std::string first_line = n == 1 ? std::string("Couldn’t read this file")
                                    : fmt::format("Couldn’t read {}{}files", n, kNoBreakSpace);
    std::string tail = n == 1 ? std::string() : fmt::format(" and {}{}more", n - 1, kNoBreakSpace);
    show_toast(app, app.toast_card,
               fmt::format("{}\n{}{}", first_line, im.unreadable_files.front(), tail),
               kSummarySeconds);
  }
  if (!im.no_space_files.empty()) {
    const std::size_t n = im.no_space_files.size();
    std::string what = n == 1 ? fmt::format("“{}”", im.no_space_files.front())
                              : fmt::format("{} of your files", n);
    show_error_alert("Not enough disk space",
                     fmt::format("{}{}. Free up some space, then drop them{}again.",
                                 "Your PC doesn’t have room for ", what, kNoBreakSpace));
  }
  // Everything about the batch is reset together. Without last_import_id cleared, the next batch
  // would be placed after this one's last clip instead of at the top.
  im.import_batch_count = 0;
  im.drop_cut.reset();
  im.last_import_id.reset();
  im.unreadable_files.clear();
  im.no_space_files.clear();
  request_redraw(app);
}

}  // namespace zib
