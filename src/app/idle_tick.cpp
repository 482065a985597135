// `idle_tick`: the time-driven work of the application, run each time the loop
// has handled every pending event. Each step that must run again at an instant
// offers it; the loop sleeps until the earliest.
#include <chrono>

#include "analysis/queue.h"
#include "app/app.h"
#include "app/frame_pacing.h"
#include "app/handout.h"
#include "app/imports.h"
#include "app/notices.h"
#include "app/playback.h"
#include "app/record.h"
#include "app/sources.h"
#include "app/tray_icon.h"
#include "app/tray_menu.h"
#include "app/updates.h"
#include "draw/surface_view.h"

namespace zib {

namespace {

using namespace std::chrono_literals;

class Wake {
 public:
  void offer(platform::Instant at) {
    if (!earliest_ || at < *earliest_) earliest_ = at;
  }
  std::optional<platform::Instant> earliest() const { return earliest_; }

 private:
  std::optional<platform::Instant> earliest_;
};

bool animating(const AppState& app, platform::Instant now) {
  if (app.keep_animating || surfaces_animate(app, now)) return true;
  // The recording view moves with the take, and with a take that is starting.
  if (app.record.take || app.record.pending_take) return true;
  if (app.playback.player) return true;  // the playhead moves
  for (const auto& start : app.animation_starts) {
    if (start && now - *start < 800ms) return true;
  }
  return false;
}

void pace_frames_step(AppState& app, platform::Instant now) {
  bool wanted = animating(app, now);
  if (wanted == app.frame_pacing_on) return;
  std::uint64_t generation = ++app.frame_ticks->generation;
  app.frame_ticks->tick_in_flight = false;
  if (wanted) {
    auto source =
        std::shared_ptr<RefreshSource>(timed_refresh_source(app.refresh_hz, app.ports.clock));
    // If no thread can be started, frames simply stay event-driven.
    (void)app.ports.spawner->spawn("", [source, generation, ticks = app.frame_ticks] {
      pace_frames(&post_frame_tick, generation, *source, *ticks);
    });
  }
  app.frame_pacing_on = wanted;
}

// Each batch goes out on a thread of its own with copies of what it sends; its
// result comes back as a task that files it with the batch in flight, and the
// idle turn after that task applies it.
std::optional<platform::Instant> upload_step(AppState& app, platform::Instant now) {
  auto start = [&app](std::uint64_t id, std::string body) {
    std::shared_ptr<platform::HttpsClient> client = app.ports.https;
    if (!client) return false;
    auto reply = std::make_shared<UploadReply>([proxy = app.proxy,
                                                id](std::optional<UploadResult> result) {
      (void)post_app_event(proxy, app_event::Task{[id, result](AppState& a, platform::EventLoop&) {
                             receive_upload_result(a.upload_in_flight, id, result);
                           }});
    });
    return app.ports.spawner->spawn(
        "", [client, endpoint = app.usage_endpoint, body = std::move(body), reply] {
          upload_usage_batch(*client, endpoint, body, std::move(*reply));
        });
  };
  return usage_upload_step(app.usage,
                           UploadSchedule{app.usage_endpoint, app.upload_interval,
                                          app.next_upload_at, app.upload_in_flight},
                           now, start);
}

}  // namespace

std::optional<platform::Instant> idle_tick(AppState& app) {
  platform::Instant now = app.ports.clock->now();
  Wake wake;
  // IME and caret blink come with the text fields.
  // Library save, 0.5 s after the last change.
  if (auto deadline = app.library_save.library_save_deadline) {
    if (now >= *deadline) {
      save_library_now(app);
    } else {
      wake.offer(*deadline);
    }
  }
  if (auto at = upload_step(app, now)) wake.offer(*at);
  hand_over_dropped_files(app);
  // A clip analysed while a take runs leaves the other processors to the take.
  if (app.analysis_queue) app.analysis_queue->set_take_running(take_active(app.take));
  // A take that held the queue has ended, or failed to start: go on with it.
  if (!app.imports.import_queue.empty()) start_next_import(app);
  // Input probe and meters.
  if (auto at = input_probe_step(app, now)) wake.offer(*at);
  // The running take: its first audio noted, a demo-song take's end.
  if (auto at = running_take_step(app, now)) wake.offer(*at);
  if (auto at = playback_idle_step(app, now)) wake.offer(*at);
  if (auto at = expire_toasts(app, now)) wake.offer(*at);
  if (auto at = pre_render_step(app, now)) wake.offer(*at);
  // A take start that never answered.
  if (auto at = stuck_take_step(app, now)) wake.offer(*at);
  // The source picker's lists.
  if (auto at = source_picker_step(app, now)) wake.offer(*at);
  if (auto at = update_step(app, now)) wake.offer(*at);
  pace_frames_step(app, now);
  // Whatever started or ended a take, the tray icon follows before the loop
  // sleeps (nothing is touched while it already shows the state).
  update_tray_icon(app);
  tray_menu_idle_step(app);
  return wake.earliest();
}

}  // namespace zib
