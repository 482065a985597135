// Native tooltips on a real window under Xvfb: the pointer resting in an
// entry's rectangle shows its text as plain text.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/event_loop.h"

namespace zib {
namespace {

using namespace std::chrono_literals;

// The widest size a shown label asked for (-1: none asked).
int& label_width_request() {
  static int width = -1;
  return width;
}

// The texts of the labels inside a widget.
void collect_labels(GtkWidget* widget, std::vector<std::string>& out) {
  // The tooltip window's own label stays empty beside the text we give it.
  if (GTK_IS_LABEL(widget) && *gtk_label_get_text(GTK_LABEL(widget)) != '\0') {
    out.emplace_back(gtk_label_get_text(GTK_LABEL(widget)));
    int w = -1;
    gtk_widget_get_size_request(widget, &w, nullptr);
    label_width_request() = std::max(label_width_request(), w);
  }
  if (GTK_IS_CONTAINER(widget)) {
    gtk_container_forall(
        GTK_CONTAINER(widget),
        [](GtkWidget* child, gpointer data) {
          collect_labels(child, *static_cast<std::vector<std::string>*>(data));
        },
        &out);
  }
}

// The texts shown by visible popups (where GTK puts its tooltips).
std::vector<std::string> shown_popup_texts() {
  std::vector<std::string> texts;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next) {
    GtkWidget* w = GTK_WIDGET(l->data);
    if (gtk_window_get_window_type(GTK_WINDOW(w)) == GTK_WINDOW_POPUP && gtk_widget_get_visible(w))
      collect_labels(w, texts);
  }
  g_list_free(all);
  return texts;
}

class Hoverer final : public platform::LoopHandler {
 public:
  explicit Hoverer(std::string first = "Save & <close>") : first_text(std::move(first)) {}
  void resumed(platform::EventLoop& loop) override {
    platform::WindowAttributes a;
    a.title = "tooltip test";
    a.width = 200;
    a.height = 100;
    a.position = platform::PixelPoint{1500, 700};  // clear of the other tests' windows
    auto w = loop.create_window(a);
    ASSERT_TRUE(w);
    window = std::move(*w);
    window->set_native_tooltips({{10, 10, 100, 50, first_text}, {100, 10, 190, 50, "Other"}});
    started = std::chrono::steady_clock::now();
  }
  void window_event(platform::EventLoop&, const platform::WindowEvent&) override {}
  void user_event(platform::EventLoop&, std::unique_ptr<platform::UserEvent>) override {}
  std::optional<platform::Instant> about_to_wait(platform::EventLoop& loop) override {
    auto now = std::chrono::steady_clock::now();
    if (!warped && now - started > 300ms) {
      warped = true;
      platform::PixelPoint at = window->outer_position();
      GdkDisplay* display = gdk_display_get_default();
      GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
      gdk_device_warp(pointer, gdk_display_get_default_screen(display), at.x + 50, at.y + 30);
    }
    if (warped) {
      texts = shown_popup_texts();
      if (!texts.empty() || now - started > 4s) {
        loop.exit();
        return std::nullopt;
      }
    }
    return now + 20ms;
  }
  void session_ending(platform::EventLoop& loop) override { loop.exit(); }

  std::string first_text;
  std::unique_ptr<platform::Window> window;
  std::chrono::steady_clock::time_point started;
  bool warped = false;
  std::vector<std::string> texts;
};

TEST(Tooltips, ThePointerRestingInARectangleShowsItsTextAsItIs) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (Xvfb)";
  auto loop = platform::create_event_loop();
  ASSERT_TRUE(loop) << loop.error().text;
  Hoverer hoverer;
  ASSERT_TRUE((*loop)->run(hoverer));
  EXPECT_EQ(hoverer.texts, std::vector<std::string>{"Save & <close>"});
}

TEST(Tooltips, LongTextsWrapAt360LogicalPixels) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (Xvfb)";
  auto loop = platform::create_event_loop();
  ASSERT_TRUE(loop) << loop.error().text;
  std::string text;
  for (int i = 0; i < 30; ++i) text += "a longer tooltip ";
  Hoverer hoverer(text);
  label_width_request() = -1;
  ASSERT_TRUE((*loop)->run(hoverer));
  ASSERT_EQ(hoverer.texts.size(), 1u);
  // Xvfb runs at 96 DPI: one device pixel per logical pixel.
  EXPECT_EQ(label_width_request(), 360);
}

}  // namespace
}  // namespace zib
