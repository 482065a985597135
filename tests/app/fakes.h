// Fakes of the application's ports and of the window and event-loop layer, so
// that tests drive an `AppState` headless.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/event_loop.h"
#include "state/app_state.h"
#include "state/ports.h"

namespace zib::test {

// A clock that stands still until told, or moves by `step` on every reading.
class FakeClock final : public Clock {
 public:
  // Returns the time before the step is added, so the first reading is never shifted: with a step
  // of 5 ms, two readings give 1000 h and then 1000 h + 5 ms. Reading moves the clock although the
  // method is const, which is why `now_` is mutable.
  platform::Instant now() const override {
    platform::Instant t = now_;
    now_ += step;
    return t;
  }
  double wall_seconds() const override { return wall; }
  // Returns at once: the wait is played by moving the clock, and `slept` keeps the total so that a
  // test can check how long the code meant to wait. `advance` moves the clock without adding to
  // that total.
  void sleep_for(std::chrono::nanoseconds d) override {
    now_ += d;
    slept += d;
  }
  std::chrono::nanoseconds slept{0};
  void advance(std::chrono::nanoseconds d) { now_ += d; }

  std::chrono::nanoseconds step{0};
  // Independent of `now_`: neither `advance` nor `sleep_for` moves it, so a test that needs wall
  // time to pass sets it by hand.
  double wall = 1.7e9;

 private:
  mutable platform::Instant now_ = platform::Instant(std::chrono::hours(1000));
};

// Records what would be started instead of starting it.
class FakeSpawner final : public Spawner {
 public:
  // Names and bodies grow together, so index i in one belongs to index i in the other. The body is
  // kept even when `allow` is false and the caller is told that the start failed. A test runs a
  // body by calling it, on whichever thread it likes.
  bool spawn(std::string name, std::function<void()> body) override {
    names.push_back(std::move(name));
    bodies.push_back(std::move(body));
    return allow;
  }
  std::vector<std::string> names;
  std::vector<std::function<void()>> bodies;
  bool allow = true;
};

class FakeSystem final : public SystemQueries {
 public:
  bool animations_enabled() const override { return animations; }
  bool high_contrast() const override { return contrast; }
  bool animations = true;
  bool contrast = false;
};

class FakeWindow final : public platform::Window {
 public:
  // The size is worked out at the default scale of 1.0, since `scale` can only be set once the
  // window exists. `FakeLoop::create_window` therefore sets both again.
  explicit FakeWindow(platform::WindowId id, platform::WindowAttributes a)
      : attributes(std::move(a)), id_(id) {
    size = {static_cast<int>(attributes.width * scale),
            static_cast<int>(attributes.height * scale)};
    shown = attributes.visible;
  }
  platform::WindowId id() const override { return id_; }
  double scale_factor() const override { return scale; }
  platform::PixelSize inner_size() const override { return size; }
  platform::PixelPoint outer_position() const override { return position; }
  bool visible() const override { return shown; }
  void set_visible(bool v) override { shown = v; }
  // The casts drop the fraction: a width of 100.5 at scale 1.5 is 150.75 and becomes 150 pixels.
  void set_inner_size(double w, double h) override {
    size = {static_cast<int>(w * scale), static_cast<int>(h * scale)};
  }
  void set_outer_position(platform::PixelPoint at) override { position = at; }
  // The border counts on both sides but only once in the height, as the title bar takes the top
  // edge. An inner area of 800 x 600 with a title of 30 and a border of 1 gives a frame of 802 x
  // 631.
  platform::PixelRect outer_frame() const override {
    return {position.x, position.y, size.width + border * 2, size.height + title_px + border};
  }
  std::optional<platform::PixelRect> work_area() const override { return work; }
  void set_resizable(bool r) override { attributes.resizable = r; }
  // The limits are only recorded. `set_inner_size` doesn't clamp to them, so a test sees the size
  // exactly as it was asked for.
  void set_size_limits(double min_w, double min_h, double max_w, double max_h) override {
    attributes.min_width = min_w;
    attributes.min_height = min_h;
    attributes.max_width = max_w;
    attributes.max_height = max_h;
  }
  // Keeps just the newest list; the counter shows whether the same list was sent again.
  void set_native_tooltips(std::vector<platform::Tooltip> t) override {
    tooltips = std::move(t);
    ++tooltip_calls;
  }
  // The desktop's frame around the inner area: a title bar and thin borders.
  int title_px = 0, border = 0;
  std::optional<platform::PixelRect> work;
  std::vector<platform::Tooltip> tooltips;
  int tooltip_calls = 0;
  void set_ime_allowed(bool allowed) override { ime_allowed = allowed; }
  void set_ime_cursor_area(double x, double y, double w, double h) override {
    ime_area = {static_cast<int>(x), static_cast<int>(y), static_cast<int>(w), static_cast<int>(h)};
  }
  bool ime_allowed = false;
  platform::PixelRect ime_area;
  void focus() override { ++focus_requests; }
  void set_cursor(platform::PointerShape shape) override { cursors.push_back(shape); }
  std::vector<platform::PointerShape> cursors;
  void request_redraw() override { ++redraw_requests; }
  // Every call adds its rectangle, so the newest is at the back. The pixel is taken only from a
  // call at the window's origin, so redrawing a part elsewhere leaves `first_pixel` as it was.
  // Null pixels still count as a present.
  void present_at(int x, int y, const std::uint8_t* pixels, int width, int height,
                  std::size_t) override {
    ++presents;
    last_damage.push_back({x, y, width, height});
    if (pixels != nullptr && x == 0 && y == 0)
      first_pixel = {pixels[0], pixels[1], pixels[2], pixels[3]};
  }

