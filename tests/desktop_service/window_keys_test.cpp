// Key presses of a real GTK window on Xvfb, typed with xdotool: the keysym as
// pressed, the key's place (the X keycode is the evdev code plus 8) and what
// it types with no modifier held.
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/event_loop.h"
#include "platform/window.h"
#include "support/run_tool.h"

namespace zib {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTitle = "zib-window-keys-test";

// Opens a window, has xdotool type into it, and keeps every key press.
class TypingLoop final : public platform::LoopHandler {
 public:
  explicit TypingLoop(std::string keys) : keys_(std::move(keys)) {}
  void resumed(platform::EventLoop& loop) override {
    deadline_ = std::chrono::steady_clock::now() + 20s;
    platform::WindowAttributes a;
    a.title = kTitle;
    a.width = 300;
    a.height = 200;
    auto made = loop.create_window(a);
    if (!made) {
      loop.exit();
      return;
    }
    window_ = std::move(*made);
    window_->focus();
    typist_ = std::thread([keys = keys_] {
      (void)test::run_tool({"xdotool", "search", "--sync", "--name", kTitle, "windowfocus",
                            "--sync", "key", "--delay", "50", keys});
    });
  }
  void window_event(platform::EventLoop& loop, const platform::WindowEvent& e) override {
    if (e.kind != platform::WindowEvent::Kind::key_pressed || e.keysym == 0xffe1 ||
        e.keysym == 0xffe3)  // Shift_L, Control_L
      return;
    presses.push_back(e);
    loop.exit();
  }
  void user_event(platform::EventLoop&, std::unique_ptr<platform::UserEvent>) override {}
  std::optional<platform::Instant> about_to_wait(platform::EventLoop& loop) override {
    if (std::chrono::steady_clock::now() >= deadline_) loop.exit();
    return deadline_;
  }
  void session_ending(platform::EventLoop& loop) override { loop.exit(); }

  // The loop ends at the press; xdotool still has the keys to release, and a
  // modifier left down on the shared display would hold for the tests after.
  void wait_for_the_typist() {
    if (typist_.joinable()) typist_.join();
  }

  std::vector<platform::WindowEvent> presses;

 private:
  std::thread typist_;
  std::string keys_;
  std::unique_ptr<platform::Window> window_;
  platform::Instant deadline_;
};

TEST(WindowKeys, APressCarriesItsPlaceAndWhatTheKeyTypesAlone) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (Xvfb)";
  if (!test::tool_exists("xdotool")) GTEST_SKIP() << "needs xdotool";
  auto loop = platform::create_event_loop();
  ASSERT_TRUE(loop);
  TypingLoop typing("ctrl+shift+1");
  const bool ran = (*loop)->run(typing).has_value();
  typing.wait_for_the_typist();
  ASSERT_TRUE(ran);
  ASSERT_EQ(typing.presses.size(), 1u);
  const platform::WindowEvent& e = typing.presses[0];
  EXPECT_EQ(e.keysym, std::uint32_t('!'));  // as pressed, Shift applied
  EXPECT_EQ(e.scancode, std::uint32_t(KEY_1 + 8));
  EXPECT_EQ(e.base_text, "1");
  EXPECT_EQ(e.text, "");  // Ctrl types nothing
  EXPECT_EQ(e.modifiers, platform::kModCtrl | platform::kModShift);
}

}  // namespace
}  // namespace zib
