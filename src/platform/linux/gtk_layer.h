// The GTK 3 (X11) window and event-loop layer, shared by its three files:
// gtk_loop.cpp (the GLib main loop, posted events, the pre-wait hook, signals,
// the lost display), gtk_window.cpp (a window: its drawing area, backbuffer,
// pointer, focus and file drops) and gtk_keys.cpp (keys and the input method).
// The UI is never made of GTK widgets: each window holds one drawing area that
// paints a backbuffer (a cairo image surface) which `present_at` fills. GDK's
// own window scale is forced to 1 so that every size here is in device pixels;
// the scale factor comes from the desktop's font DPI. Posted events and the
// pre-wait hook are GLib sources on the default main context.
#pragma once

#include <X11/Xlib.h>
#include <gdk/gdk.h>
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "platform/event_loop.h"

namespace zib::platform::gtk {

// The platform's modifier bits of a GDK modifier state.
std::uint32_t modifier_bits(guint state);
// The desktop's scale factor from its font DPI (1 when unknown or absurd).
double desktop_scale();
// The character a key types by itself ("" for none), as the key event carries it.
std::string key_text(const GdkEventKey* k, guint state);

class GtkLoop;

class GtkPlatformWindow final : public Window {
 public:
  GtkPlatformWindow(GtkLoop& loop, const WindowAttributes& attributes);
  ~GtkPlatformWindow() override;

  WindowId id() const override { return id_; }
  double scale_factor() const override { return scale_; }
  PixelSize inner_size() const override { return size_; }
  PixelPoint outer_position() const override {
    gint x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    return {x, y};
  }
  bool visible() const override { return gtk_widget_get_visible(window_); }
  void set_visible(bool visible) override {
    if (visible) {
      gtk_widget_show_all(window_);
    } else {
      gtk_widget_hide(window_);
    }
  }
  void focus() override {
    if (!visible()) return;
    gtk_window_present(GTK_WINDOW(window_));
  }
  void set_inner_size(double width, double height) override {
    int w = std::max(1, static_cast<int>(std::lround(width * scale_)));
    int h = std::max(1, static_cast<int>(std::lround(height * scale_)));
    if (!gtk_window_get_resizable(GTK_WINDOW(window_))) gtk_widget_set_size_request(window_, w, h);
    gtk_window_resize(GTK_WINDOW(window_), w, h);
  }
  void set_ime_allowed(bool allowed) override {
    if (allowed == ime_allowed_) return;
    ime_allowed_ = allowed;
    if (allowed) {
      if (gtk_window_has_toplevel_focus(GTK_WINDOW(window_))) gtk_im_context_focus_in(im_);
    } else {
      gtk_im_context_reset(im_);
      gtk_im_context_focus_out(im_);
    }
  }
  void set_ime_cursor_area(double x, double y, double width, double height) override {
    GdkRectangle r{static_cast<int>(std::lround(x * scale_)),
                   static_cast<int>(std::lround(y * scale_)),
                   static_cast<int>(std::lround(width * scale_)),
                   static_cast<int>(std::lround(height * scale_))};
    gtk_im_context_set_cursor_location(im_, &r);
  }
  void set_outer_position(PixelPoint at) override {
    gtk_window_move(GTK_WINDOW(window_), at.x, at.y);
  }
  PixelRect outer_frame() const override;
  std::optional<PixelRect> work_area() const override;
  void set_resizable(bool resizable) override;
  void set_size_limits(double min_width, double min_height, double max_width,
                       double max_height) override;
  void set_native_tooltips(std::vector<Tooltip> tooltips) override;
  void request_redraw() override;
  void present_at(int x, int y, const std::uint8_t* pixels, int width, int height,
                  std::size_t stride) override;
  void present_argb32_at(int x, int y, const std::uint32_t* pixels, int width, int height,
                         std::size_t stride_px) override;
  std::unique_ptr<A11yAdapter> attach_accessibility(A11ySink sink) override;
  void set_cursor(PointerShape shape) override;

  void redraw_now();
  // The toplevel (a dialog's parent) and the drawing area (a drag's source).
  GtkWindow* gtk_window() const { return GTK_WINDOW(window_); }
  GtkWidget* drawing_area() const { return area_; }

 private:
  static gboolean on_draw(GtkWidget*, cairo_t* cr, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* e, gpointer self);
  static void on_size_allocate(GtkWidget*, GdkRectangle* a, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer self);
  static gboolean on_key(GtkWidget*, GdkEventKey* e, gpointer self);
  static gboolean on_motion(GtkWidget*, GdkEventMotion* e, gpointer self);
  static gboolean on_leave(GtkWidget*, GdkEventCrossing* e, gpointer self);
  static gboolean on_button(GtkWidget*, GdkEventButton* e, gpointer self);
  static gboolean on_scroll(GtkWidget*, GdkEventScroll* e, gpointer self);
  static gboolean on_any_event(GtkWidget*, GdkEvent* e, gpointer self);
  static gboolean on_redraw_idle(gpointer self);
  static gboolean on_drag_motion(GtkWidget*, GdkDragContext* c, gint x, gint y, guint time,
                                 gpointer self);
  static void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer self);
  static gboolean on_drag_drop(GtkWidget*, GdkDragContext* c, gint x, gint y, guint time,
                               gpointer self);
  static void on_drag_data(GtkWidget*, GdkDragContext* c, gint, gint, GtkSelectionData* data,
                           guint info, guint time, gpointer self);
  static gboolean on_hover_ended(gpointer self);
  static void on_dpi_changed(GObject*, GParamSpec*, gpointer self);
  static void on_realize(GtkWidget*, gpointer self);
  static void on_ime_commit(GtkIMContext*, gchar* text, gpointer self);
  static void on_ime_preedit(GtkIMContext*, gpointer self);
  static gboolean on_query_tooltip(GtkWidget*, gint x, gint y, gboolean keyboard,
                                   GtkTooltip* tooltip, gpointer self);