  platform::WindowAttributes attributes;
  platform::WindowId id_;
  double scale = 1.0;
  platform::PixelSize size;
  platform::PixelPoint position;
  bool shown = true;
  int focus_requests = 0, redraw_requests = 0, presents = 0;
  std::vector<platform::PixelRect> last_damage;
  std::array<std::uint8_t, 4> first_pixel{};
};

class FakeLoop final : public platform::EventLoop {
 public:
  // The callback captures `this`, so it must not run once this loop is gone, even though the queue
  // is shared with the proxies.
  FakeLoop() : queue_(std::make_shared<platform::EventQueue>([this] { ++wakes; })) {}
  platform::EventProxy proxy() override { return platform::EventProxy(queue_); }
  // Returns at once and handles nothing; tests pop from `queue()` and pass the events on
  // themselves.
  Result<void> run(platform::LoopHandler&) override { return {}; }
  void exit() override { ++exit_requests; }
  Result<std::unique_ptr<platform::Window>> create_window(
      const platform::WindowAttributes& attributes) override {
    // Fails one call and resets itself, so a retry succeeds. The failed call uses up no window id.
    if (fail_next_window) {
      fail_next_window = false;
      return fail(Error::other("no display"));
    }
    auto w = std::make_unique<FakeWindow>(next_id_++, attributes);
    // Replaces the size the constructor took at scale 1.0: a width of 1200 at scale 1.5 becomes
    // 1800 pixels.
    w->scale = scale;
    w->size = {static_cast<int>(attributes.width * scale),
               static_cast<int>(attributes.height * scale)};
    if (attributes.position) w->position = *attributes.position;
    if (!screens.empty()) w->work = screens[0].rect;
    // The caller owns the window. This pointer is for looking at it and dangles once the caller
    // destroys it.
    windows.push_back(w.get());
    return std::unique_ptr<platform::Window>(std::move(w));
  }
  double refresh_rate_hz() override { return 60; }
  double scale_factor() override { return scale; }
  std::vector<platform::Monitor> monitors() override { return screens; }
  // Needs at least one screen: `at` throws on an empty list, whereas `create_window` then leaves
  // the window without a work area.
  std::optional<platform::PixelRect> work_area() override { return screens.at(0).rect; }

  double scale = 1.0;
  std::vector<platform::Monitor> screens{{{0, 0, 1920, 1080}, 1.0}};
  bool fail_next_window = false;

  platform::EventQueue& queue() { return *queue_; }
  int exit_requests = 0;
  int wakes = 0;
  std::vector<FakeWindow*> windows;

 private:
  std::shared_ptr<platform::EventQueue> queue_;
  platform::WindowId next_id_ = 1;
};

// `ports()` shares the fakes rather than copying them, so advancing `clock` after the application
// has been built is seen by it too. `https` and `shell` have to be set before `ports()` is called,
// as the result keeps the pointers of that moment.
struct FakePorts {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<FakeSpawner> spawner = std::make_shared<FakeSpawner>();
  std::shared_ptr<FakeSystem> system = std::make_shared<FakeSystem>();
  std::shared_ptr<platform::HttpsClient> https;  // none: nothing goes over the network
  std::shared_ptr<platform::Shell> shell;        // none: nothing leaves the program
  Ports ports() const {
    Ports p;
    p.clock = clock;
    p.spawner = spawner;
    p.system = system;
    p.https = https;
    p.shell = shell;
    return p;
  }
};

// A window's accessibility bridge that keeps every tree it is handed; it
// listens once `listening` is set, as a real one does once a client asks.
struct FakeA11yAdapter final : platform::A11yAdapter {
  bool listening = false;
  std::vector<platform::A11yTree> updates;
  bool active() const override { return listening; }
  // Records the tree whether or not `listening` is set, so a test can tell if the caller checked
  // `active()` first.
  void update(const platform::A11yTree& tree) override { updates.push_back(tree); }
};

}  // namespace zib::test
