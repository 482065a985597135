// The real GTK event loop under a display: posted events from several threads
// arrive in each poster's order and wake the loop, a deadline from the pre-wait
// hook wakes it on time, and posting after the loop ended hands the event back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/event_loop.h"

namespace zib {
namespace {

using namespace std::chrono_literals;

struct Numbered final : platform::UserEvent {
  Numbered(int t, int n) : thread(t), number(n) {}
  int thread, number;
};

class Recorder final : public platform::LoopHandler {
 public:
  void resumed(platform::EventLoop& loop) override {
    platform::EventProxy proxy = loop.proxy();
    for (int t = 0; t < 4; ++t) {
      std::thread([proxy, t] {
        for (int n = 0; n < 1000; ++n) proxy.post(std::make_unique<Numbered>(t, n));
      }).detach();
    }
  }
  void window_event(platform::EventLoop&, const platform::WindowEvent&) override {}
  void user_event(platform::EventLoop&, std::unique_ptr<platform::UserEvent> e) override {
    auto* n = static_cast<Numbered*>(e.get());
    if (n->number != next[n->thread]) in_order = false;
    next[n->thread] = n->number + 1;
    ++received;
  }
  std::optional<platform::Instant> about_to_wait(platform::EventLoop& loop) override {
    auto now = std::chrono::steady_clock::now();
    if (deadline && now >= *deadline) {
      lateness = now - *deadline;
      loop.exit();
      return std::nullopt;
    }
    if (received == 4000 && !deadline) deadline = now + 50ms;
    return deadline;
  }
  void session_ending(platform::EventLoop& loop) override { loop.exit(); }

  int next[4] = {0, 0, 0, 0};
  int received = 0;
  bool in_order = true;
  std::optional<platform::Instant> deadline;
  std::chrono::nanoseconds lateness{-1};
};

TEST(EventLoop, PostsArriveInOrderAndADeadlineWakesTheLoopOnTime) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (Xvfb)";
  auto loop = platform::create_event_loop();
  ASSERT_TRUE(loop) << loop.error().text;
  Recorder recorder;
  platform::EventProxy proxy = (*loop)->proxy();
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE((*loop)->run(recorder));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(recorder.received, 4000);
  EXPECT_TRUE(recorder.in_order);
  EXPECT_GE(recorder.lateness, 0ns);
  // Woken by the deadline itself, not by some later event: a loaded machine may
  // add scheduling delay, so the bound is generous.
  EXPECT_LT(recorder.lateness, 500ms);
  EXPECT_NE(proxy.post(std::make_unique<Numbered>(0, 0)), nullptr);
}

}  // namespace
}  // namespace zib
