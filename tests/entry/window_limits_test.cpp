// Size limits set on a real window after it was created (the first-run screen
// becoming the main view): asked-for sizes outside them are held inside.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "platform/event_loop.h"

namespace zib {
namespace {

using namespace std::chrono_literals;

// Each step first records the size the previous step led to, then asks for the next, so sizes[i]
// is the result of step i - 1 and sizes[0] is the size at creation.
class Resizer final : public platform::LoopHandler {
 public:
  void resumed(platform::EventLoop& loop) override {
    platform::WindowAttributes a;
    a.title = "limits test";
    a.width = 496;
    a.height = 644;
    a.min_width = a.max_width = 496;
    a.min_height = a.max_height = 644;
    a.resizable = false;
    a.position = platform::PixelPoint{100, 100};
    auto w = loop.create_window(a);
    ASSERT_TRUE(w);
    window = std::move(*w);
    next_step_at = std::chrono::steady_clock::now() + 300ms;
  }
  void window_event(platform::EventLoop&, const platform::WindowEvent&) override {}
  void user_event(platform::EventLoop&, std::unique_ptr<platform::UserEvent>) override {}
  std::optional<platform::Instant> about_to_wait(platform::EventLoop& loop) override {
    auto now = std::chrono::steady_clock::now();
    // Other events can wake the loop early. Returning the same deadline keeps them from advancing
    // a step before the window has had its 300 ms to settle.
    if (now < next_step_at) return next_step_at;
    sizes.push_back(window->inner_size());
    switch (step++) {
      case 0:
        window->set_resizable(true);
        // The new limits go in before the new size is asked for, as 1200 by 760 lies outside the
        // old fixed 496 by 644.
        window->set_size_limits(720, 640, 1200, 760);
        window->set_inner_size(1200, 760);
        break;
      case 1:
        // Below both minimums, so the next recorded size should be 720 by 640.
        window->set_inner_size(500, 500);
        break;
      case 2:
        // Above both maximums, so it should be held at 1200 by 760.
        window->set_inner_size(1600, 900);
        break;
      // The fourth visit only records the result of the third request, which makes four sizes in
      // all.
      default:
        loop.exit();
        return std::nullopt;
    }
    next_step_at = now + 300ms;
    return next_step_at;
  }
  void session_ending(platform::EventLoop& loop) override { loop.exit(); }

  std::unique_ptr<platform::Window> window;
  platform::Instant next_step_at;
  int step = 0;
  std::vector<platform::PixelSize> sizes;
};

TEST(WindowLimits, AFixedWindowBecomesResizableWithinItsNewLimits) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (Xvfb)";
  auto loop = platform::create_event_loop();
  ASSERT_TRUE(loop) << loop.error().text;
  Resizer resizer;
  ASSERT_TRUE((*loop)->run(resizer));
  ASSERT_EQ(resizer.sizes.size(), 4u);
  auto wh = [&](int i) { return std::pair(resizer.sizes[i].width, resizer.sizes[i].height); };
  EXPECT_EQ(wh(0), std::pair(496, 644));
  EXPECT_EQ(wh(1), std::pair(1200, 760));
  EXPECT_EQ(wh(2), std::pair(720, 640));
  EXPECT_EQ(wh(3), std::pair(1200, 760));
}

}  // namespace
}  // namespace zib
