/*
 * Runs update checks and installs on spawned threads and shows their progress in a small window on
 * the UI thread. Workers touch no app state directly: their statuses travel through a sink as
 * events and reach on_update_status, which creates the view and window when needed and repaints.
 * Clicks and keys enter through route_update_window_event, become a numbered choice and end in
 * on_update_button, which starts an install or cancels and closes. The view, the window, the found
 * item and the cancel flag live in app.updates, and a missing view means the window counts as
 * closed.
 */
#include "app/updates.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "app/accessibility.h"
#include "app/icon.h"
#include "app/window_presenter.h"
#include "draw/update_card.h"
#include "log/log.h"
#include "platform/folders.h"
#include "platform/png_decode.h"
#include "render/frame_renderer.h"
#include "update/check.h"
#include "update/installer.h"

namespace zib {

namespace {

using namespace std::chrono_literals;

constexpr auto first_check_delay = 10s;
constexpr auto check_interval = 24h;
constexpr auto pulse_frame = 50ms;

// The logical keys (X keysyms) the window answers.
constexpr std::uint32_t key_escape = 0xff1b, key_return = 0xff0d, key_keypad_enter = 0xff8d,
                        key_space = 0x20;

// Workers call send from their own threads; the lock keeps sends on one sink from overlapping. The
// result of the post is ignored, so a status that cannot be posted is dropped.
class ProxySink final : public UpdateStatusSink {
 public:
  explicit ProxySink(platform::EventProxy proxy) : proxy_(std::move(proxy)) {}
  void send(UpdateStatus status) override {
    std::lock_guard lock(mutex_);
    (void)post_app_event(proxy_, app_event::UpdateStatus{static_cast<std::uint32_t>(status.code),
                                                         status.number, std::move(status.text1),
                                                         std::move(status.text2), std::nullopt});
  }

 private:
  std::mutex mutex_;
  platform::EventProxy proxy_;
};

// The built-in icon as the card draws it (premultiplied), decoded once.
SharedPixmap update_icon() {
  static const SharedPixmap icon = []() -> SharedPixmap {
    auto decoded = platform::decode_png(app_icon_png());
    // The sizes are narrowed to 16 bits below, so larger images are refused. A failure is
    // remembered too: the static then holds null and decoding is not tried again.
    if (!decoded || decoded->width > 0xffff || decoded->height > 0xffff) return nullptr;
    std::vector<std::uint8_t> rgba = std::move(decoded->rgba);
    // Multiplies each colour by its alpha, with 127 added for rounding: 200 at alpha 128 gives
    // (25600 + 127) / 255 = 100. Alpha itself stays as it is.
    for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
      for (int c = 0; c < 3; ++c)
        rgba[i + c] = static_cast<std::uint8_t>((rgba[i + c] * rgba[i + 3] + 127) / 255);
    }
    return std::make_shared<const Pixmap>(static_cast<std::uint16_t>(decoded->width),
                                          static_cast<std::uint16_t>(decoded->height),
                                          std::move(rgba));
  }();
  return icon;
}

void spawn_check(AppState& app, bool interactive) {
  if (!app.ports.https || app.updates.feed_url.empty()) return;
  auto client = app.ports.https;
  // The thread gets its own copies and shared handles, so it does not read `app`. `found` is
  // shared on purpose: spawn_installer_thread takes the item from it later.
  auto sink = make_update_sink(app.proxy);
  bool started = app.ports.spawner->spawn(
      "", [client, sink, found = app.updates.found, url = app.updates.feed_url, interactive] {
        check_for_update(*client, url, *sink, interactive, *found);
      });
  if (!started) log_line("[update] the check could not start a thread");
}

// The installer of the found item (choice 1), or the item discarded.
void spawn_installer_thread(AppState& app, int choice) {
  // The item is taken before the choice is tested, which is how closing the window discards it.
  std::optional<AppcastItem> item = app.updates.found->take();
  if (!item || choice != 1 || !app.ports.https) return;
  // Each install gets a new flag, shared with its thread. The flag of an earlier install is left
  // as it was, so cancelling one does not touch another.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  app.updates.install_cancel = cancel;
  auto sink = make_update_sink(app.proxy);
  bool started = app.ports.spawner->spawn(
      "", [client = app.ports.https, sink, cancel, job = installer_job(*item),
           folder = app.updates.installer_folder, key = app.updates.installer_key] {
        InstallerPlace place;
        place.folder = folder;
        place.public_key_base64 = key;
        download_and_run_installer(*client, job, place, *sink, *cancel);
      });
  if (!started) {
    log_line("[update] the installer could not start a thread");
    // Posts the failure as an event, as a worker would, so the window shows it through
    // on_update_status like any other status.
    app_event::UpdateStatus failed;
    failed.code = static_cast<std::uint32_t>(UpdateCode::install_failed);
    post_app_event(app.proxy, std::move(failed));
  }
}

void close_update_window(AppState& app) {
  // Without a view, painting and pulsing stop, and late download progress from a worker is ignored
  // by on_update_status.
  app.updates.view.reset();
  if (app.updates.window) {
    app.updates.window->set_visible(false);
    // The bridge goes before the window it is attached to.
    app.a11y.update_adapter.reset();
    app.a11y.update_sent.reset();
    app.updates.window.reset();
    forget_window(app.updates.render_id);
  }
}

// A decorated, fixed-size window of our own drawing, hidden until its first
// frame. (The popup kind of the alert card would do as well once it exists;
// only these attributes would change.)
platform::WindowAttributes update_window_attributes() {
  platform::WindowAttributes attributes;
  attributes.title = "Software Update";
  attributes.width = update_card_width_px;
  // Must match the starting card_height_px in on_update_status, which paint_update_window compares
  // with the drawn height to decide on a resize.
  attributes.height = 400;
  attributes.resizable = false;
  attributes.visible = false;
  attributes.icon_png = app_icon_png();
  return attributes;
}

bool pulsing(const AppState& app) {
  if (!app.updates.view || !app.updates.window || !app.updates.window->visible()) return false;
  auto phase = app.updates.view->phase;
  // A view with no phase yet pulses as well.
  return !phase || phase == UpdatePhase::checking || phase == UpdatePhase::installer_started;
}

}  // namespace

