// A real window under Xvfb: presented pixels reach the screen with their
// colours, and resizes and redraw requests come back as events.
#include <gdk/gdk.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "platform/event_loop.h"

namespace zib {
namespace {

using namespace std::chrono_literals;

// The redraw event paints and notes the time; about_to_wait lets 300 ms pass, reads the screen
// back, keeps one pixel from each half and ends the loop.
class Painter final : public platform::LoopHandler {
 public:
  void resumed(platform::EventLoop& loop) override {
    platform::WindowAttributes a;
    a.title = "test";
    a.width = 200;
    a.height = 100;
    // Clear of the program windows other tests open at the top left.
    a.position = platform::PixelPoint{1600, 900};
    auto w = loop.create_window(a);
    ASSERT_TRUE(w);
    window = std::move(*w);
    // Starts the whole chain: until a redraw event sets drawn_at, about_to_wait only polls.
    window->request_redraw();
  }
  void window_event(platform::EventLoop&, const platform::WindowEvent& e) override {
    if (e.kind != platform::WindowEvent::Kind::redraw_requested) return;
    ++redraws;
    platform::PixelSize size = window->inner_size();
    // Red on the left half, blue on the right, as premultiplied RGBA.
    std::vector<std::uint8_t> pixels(std::size_t(size.width) * size.height * 4);
    for (int y = 0; y < size.height; ++y) {
      for (int x = 0; x < size.width; ++x) {
        // Rows lie one after another, four bytes a pixel: at width 200, x = 150, y = 10 starts at
        // byte (10 * 200 + 150) * 4 = 8600. Green is never written and stays at the vector's
        // initial 0.
        std::uint8_t* p = &pixels[(std::size_t(y) * size.width + x) * 4];
        bool left = x < size.width / 2;
        p[0] = left ? 255 : 0;
        p[2] = left ? 0 : 255;
        // At full alpha, premultiplied and plain colour values are the same.
        p[3] = 255;
      }
    }
    window->present_at(0, 0, pixels.data(), size.width, size.height, std::size_t(size.width) * 4);
    // A later redraw moves this on, so the wait starts again from the newest picture.
    drawn_at = std::chrono::steady_clock::now();
  }
  void user_event(platform::EventLoop&, std::unique_ptr<platform::UserEvent>) override {}
  std::optional<platform::Instant> about_to_wait(platform::EventLoop& loop) override {
    auto now = std::chrono::steady_clock::now();
    if (!drawn_at) return now + 20ms;
    if (now - *drawn_at < 300ms) return *drawn_at + 300ms;
    platform::PixelPoint at = window->outer_position();
    platform::PixelSize size = window->inner_size();
    // Reads the root window, not our own, so the test sees what is on the screen at the window's
    // place.
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), at.x, at.y,
                                                 size.width, size.height);
    // Without a picture, left and right stay empty and the colour checks fail.
    if (shot != nullptr) {
      const guchar* px = gdk_pixbuf_get_pixels(shot);
      // Rows may be padded and pixels may have three or four channels, so both steps come from the
      // pixbuf instead of the width.
      int stride = gdk_pixbuf_get_rowstride(shot), n = gdk_pixbuf_get_n_channels(shot);
      auto pick = [&](int x, int y) {
        const guchar* p = px + y * stride + x * n;
        return std::vector<int>{p[0], p[1], p[2]};
      };
      // The middle of each half, far from the colour edge: at 200 by 100, x = 50 and x = 150 with
      // y = 50, the edge being at x = 100.
      left = pick(size.width / 4, size.height / 2);
      right = pick(3 * size.width / 4, size.height / 2);
      // px points into the pixbuf, so pick must not be called after this; the picked colours are
      // copies.
      g_object_unref(shot);
    }
    loop.exit();
    return std::nullopt;
  }
  void session_ending(platform::EventLoop& loop) override { loop.exit(); }

  std::unique_ptr<platform::Window> window;
  int redraws = 0;
  std::optional<platform::Instant> drawn_at;
  std::vector<int> left, right;
};

TEST(Window, PresentedPixelsReachTheScreen) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (Xvfb)";
  auto loop = platform::create_event_loop();
  ASSERT_TRUE(loop) << loop.error().text;
  // Declared after the loop, so the window it owns is destroyed before the loop is, yet can still
  // be asked for its size after run returns.
  Painter painter;
  ASSERT_TRUE((*loop)->run(painter));
  EXPECT_GE(painter.redraws, 1);
  EXPECT_EQ(painter.window->inner_size().width, 200);
  EXPECT_EQ(painter.window->inner_size().height, 100);
  EXPECT_EQ(painter.left, (std::vector<int>{255, 0, 0}));
  EXPECT_EQ(painter.right, (std::vector<int>{0, 0, 255}));
}

}  // namespace
}  // namespace zib
