// `new_app`: brings the data in the user's profile into a consistent state and
// builds the `AppState`, in a fixed order, before the first window opens.
#include <cmath>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "app/app.h"
#include "caf/peaks.h"
#include "diag/crash.h"
#include "diag/session.h"
#include "handout/render_cache.h"
#include "log/log.h"
#include "model/deleted_clips.h"
#include "model/recovery.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "usage/upload.h"
#include "usage/usage.h"

namespace zib {

namespace fs = std::filesystem;

namespace {

// Writes the library when the start-up repaired it; `quiet` failures are not logged.
void write_repaired_library(AppState& app, bool quiet) {
  if (!app.library_writable) return;
  auto written = write_library_json(app.library);
  if (!written && !quiet) {
    log_line(fmt::format("[library] couldn't save library.json: {}", written.error().text));
  }
}

// A missing master peak is read back from the clip's peaks file.
bool fill_missing_master_peaks(ClipLibrary& library) {
  bool changed = false;
  for (Recording& rec : library.records) {
    if (rec.master_peak || !rec.peaks_file) continue;
    auto path = peaks_path(rec);
    if (!path) continue;
    auto values = read_peaks_file(*path);
    if (!values || values->empty()) continue;
    std::optional<float> peak;
    for (float v : *values) {
      if (!std::isnan(v) && (!peak || v > *peak)) peak = v;
    }
    if (!peak) continue;
    rec.master_peak = static_cast<double>(*peak);
    changed = true;
  }
  return changed;
}

// Where usage batches go: ZIB_USAGE_ENDPOINT when it names an https address (so
// a test or a private service can take them without a rebuild), else the
// built-in one. Anything else is refused so that usage never travels in the clear.
std::string usage_endpoint_from_environment() {
  const char* given = std::getenv("ZIB_USAGE_ENDPOINT");
  if (given == nullptr || *given == '\0') return std::string(usage_endpoint_address);
  if (!std::string_view(given).starts_with("https://")) {
    log_line(fmt::format("[usage] ZIB_USAGE_ENDPOINT is not an https address; using {}",
                         usage_endpoint_address));
    return std::string(usage_endpoint_address);
  }
  return given;
}

}  // namespace

AppState new_app(platform::EventProxy proxy, Ports ports) {
  AppState app;
  app.ports = std::move(ports);
  app.proxy = std::move(proxy);
  app.started_at = app.ports.clock->now();

  // 1-4. Pending folder, other instances' session files, the own session file
  //      and the crash hooks.
  start_diagnostics();

  // 5. The data folder.
  app.data_dir = data_dir();

  // 6. The clip library.
  LibraryLoad loaded = read_library_file(app.data_dir);
  app.library = std::move(loaded.library);
  app.library_writable = loaded.writable;

  // 7. The settings (with the computer's sound on whenever the microphone is off).
  app.settings = load_settings(app.data_dir);

  // 8-9. The usage state and the opening event; the sharing switch follows it.
  app.usage = load_usage_state(app.data_dir, app.settings.share_usage);
  queue_usage_event(app.usage, "app_opened",
                    {{"first", json::Value(app.usage.first)},
                     {"normalize", json::Value(app.settings.normalize_volume)}});
  app.settings.share_usage = app.usage.share;

  // 10. Listed clips' files back from Deleted, the rest of Deleted to the
  //     trash, pending crops made final.
  return_listed_files(app.library);
  recycle_deleted_files();
  if (app.library_writable) finish_pending_crops(app.library);

  // 11.
  app.normalize_volume_flag = app.settings.normalize_volume;

  // 12. Missing master peaks from the peaks files.
  if (fill_missing_master_peaks(app.library)) write_repaired_library(app, true);

  // 13-14. Leftovers and interrupted takes.
  std::optional<std::string> newest_id;
  if (!app.library.records.empty()) newest_id = app.library.records.front().id;
  remove_importing_folder();
  std::size_t restored =
      recover_interrupted_takes(app.library, app.settings.auto_trim, loaded.skipped);
  app.handout.cache.exports_folder = exports_dir();
  app.handout.cache.handed_out_folder = handed_out_dir();
  tidy_render_folders_at_start(app.handout.cache.exports_folder);
  if (restored > 0) write_repaired_library(app, false);

  // 15. The selection: the clip that was newest before the recovery.
  if (newest_id) {
    for (std::size_t i = 0; i < app.library.records.size(); ++i) {
      if (app.library.records[i].id == *newest_id) {
        app.selected = i;
        break;
      }
    }
  } else if (!app.library.records.empty()) {
    app.selected = 0;
  }

  // 16. The fonts: the system's and the embedded one; without them nothing
  //     can be drawn, so their failure ends the start.
  auto text = start_text_engine(exports_dir().parent_path() / "Fonts");
  if (!text) panic("fonts: " + text.error().text);
  app.text = std::move(*text);

  // 17. The usage upload's schedule: the first attempt 2 s after start.
  app.usage_endpoint = usage_endpoint_from_environment();
  app.next_upload_at = app.started_at + std::chrono::seconds(2);
  app.upload_interval = 60.0;
  return app;
}

}  // namespace zib