std::shared_ptr<UpdateStatusSink> make_update_sink(platform::EventProxy proxy) {
  return std::make_shared<ProxySink>(std::move(proxy));
}

std::string update_feed_from_environment() {
  const char* given = std::getenv("ZIB_UPDATE_FEED");
  if (given == nullptr || *given == '\0') return std::string(update_feed_address);
  if (!std::string_view(given).starts_with("https://")) {
    log_line(fmt::format("[update] ZIB_UPDATE_FEED is not an https address; using {}",
                         update_feed_address));
    return std::string(update_feed_address);
  }
  return given;
}

void start_update_scheduler(AppState& app) {
  // Values already set are kept; only empty ones are filled in.
  if (app.updates.feed_url.empty()) app.updates.feed_url = update_feed_from_environment();
  if (app.updates.installer_folder.empty()) app.updates.installer_folder = update_download_dir();
  app.updates.next_check_at = app.ports.clock->now() + first_check_delay;
}

std::optional<platform::Instant> update_step(AppState& app, platform::Instant now) {
  std::optional<platform::Instant> wake;
  if (auto& due = app.updates.next_check_at) {
    if (now >= *due) {
      spawn_check(app, false);
      // Counts from now, not from the missed time, so a long sleep leads to one check instead of a
      // burst. A check due at 10 s but run at 12 s is followed by one 24 hours after the 12 s
      // mark.
      due = now + check_interval;
    }
    wake = *due;
  }
  if (pulsing(app)) {
    paint_update_window(app);
    platform::Instant next = now + pulse_frame;
    // The earlier of the two times wins, so a pulsing window asks for a wake in 50 ms even when
    // the next check is hours away.
    if (!wake || next < *wake) wake = next;
  }
  return wake;
}

void check_for_updates_now(AppState& app) {
  if (app.updates.check_pending) return;
  app.updates.check_pending = true;
  spawn_check(app, true);
}

void on_update_status(AppState& app, platform::EventLoop& loop, const UpdateStatus& status) {
  UpdateState& u = app.updates;
  bool existed = u.view.has_value();
  if (!existed) {
    // A download's progress never brings a closed window back.
    if (status.code == UpdateCode::downloading || status.code == UpdateCode::installing) return;
    u.view.emplace();
    u.view->icon = update_icon();
  }
  UpdateStatusEffect effect = apply_update_status(*u.view, existed, status);
  // Done before the window is created, so a failure there does not leave the check pending. The
  // view stays in that case, and the next status tries to create the window again.
  if (effect.clears_pending) u.check_pending = false;
  if (!u.window) {
    auto window = loop.create_window(update_window_attributes());
    if (!window) {
      log_line(fmt::format("[update] window: {}", window.error().text));
      return;
    }
    // The bridge must exist before the window is first shown.
    app.a11y.update_adapter = attach_window_accessibility(app, **window);
    app.a11y.update_sent.reset();
    u.window = std::move(*window);
    u.render_id = new_window_id();
    u.card_height_px = 400;
  }
  paint_update_window(app);
  // The paint above ran while the window was hidden, which lets the height be fitted before it
  // appears; the frame is then drawn again once it is shown.
  if (!u.window->visible()) {
    bump_repaint_epoch();
    u.window->set_visible(true);
    paint_update_window(app);
  }
  if (effect.focus) u.window->focus();
}

