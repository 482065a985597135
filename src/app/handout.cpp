// The render cache as the UI thread drives it: requests, render threads, the
// acceptance of finished renders and the pre-render of the selected clip.
#include "app/handout.h"

#include <chrono>

#include <fmt/format.h>

#include "app/app.h"
#include "export/render.h"
#include "log/log.h"

namespace zib {

namespace {

using namespace std::chrono_literals;

// Uses the same settings as start_render does for its key, so a pre-render and a later request for
// the unchanged clip meet on one key.
RenderKey key_for(const AppState& app, const Recording& clip) {
  return render_cache_key(clip, export_format_from_settings(app.settings),
                          studio_from_settings(app.settings), app.normalize_volume_flag);
}

}  // namespace

void hand_out_clip(AppState& app, std::size_t index, HandOutRequest request) {
  if (index >= app.library.records.size()) return;
  const Recording clip = app.library.records[index];
  const ExportFormat format = export_format_from_settings(app.settings);
  RenderKey key = key_for(app, clip);
  if (auto file = cached_render(app.handout.cache, key)) {
    // Served from the cache, the newest request also drops an older one still waiting, so that one
    // isn't delivered afterwards.
    app.handout.pending.reset();
    finish_export_request(app, std::move(request), clip, ExportResult{*file});
    return;
  }
  key = start_render(app, clip, format);
  app.handout.pending =
      PendingHandOut{std::move(key), clip.id, std::move(request), app.ports.clock->now()};
  request_redraw(app);
}

RenderKey start_render(AppState& app, const Recording& clip, ExportFormat format) {
  const bool studio = studio_from_settings(app.settings);
  const bool normalize = app.normalize_volume_flag;
  RenderCache& cache = app.handout.cache;
  RenderKey key = render_cache_key(clip, format, studio, normalize);
  // Recorded before the early returns because accept_render compares against it: a render of an
  // older state of the clip is then turned away even if it finishes.
  cache.latest[clip.id] = key;
  // Cancels this clip's renders in any other state and leaves other clips' renders alone. The
  // entry goes at once, though its thread may run on until it notices the cancel cell.
  std::erase_if(cache.in_flight, [&](const auto& entry) {
    if (entry.first.clip_id != key.clip_id || entry.first.digest == key.digest) return false;
    entry.second.cancel->store(true);
    return true;
  });
  if (render_in_flight(cache, key)) return key;
  // The id names folders that are later deleted recursively.
  if (!clip_id_usable_on_disk(clip.id)) return key;

  RenderInFlight render;
  render.folder =
      cache.exports_folder / clip.id / next_render_folder_name(app.ports.clock->wall_seconds());
  cache.in_flight[key] = render;
  // Counted before the thread exists, so the counter already includes this render when the job
  // gets to it. A failed spawn takes it back below.
  cache.running->fetch_add(1);

  ExportJob job;
  // The request holds plain pointers to the progress and cancel cells. The spawn's captures look
  // unused but keep those cells alive after the in-flight entry is erased.
  job.request = ExportRequest{
      clip, format, studio, normalize, render.folder, render.progress.get(), render.cancel.get()};
  job.renders_in_flight = cache.running.get();
  job.deliver = [proxy = app.proxy, key, folder = render.folder](ExportResult result) {
    (void)post_app_event(
        proxy, app_event::Task{[finished = FinishedRender{key, folder, std::move(result)}](
                                   AppState& a, platform::EventLoop&) mutable {
          on_export_ready(a, std::move(finished));
        }});
  };
  // The thread holds the cells it shares with the UI thread for as long as it runs.
  const bool started = app.ports.spawner->spawn(
      "export", [job = std::move(job), progress = render.progress, cancel = render.cancel,
                 running = cache.running]() mutable { run_export_job(std::move(job)); });
  if (!started) {
    cache.running->fetch_sub(1);
    log_line("[export] couldn't start a render: the thread could not be created");
    cache.in_flight.erase(key);
  }
  return key;
}

bool accept_render(AppState& app, const RenderKey& key, const std::filesystem::path& folder,
                   const ExportResult& result) {
  RenderCache& cache = app.handout.cache;
  // The key alone is not enough. If a clip's settings go from A to B and back to A, the cancelled
  // first render and the new one share a key, and the late result of the first must not remove the
  // entry of the second.
  if (auto it = cache.in_flight.find(key);
      it != cache.in_flight.end() && it->second.folder == folder) {
    cache.in_flight.erase(it);
  }
  // A failed render gives up its in-flight entry but leaves an earlier cached file in place.
  if (!result.ok()) return false;
  auto latest = cache.latest.find(key.clip_id);
  if (latest == cache.latest.end() || latest->second != key) {
    remove_unkept_handout(folder);
    return false;
  }
  // Stored before the sweep, because the list of paths to spare is built from the cache.
  cache.cached[key.clip_id] = CachedRender{key, result.path()};
  sweep_handout_cache(cache.exports_folder, key.clip_id, live_handout_paths(cache, folder));
  return true;
}

// Waits for the key to settle. A key first seen at 0 ms asks for a look at 150 ms; if it changes
// at 100 ms, the wait starts over and ends at 250 ms.
std::optional<platform::Instant> pre_render_step(AppState& app, platform::Instant now) {
  PreRenderState& state = app.handout.pre_render;
  if (take_active(app.take) || !app.selected || *app.selected >= app.library.records.size()) {
    return std::nullopt;
  }
  // The idle tick runs after every burst of events, so this limits the key computation to one per
  // 50 ms.
  if (state.last_check && now - *state.last_check < 50ms) return *state.last_check + 50ms;
  state.last_check = now;
  const Recording& clip = app.library.records[*app.selected];
  if (state.kept_for != clip.id) {
    keep_only_clip(app.handout.cache, clip.id);
    state.kept_for = clip.id;
  }
  const RenderKey key = key_for(app, clip);
  if (state.last_key != key) {
    state.last_key = key;
    state.key_seen_at = now;
    state.done = false;
    return now + 150ms;
  }
  if (state.done) return std::nullopt;
  if (now - state.key_seen_at < 150ms) return state.key_seen_at + 150ms;
  // Set before the cache is asked and kept until the key changes, so a render that fails isn't
  // started again on the next ticks.
  state.done = true;
  if (!cached_render(app.handout.cache, key) && !render_in_flight(app.handout.cache, key)) {
    start_render(app, clip, export_format_from_settings(app.settings));
  }
  return std::nullopt;
}

void forget_deleted_clip_renders(AppState& app, const std::string& clip_id) {
  forget_clip_renders(app.handout.cache, clip_id);
}

}  // namespace zib