  void emit(WindowEvent event);
  void note_modifiers(guint state);
  void resize_backbuffer(int width, int height);
  void apply_cursor();

  GtkLoop& loop_;
  WindowId id_;
  GtkWidget* window_ = nullptr;
  GtkWidget* area_ = nullptr;
  cairo_surface_t* backbuffer_ = nullptr;
  PixelSize size_;
  PixelPoint position_;
  double scale_ = 1.0;
  std::uint32_t modifiers_ = 0;
  std::set<std::uint32_t> keys_down_;
  PointerShape cursor_ = PointerShape::arrow;
  PinchSteps pinch_;
  guint redraw_source_ = 0;
  bool alpha_ = false;  // the surface keeps the pixels' alpha
  GtkIMContext* im_ = nullptr;
  bool ime_allowed_ = false;
  // While a key goes through the input method: what it committed, so that a
  // key that simply types its own character stays a key.
  bool filtering_key_ = false;
  std::string filtered_commit_;
  bool composing_ = false;
  // A drag from outside: its paths are asked for once per drag; a leave is
  // only a cancel when no drop follows it at once.
  bool drag_paths_requested_ = false;
  bool dropping_ = false;
  guint hover_end_source_ = 0;
  std::vector<Tooltip> tooltips_;
  GtkWidget* tooltip_label_ = nullptr;  // the shown tip's text, wrapped at 360 logical px
};

class GtkLoop final : public EventLoop {
 public:
  GtkLoop();
  ~GtkLoop() override;

  EventProxy proxy() override { return EventProxy(queue_); }
  Result<void> run(LoopHandler& handler) override;
  void exit() override {
    exiting_ = true;
    if (main_loop_ != nullptr) g_main_loop_quit(main_loop_);
  }
  Result<std::unique_ptr<Window>> create_window(const WindowAttributes& attributes) override {
    return std::make_unique<GtkPlatformWindow>(*this, attributes);
  }
  double refresh_rate_hz() override {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return 0;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr) return 0;
    int millihertz = gdk_monitor_get_refresh_rate(monitor);
    return millihertz > 0 ? millihertz / 1000.0 : 0;
  }

  double scale_factor() override { return desktop_scale(); }
  std::optional<PixelRect> work_area() override {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display != nullptr ? gdk_display_get_primary_monitor(display) : nullptr;
    if (monitor == nullptr && display != nullptr) monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr) return std::nullopt;
    GdkRectangle r;
    gdk_monitor_get_workarea(monitor, &r);
    return PixelRect{r.x, r.y, r.width, r.height};
  }
  // X11 has one font DPI for the whole desktop, so every monitor has its scale.
  std::vector<Monitor> monitors() override {
    std::vector<Monitor> out;
    GdkDisplay* display = gdk_display_get_default();
    int n = display != nullptr ? gdk_display_get_n_monitors(display) : 0;
    double scale = desktop_scale();
    for (int i = 0; i < n; ++i) {
      GdkRectangle r;
      gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &r);
      out.push_back({{r.x, r.y, r.width, r.height}, scale});
    }
    return out;
  }

  // Called by windows after each event they handled, so the pre-wait hook runs
  // once everything pending is done.
  void window_event(const WindowEvent& event) {
    if (handler_ == nullptr || exiting_) return;
    handler_->window_event(*this, event);
    want_tick();
  }
  void want_tick() {
    if (tick_source_ != nullptr) g_source_set_ready_time(tick_source_, 0);
  }

 private:
  struct QueueSource {
    GSource base;
    GtkLoop* loop;
  };
  static gboolean queue_prepare(GSource* source, gint* timeout);
  static gboolean queue_check(GSource* source);
  static gboolean queue_dispatch(GSource* source, GSourceFunc, gpointer);
  static gboolean tick_dispatch(GSource* source, GSourceFunc, gpointer);
  static gboolean on_signal(gpointer self);

 public:
  // The display went away (the desktop session ended, or its server died):
  // the handler saves what it must, and the process ends, since nothing can
  // be shown any more. Called by Xlib, which ends the process if this returns.
  void display_lost() {
    if (handler_ != nullptr && !exiting_) handler_->session_ending(*this);
    std::fflush(nullptr);
    ::_exit(0);
  }

 private:
  std::shared_ptr<EventQueue> queue_;
  LoopHandler* handler_ = nullptr;
  GMainLoop* main_loop_ = nullptr;
  GSource* queue_source_ = nullptr;
  GSource* tick_source_ = nullptr;
  bool exiting_ = false;
};

}  // namespace zib::platform::gtk