void on_update_button(AppState& app, int choice) {
  if (choice == 1) {
    // The window stays open here, since the statuses of the install are shown in it.
    spawn_installer_thread(app, 1);
    return;
  }
  spawn_installer_thread(app, choice);
  if (app.updates.install_cancel) app.updates.install_cancel->store(true);
  close_update_window(app);
}

int update_choice_for(const AppState& app, const UiElement& element) {
  if (element.kind == UiKind::UpdateClose) return 2;
  const auto& view = app.updates.view;
  return view && view->phase == UpdatePhase::available ? 1 : 3;
}

void paint_update_window(AppState& app) {
  UpdateState& u = app.updates;
  if (!u.window || !u.view) return;
  double elapsed_s = std::chrono::duration<double>(app.ports.clock->now() - app.started_at).count();
  UpdateCard card = update_card_text(*u.view, elapsed_s);
  if (!app.text) return;
  FrameOutput frame;
  double height =
      draw_update_window(frame.display, *app.text, card, app.high_contrast_on, frame.regions);
  // The new height is stored before the resize is asked for, so the paint that a resize event
  // brings finds no difference and does not resize again. A card of 400.3 against 400 is left
  // alone; one of 412 is fitted.
  if (std::abs(height - u.card_height_px) > 0.5) {
    u.card_height_px = height;
    u.window->set_inner_size(update_card_width_px, height);
  }
  WindowPresenter presenter(*u.window);
  render_window(render_target(*u.window, u.render_id, presenter), frame.display);
  // These regions are what the pointer is tested against, so they are replaced with each frame
  // drawn, before the accessibility update.
  u.view->regions = std::move(frame.regions);
  update_popup_accessibility(app);
}

bool route_update_window_event(AppState& app, const platform::WindowEvent& e) {
  UpdateState& u = app.updates;
  if (!u.window || e.window != u.window->id()) return false;
  using Kind = platform::WindowEvent::Kind;
  auto element_at = [&](double x, double y) -> std::optional<UiElement> {
    if (!u.view) return std::nullopt;
    // Events come in device pixels and regions are logical: 300 at scale 1.5 is tested as 200. The
    // search runs backwards so that the region added last wins where two overlap.
    double s = u.window->scale_factor();
    for (auto it = u.view->regions.rbegin(); it != u.view->regions.rend(); ++it) {
      if (x / s >= it->x0 && x / s < it->x1 && y / s >= it->y0 && y / s < it->y1)
        return it->element;
    }
    return std::nullopt;
  };
  switch (e.kind) {
    case Kind::pointer_moved:
    case Kind::pointer_left: {
      if (!u.view) break;
      std::optional<UiElement> now;
      if (e.kind == Kind::pointer_moved) now = element_at(e.x, e.y);
      if (!element_eq(now, u.view->hovered)) {
        u.view->hovered = now;
        paint_update_window(app);
      }
      break;
    }
    case Kind::button_pressed:
      if (e.button == 1) u.pressed = element_at(e.x, e.y);
      break;
    case Kind::button_released:
      if (e.button == 1) {
        auto released = element_at(e.x, e.y);
        // A click counts when press and release hit the same element; dragging off a button before
        // letting go does nothing.
        bool same = released && u.pressed && element_eq(*released, *u.pressed);
        u.pressed.reset();
        if (same) on_update_button(app, update_choice_for(app, *released));
      }
      break;
    case Kind::key_pressed:
      if (e.keysym == key_escape) {
        on_update_button(app, 2);
      } else if ((e.keysym == key_return || e.keysym == key_keypad_enter ||
                  e.keysym == key_space) &&
                 u.view && u.view->phase && *u.view->phase != UpdatePhase::downloading &&
                 *u.view->phase != UpdatePhase::installing &&
                 *u.view->phase != UpdatePhase::checking &&
                 *u.view->phase != UpdatePhase::installer_started) {
        on_update_button(app, update_choice_for(app, UiElement::of(UiKind::UpdateButton)));
      }
      break;
    case Kind::close_requested:
      on_update_button(app, 2);
      break;
    case Kind::redraw_requested:
    case Kind::resized:
    case Kind::scale_changed:
      paint_update_window(app);
      break;
    default:
      break;
  }
  // A button may have destroyed the window by now, so nothing after the switch may use it.
  return true;
}

}  // namespace zib
