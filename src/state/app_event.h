// `AppEvent`: what every thread other than the UI thread posts to the event
// loop, and `AppTask`, a one-shot closure run on the UI thread. Kinds whose
// payloads belong to subsystems not built yet get their alternatives when those
// subsystems arrive.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "analysis/records.h"
#include "platform/event_loop.h"
#include "platform/window.h"
#include "player/player.h"
#include "state/capture_port.h"

namespace zib {

struct AppState;

// A boxed one-shot closure that captures what it needs (moved, never borrowed
// from the `AppState`), called once on the UI thread.
class AppTask {
 public:
  AppTask() = default;
  template <class F>
  requires(!std::is_same_v<std::decay_t<F>, AppTask>) AppTask(F f)
      : impl_(std::make_unique<Impl<F>>(std::move(f))) {}
  void operator()(AppState& app, platform::EventLoop& loop) {
    if (impl_) impl_->call(app, loop);
  }
  explicit operator bool() const { return impl_ != nullptr; }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void call(AppState& app, platform::EventLoop& loop) = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F g) : f(std::move(g)) {}
    void call(AppState& app, platform::EventLoop& loop) override { f(app, loop); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

namespace app_event {
struct Task {
  AppTask run;
};
struct RecordShortcut {
  std::uint32_t hotkey_id = 0;
};
struct CaptureStopped {
  std::string reason;
};
struct FrameTick {
  platform::Instant at;  // the expected time of the coming display refresh
};
struct TrayClicked {
  double x = 0, y = 0, width = 0, height = 0;  // physical pixels
};
struct InstanceMessage {
  std::string text;  // trimmed, never empty
};
struct AnalysisDone {
  std::shared_ptr<Analysis> analysis;  // never null
  std::string clip_id;
  std::string master_file;  // the master the analysis was made from
};
// The capture thread's outcome for the take of `clip_id`.
struct TakeStarted {
  std::string clip_id;
  Result<std::unique_ptr<TakeHandle>> take;
};
// The player loader's one result: a started player or why it could not start.
struct PlayerLoaded {
  zib::PlayerLoaded loaded;
};
struct UpdateStatus {
  std::uint32_t code = 0;
  double number = 0;
  std::optional<std::string> text1, text2, text3;
};
// A request of a window's accessibility bridge: send a tree, or act on a node.
struct Accessibility {
  platform::WindowId window = 0;
  platform::A11yRequest request;
};
}  // namespace app_event

struct AppEvent final : platform::UserEvent {
  using Payload =
      std::variant<app_event::Task, app_event::RecordShortcut, app_event::CaptureStopped,
                   app_event::FrameTick, app_event::TrayClicked, app_event::InstanceMessage,
                   app_event::UpdateStatus, app_event::AnalysisDone, app_event::TakeStarted,
                   app_event::PlayerLoaded, app_event::Accessibility>;
  explicit AppEvent(Payload p) : payload(std::move(p)) {}
  Payload payload;
};

// Posts through a proxy; false (the event dropped) when the loop is gone.
inline bool post_app_event(const platform::EventProxy& proxy, AppEvent::Payload payload) {
  return proxy.post(std::make_unique<AppEvent>(std::move(payload))) == nullptr;
}

// The process-wide proxy slot, set once by `main` right after the loop exists,
// for code that has no proxy of its own. A second set is ignored.
void set_shared_event_proxy(platform::EventProxy proxy);
// Posts through the shared proxy; false when it is unset or the loop is gone.
bool post_shared(AppEvent::Payload payload);

// The process-wide capture-stopped callback the take writer calls (it posts
// CaptureStopped); unset until `main` installs it.
void install_capture_stopped_hook(platform::EventProxy proxy);
void post_capture_stopped(std::string reason);

}  // namespace zib
