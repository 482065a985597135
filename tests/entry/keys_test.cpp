// Key events of a real window under Xvfb, from keys sent by the X server: the
// logical key, its text, auto-repeat, modifiers, and keys that still arrive as
// keys while an input method is allowed.
#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/event_loop.h"

namespace zib {
namespace {

using namespace std::chrono_literals;
using Kind = platform::WindowEvent::Kind;

// Keys sent by another client are core X events; without the XTest extension
// they only reach GDK through its core device handling, which must be chosen
// before GTK starts (by any test of this program).
const bool core_device_events = ::setenv("GDK_CORE_DEVICE_EVENTS", "1", 1) == 0;

GdkWindow* toplevel_titled(const char* title) {
  GdkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next) {
    const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
    if (t != nullptr && std::strcmp(t, title) == 0)
      found = gtk_widget_get_window(GTK_WIDGET(l->data));
  }
  g_list_free(all);
  return found;
}

class Typist final : public platform::LoopHandler {
 public:
  void resumed(platform::EventLoop& loop) override {
    platform::WindowAttributes a;
    a.title = "keys";
    a.width = 120;
    a.height = 80;
    a.position = platform::PixelPoint{1700, 700};
    auto w = loop.create_window(a);
    ASSERT_TRUE(w);
    window = std::move(*w);
  }
  void window_event(platform::EventLoop&, const platform::WindowEvent& e) override {
    if (e.kind == Kind::key_pressed || e.kind == Kind::key_released || e.kind == Kind::ime_commit ||
        e.kind == Kind::modifiers_changed) {
      events.push_back(e);
    }
  }
  void user_event(platform::EventLoop&, std::unique_ptr<platform::UserEvent>) override {}
  std::optional<platform::Instant> about_to_wait(platform::EventLoop& loop) override {
    auto now = std::chrono::steady_clock::now();
    if (!started) started = now;
    if (step == 0 && now - *started > 300ms) {
      GdkWindow* w = toplevel_titled("keys");
      if (w == nullptr) {
        ADD_FAILURE() << "no window";
        loop.exit();
        return std::nullopt;
      }
      auto key = [&](guint keyval, GdkModifierType mods, GdkEventType type) {
        if (!gdk_test_simulate_key(w, 10, 10, keyval, mods, type)) ADD_FAILURE() << "not sent";
      };
      key(GDK_KEY_a, GdkModifierType(0), GDK_KEY_PRESS);
      key(GDK_KEY_a, GdkModifierType(0), GDK_KEY_PRESS);  // held: the server repeats it
      key(GDK_KEY_a, GdkModifierType(0), GDK_KEY_RELEASE);
      key(GDK_KEY_q, GDK_CONTROL_MASK, GDK_KEY_PRESS);
      key(GDK_KEY_q, GDK_CONTROL_MASK, GDK_KEY_RELEASE);
      window->set_ime_allowed(true);
      key(GDK_KEY_b, GdkModifierType(0), GDK_KEY_PRESS);
      key(GDK_KEY_b, GdkModifierType(0), GDK_KEY_RELEASE);
      step = 1;
      return now + 300ms;
    }
    if (step == 1 && now - *started > 600ms) {
      loop.exit();
      return std::nullopt;
    }
    return now + 20ms;
  }
  void session_ending(platform::EventLoop& loop) override { loop.exit(); }

  std::unique_ptr<platform::Window> window;
  std::optional<platform::Instant> started;
  int step = 0;
  std::vector<platform::WindowEvent> events;
};

TEST(Keys, KeysArriveAsPlatformNeutralEvents) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (Xvfb)";
  ASSERT_TRUE(core_device_events);
  auto loop = platform::create_event_loop();
  ASSERT_TRUE(loop) << loop.error().text;
  Typist typist;
  ASSERT_TRUE((*loop)->run(typist));
  std::vector<platform::WindowEvent> keys;
  for (const auto& e : typist.events) {
    if (e.kind != Kind::modifiers_changed) keys.push_back(e);
  }
  ASSERT_EQ(keys.size(), 7u);
  EXPECT_EQ(keys[0].kind, Kind::key_pressed);
  EXPECT_EQ(keys[0].keysym, static_cast<std::uint32_t>(GDK_KEY_a));
  EXPECT_EQ(keys[0].text, "a");
  EXPECT_FALSE(keys[0].repeat);
  EXPECT_TRUE(keys[1].repeat);
  EXPECT_EQ(keys[2].kind, Kind::key_released);
  EXPECT_EQ(keys[3].keysym, static_cast<std::uint32_t>(GDK_KEY_q));
  EXPECT_EQ(keys[3].modifiers, platform::kModCtrl);
  EXPECT_EQ(keys[3].text, "");  // Ctrl+Q types nothing
  EXPECT_FALSE(keys[3].repeat);
  // With the input method allowed, a key that types its own character is
  // still a key, never a commit as well.
  EXPECT_EQ(keys[5].kind, Kind::key_pressed);
  EXPECT_EQ(keys[5].text, "b");
  for (const auto& e : keys) EXPECT_NE(e.kind, Kind::ime_commit);
  bool saw_ctrl = false;
  for (const auto& e : typist.events) {
    if (e.kind == Kind::modifiers_changed && e.modifiers == platform::kModCtrl) saw_ctrl = true;
  }
  EXPECT_TRUE(saw_ctrl);
}

}  // namespace
}  // namespace zib
