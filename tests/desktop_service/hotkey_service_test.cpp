// The record shortcut's key grab on a real X server (Xvfb), pressed with
// xdotool as a user would while another window has the focus, and refused
// when another X client holds the combination first.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/hotkey.h"
#include "platform/window.h"
#include "support/run_tool.h"

namespace zib {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kCtrlAlt = platform::kModCtrl | platform::kModAlt;

std::string output_of(const std::string& command) {
  return test::shell_output(command + " 2>/dev/null");
}

// Waits until the count reaches `n` (or a second passes), then a little more
// for presses that should not come.
int settle(const std::atomic<int>& count, int n) {
  for (int i = 0; i < 100 && count.load() < n; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(150ms);
  return count.load();
}

// Another program: its own X connection grabbing a key on the root window.
class OtherClient {
 public:
  OtherClient() {
    int screen = 0;
    c_ = xcb_connect(nullptr, &screen);
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
  }
  ~OtherClient() { xcb_disconnect(c_); }
  // The first key that types the keysym.
  xcb_keycode_t keycode_of(xcb_keysym_t keysym) {
    const xcb_setup_t* setup = xcb_get_setup(c_);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    auto* map = xcb_get_keyboard_mapping_reply(
        c_, xcb_get_keyboard_mapping(c_, setup->min_keycode, count), nullptr);
    xcb_keycode_t found = 0;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
    for (int k = 0; k < count && found == 0; ++k)
      if (syms[k * map->keysyms_per_keycode] == keysym)
        found = xcb_keycode_t(setup->min_keycode + k);
    std::free(map);
    return found;
  }
  bool grab(xcb_keycode_t key, std::uint16_t mods) {
    auto cookie =
        xcb_grab_key_checked(c_, 0, root_, mods, key, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    xcb_generic_error_t* e = xcb_request_check(c_, cookie);
    std::free(e);
    return e == nullptr;
  }

 private:
  xcb_connection_t* c_;
  xcb_window_t root_;
};

struct HotKey : ::testing::Test {
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (Xvfb)";
    if (output_of("command -v xdotool").empty()) GTEST_SKIP() << "needs xdotool";
  }
  static std::atomic<int>& presses() {
    static std::atomic<int> n{0};
    return n;
  }
  std::shared_ptr<platform::GlobalHotKey> hot_key =
      platform::x11_global_hot_key([] { ++presses(); });
  void TearDown() override {
    if (hot_key) hot_key->replace(std::nullopt, 2s);
  }
};

TEST_F(HotKey, APressInAnotherWindowArrivesOnceWhateverTheLockKeys) {
  ASSERT_EQ(hot_key->replace(platform::KeyCombo{'r', kCtrlAlt}, 2s), platform::GrabAnswer::grabbed);
  const int before = presses().load();
  output_of("xdotool key ctrl+alt+r");
  EXPECT_EQ(settle(presses(), before + 1), before + 1);
  // NumLock and CapsLock lit: still the shortcut.
  output_of("xdotool key Num_Lock key Caps_Lock key ctrl+alt+r key Num_Lock key Caps_Lock");
  EXPECT_EQ(settle(presses(), before + 2), before + 2);
  // Held down with the server repeating it: one press.
  output_of("xdotool keydown ctrl+alt+r sleep 0.8 keyup ctrl+alt+r");
  EXPECT_EQ(settle(presses(), before + 3), before + 3);
  // Other combinations and plain R pass by.
  output_of("xdotool key ctrl+r key r key ctrl+alt+t");
  EXPECT_EQ(settle(presses(), before + 4), before + 3);
}

TEST_F(HotKey, RegisteringAgainSucceedsAndUnregisteringStopsThePresses) {
  ASSERT_EQ(hot_key->replace(platform::KeyCombo{'r', kCtrlAlt}, 2s), platform::GrabAnswer::grabbed);
  EXPECT_EQ(hot_key->replace(platform::KeyCombo{'r', kCtrlAlt}, 2s), platform::GrabAnswer::grabbed);
  EXPECT_EQ(hot_key->replace(std::nullopt, 2s), platform::GrabAnswer::grabbed);
  const int before = presses().load();
  output_of("xdotool key ctrl+alt+r");
  EXPECT_EQ(settle(presses(), before + 1), before);
}

TEST_F(HotKey, ACombinationAnotherClientHoldsIsRefusedInTime) {
  OtherClient other;
  const xcb_keycode_t key = other.keycode_of('r');
  ASSERT_NE(key, 0);
  ASSERT_TRUE(other.grab(key, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(hot_key->replace(platform::KeyCombo{'r', kCtrlAlt}, 2s), platform::GrabAnswer::in_use);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // The failed change leaves no part of the shortcut behind, and the thread
  // still serves the next request.
  EXPECT_EQ(hot_key->replace(platform::KeyCombo{'t', kCtrlAlt}, 2s), platform::GrabAnswer::grabbed);
}

}  // namespace
}  // namespace zib
