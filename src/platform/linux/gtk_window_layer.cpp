// The window and event-loop layer on GTK 3 (X11). The UI is never made of GTK
// widgets: each window holds one drawing area that paints a backbuffer (a cairo
// image surface) which `present_at` fills. GDK's own window scale is forced to 1 so
// that every size here is in device pixels; the scale factor comes from the
// desktop's font DPI. Posted events and the pre-wait hook are GLib sources on the
// default main context.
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
#include <set>
#include <vector>

#include "platform/event_loop.h"

namespace zib::platform {

namespace {

// Window ids start at 1 and count up, and emit stamps them on outgoing events so that the handler
// can tell its windows apart.
std::atomic<WindowId> next_window_id{1};

// Reduces GDK's state to four flags. Caps Lock, Num Lock and held mouse buttons also live in that
// state and are dropped, so note_modifiers does not report them as changes. Super is accepted
// under either of two masks because X11 usually delivers it as Mod4.
std::uint32_t modifier_bits(guint state) {
  std::uint32_t bits = 0;
  if (state & GDK_SHIFT_MASK) bits |= kModShift;
  if (state & GDK_CONTROL_MASK) bits |= kModCtrl;
  if (state & GDK_MOD1_MASK) bits |= kModAlt;
  if (state & (GDK_SUPER_MASK | GDK_MOD4_MASK)) bits |= kModSuper;
  return bits;
}

double desktop_scale() {
  gint dpi = -1;
  g_object_get(gtk_settings_get_default(), "gtk-xft-dpi", &dpi, nullptr);
  if (dpi <= 0) return 1.0;
  // The setting holds dots per inch times 1024, and 96 dpi means a scale of 1. A value of 147456
  // is 144 dpi and gives 1.5. An unset value, or a result outside 0.5 to 8, falls back to 1.
  double s = dpi / 1024.0 / 96.0;
  return (std::isfinite(s) && s >= 0.5 && s <= 8.0) ? s : 1.0;
}

class GtkLoop;

// One native window: a GTK top-level with a drawing area, the backbuffer it shows and the input
// method context it types through. The static handlers are GTK callbacks that receive the object
// as their last argument. They keep a raw pointer, so the object must stay at one address and
// disconnect them before it dies.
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
  // Showing includes the drawing area, which a window created hidden has not shown yet.
  void set_visible(bool visible) override {
    if (visible) {
      gtk_widget_show_all(window_);
    } else {
      gtk_widget_hide(window_);
    }
  }
  void focus() override {
    // Presenting a hidden window would also show it, so a request to focus one is ignored.
    if (!visible()) return;
    gtk_window_present(GTK_WINDOW(window_));
  }
  void set_inner_size(double width, double height) override {
    int w = std::max(1, static_cast<int>(std::lround(width * scale_)));
    int h = std::max(1, static_cast<int>(std::lround(height * scale_)));
    // A fixed window is held at its size request, so the request has to change with it or the
    // resize would have no effect.
    if (!gtk_window_get_resizable(GTK_WINDOW(window_))) gtk_widget_set_size_request(window_, w, h);
    gtk_window_resize(GTK_WINDOW(window_), w, h);
  }
  void set_ime_allowed(bool allowed) override {
    if (allowed == ime_allowed_) return;
    ime_allowed_ = allowed;
    if (allowed) {
      // The focus handler tells the input method about focus only when it is allowed at that
      // moment. If the window already has the focus, no further focus event will come, so the
      // context is told here.
      if (gtk_window_has_toplevel_focus(GTK_WINDOW(window_))) gtk_im_context_focus_in(im_);
    } else {
      // Drops a half-composed text before the focus is withdrawn, so it cannot turn up when input
      // methods are allowed again.
      gtk_im_context_reset(im_);
      gtk_im_context_focus_out(im_);
    }
  }
  // Tells the input method where the text cursor is, so its candidate window opens beside it. The
  // caller's logical rectangle is scaled to device pixels relative to the drawing area.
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
  void request_redraw() override;
  void present_at(int x, int y, const std::uint8_t* pixels, int width, int height,
                  std::size_t stride) override;

  void redraw_now();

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

  void emit(WindowEvent event);
  void note_modifiers(guint state);
  void resize_backbuffer(int width, int height);

  // Held by reference, so the loop must outlive its windows.
  GtkLoop& loop_;
  WindowId id_;
  GtkWidget* window_ = nullptr;
  // Owned by window_ as its child; it dies with it and is not released separately.
  GtkWidget* area_ = nullptr;
  cairo_surface_t* backbuffer_ = nullptr;
  // Inner size in device pixels, as last allocated. on_size_allocate compares against it to tell a
  // real resize from a repeated allocation.
  PixelSize size_;
  PixelPoint position_;
  double scale_ = 1.0;
  std::uint32_t modifiers_ = 0;
  // Hardware codes of the keys held down, from which on_key tells a repeat from a first press.
  std::set<std::uint32_t> keys_down_;
  // GLib source of the queued redraw, or 0 when none is pending.
  guint redraw_source_ = 0;
  bool alpha_ = false;  // the surface keeps the pixels' alpha
  GtkIMContext* im_ = nullptr;
  bool ime_allowed_ = false;
  // While a key goes through the input method: what it committed, so that a
  // key that simply types its own character stays a key.
  bool filtering_key_ = false;
  std::string filtered_commit_;
  // True while the input method shows unfinished text, set from the last preedit string.
  bool composing_ = false;
  // A drag from outside: its paths are asked for once per drag; a leave is
  // only a cancel when no drop follows it at once.
  bool drag_paths_requested_ = false;
  // Set from the drop until its data has arrived. It makes on_drag_data report dropped files
  // instead of hovered ones.
  bool dropping_ = false;
  guint hover_end_source_ = 0;
};

// Runs GLib's main loop with two added sources. The queue source delivers posted events at default
// priority; the tick source has low priority and calls about_to_wait once the more urgent work is
// done. Window events arrive through window_event, called by the windows themselves. Each
// delivered event asks for a tick, so the handler gets the chance to set its next wake-up time.
class GtkLoop final : public EventLoop {
 public:
  GtkLoop();
  ~GtkLoop() override;

  EventProxy proxy() override { return EventProxy(queue_); }
  Result<void> run(LoopHandler& handler) override;
  // Works before the GLib loop runs as well: the flag stays set and run then skips the loop. Once
  // it is set, further events and ticks are dropped.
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
    // Some setups name no primary monitor; the first one stands in, and 0 is returned if the rate
    // remains unknown.
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr) return 0;
    int millihertz = gdk_monitor_get_refresh_rate(monitor);
    // GDK reports thousandths of a hertz: 59940 becomes 59.94.
    return millihertz > 0 ? millihertz / 1000.0 : 0;
  }

  double scale_factor() override { return desktop_scale(); }
  std::optional<PixelRect> work_area() override {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display != nullptr ? gdk_display_get_primary_monitor(display) : nullptr;
    if (monitor == nullptr && display != nullptr) monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr) return std::nullopt;
    GdkRectangle r;
    // The work area leaves out panels and docks, unlike the full geometry that monitors returns.
    gdk_monitor_get_workarea(monitor, &r);
    return PixelRect{r.x, r.y, r.width, r.height};
  }
  std::vector<PixelRect> monitors() override {
    std::vector<PixelRect> out;
    GdkDisplay* display = gdk_display_get_default();
    int n = display != nullptr ? gdk_display_get_n_monitors(display) : 0;
    for (int i = 0; i < n; ++i) {
      GdkRectangle r;
      gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &r);
      out.push_back({r.x, r.y, r.width, r.height});
    }
    return out;
  }

  // Called by windows after each event they handled, so the pre-wait hook runs
  // once everything pending is done.
  void window_event(const WindowEvent& event) {
    // Events outside run, or after exit, have no one to receive them and are dropped.
    if (handler_ == nullptr || exiting_) return;
    handler_->window_event(*this, event);
    want_tick();
  }
  void want_tick() {
    // A ready time of 0 lies in the past, so the tick is due at once. Repeated requests set the
    // same value and end in a single call of the hook.
    if (tick_source_ != nullptr) g_source_set_ready_time(tick_source_, 0);
  }

 private:
  // GLib allocates the source with this size and passes it back as a GSource pointer. The cast in
  // the callbacks holds because base is the first member. The tick source uses the same layout.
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
    // The handler gets its last chance to save. The buffers are then flushed by hand because _exit
    // does not do it; _exit also skips exit handlers and destructors, which could try to use the
    // dead connection.
    if (handler_ != nullptr && !exiting_) handler_->session_ending(*this);
    std::fflush(nullptr);
    ::_exit(0);
  }

 private:
  std::shared_ptr<EventQueue> queue_;
  // Set only while run is active; a null value makes the callbacks drop what they get.
  LoopHandler* handler_ = nullptr;
  GMainLoop* main_loop_ = nullptr;
  GSource* queue_source_ = nullptr;
  GSource* tick_source_ = nullptr;
  bool exiting_ = false;
};

// The loop that runs, for the handler of a lost display connection.
GtkLoop* g_running_loop = nullptr;

// Filled in by run. Members left null are allowed by GLib: the tick source has no prepare or check
// and becomes due by its ready time alone.
GSourceFuncs queue_funcs = {};
GSourceFuncs tick_funcs = {};

GtkLoop::GtkLoop() {
  // The queue's wake-up call ends the default context's poll, so that queue_prepare looks at the
  // queue again. GLib allows this call from other threads.
  queue_ = std::make_shared<EventQueue>([] { g_main_context_wakeup(nullptr); });
  // Caught from the moment the loop exists: a session that ends while the
  // application starts is handled as soon as the loop runs.
  g_unix_signal_add(SIGTERM, &GtkLoop::on_signal, this);
  g_unix_signal_add(SIGHUP, &GtkLoop::on_signal, this);
}

GtkLoop::~GtkLoop() {
  queue_->close();
  // Both are null if run was not called. Destroying takes a source out of the context, and the
  // unref gives back the reference from g_source_new.
  for (GSource* s : {queue_source_, tick_source_}) {
    if (s != nullptr) {
      g_source_destroy(s);
      g_source_unref(s);
    }
  }
}

// Asked before the poll: a non-empty queue is ready without waiting. The timeout of -1 means this
// source sets no limit on the sleep.
gboolean GtkLoop::queue_prepare(GSource* source, gint* timeout) {
  *timeout = -1;
  return !reinterpret_cast<QueueSource*>(source)->loop->queue_->empty();
}

// Asked after the poll, because an event may have been posted while the loop slept.
gboolean GtkLoop::queue_check(GSource* source) {
  return !reinterpret_cast<QueueSource*>(source)->loop->queue_->empty();
}

// The source stays attached, and events left in the queue make it ready again on the next pass.
// With no handler, or after exit, the event taken out is discarded.
gboolean GtkLoop::queue_dispatch(GSource* source, GSourceFunc, gpointer) {
  GtkLoop* self = reinterpret_cast<QueueSource*>(source)->loop;
  // One event per dispatch, so window events interleave with posted ones.
  if (auto event = self->queue_->pop(); event && self->handler_ && !self->exiting_) {
    self->handler_->user_event(*self, std::move(event));
    self->want_tick();
  }
  return G_SOURCE_CONTINUE;
}

gboolean GtkLoop::tick_dispatch(GSource* source, GSourceFunc, gpointer) {
  GtkLoop* self = reinterpret_cast<QueueSource*>(source)->loop;
  // Switches the timer off before the hook runs. A ready time in the past would otherwise fire
  // again without end and keep the loop from sleeping. Doing it first also preserves a tick
  // requested inside the hook when it returns no wake-up time.
  g_source_set_ready_time(source, -1);
  if (self->handler_ == nullptr || self->exiting_) return G_SOURCE_CONTINUE;
  std::optional<Instant> wake = self->handler_->about_to_wait(*self);
  // The hook may have called exit, in which case no further wake-up is armed.
  if (self->exiting_) return G_SOURCE_CONTINUE;
  if (wake) {
    // GLib's monotonic clock is CLOCK_MONOTONIC, as is steady_clock here.
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(wake->time_since_epoch());
    // The cast to microseconds cuts off the rest, so 1 is added to avoid waking early: 1500.9
    // becomes 1500 and then 1501. The lower bound 0 matters because a negative ready time means no
    // wake-up at all.
    gint64 at = std::max<gint64>(us.count() + 1, 0);
    g_source_set_ready_time(source, at);
  }
  return G_SOURCE_CONTINUE;
}

// GLib calls this from the main loop and not inside the signal handler itself, so session_ending
// may do ordinary work such as writing files. The source stays, so a second signal is reported
// too.
gboolean GtkLoop::on_signal(gpointer data) {
  auto* self = static_cast<GtkLoop*>(data);
  if (self->handler_ != nullptr && !self->exiting_) {
    self->handler_->session_ending(*self);
    self->want_tick();
  }
  return G_SOURCE_CONTINUE;
}

// Sets up both sources, tells the handler it has started and then blocks until exit. The
// application's callbacks run on the calling thread.
Result<void> GtkLoop::run(LoopHandler& handler) {
  handler_ = &handler;
  queue_funcs.prepare = &GtkLoop::queue_prepare;
  queue_funcs.check = &GtkLoop::queue_check;
  queue_funcs.dispatch = &GtkLoop::queue_dispatch;
  tick_funcs.dispatch = &GtkLoop::tick_dispatch;

  queue_source_ = g_source_new(&queue_funcs, sizeof(QueueSource));
  reinterpret_cast<QueueSource*>(queue_source_)->loop = this;
  g_source_set_priority(queue_source_, G_PRIORITY_DEFAULT);
  g_source_attach(queue_source_, nullptr);

  // Lower than GTK's input and redraw: the hook runs when nothing else is ready.
  tick_source_ = g_source_new(&tick_funcs, sizeof(QueueSource));
  reinterpret_cast<QueueSource*>(tick_source_)->loop = this;
  g_source_set_priority(tick_source_, G_PRIORITY_LOW);
  // Due at once, so the hook runs a first time even if no event has come, and the handler can set
  // its first wake-up.
  g_source_set_ready_time(tick_source_, 0);
  g_source_attach(tick_source_, nullptr);

  main_loop_ = g_main_loop_new(nullptr, FALSE);
  g_running_loop = this;
  // Called when the sources and the main loop exist, so the handler can already create windows,
  // post events or exit.
  handler.resumed(*this);
  // Quitting a GLib loop that has not started has no lasting effect, so an exit called from
  // resumed is caught by this test.
  if (!exiting_) g_main_loop_run(main_loop_);
  g_main_loop_unref(main_loop_);
  g_running_loop = nullptr;
  main_loop_ = nullptr;
  queue_->close();
  // Windows may outlive the run. With the handler gone, window_event ignores what they still send.
  handler_ = nullptr;
  return {};
}

// Builds the widgets, then the input context and backbuffer, then connects the handlers, and shows
// the window last. Showing can allocate the widgets at once, so an event may reach the handler
// before create_window has returned.
GtkPlatformWindow::GtkPlatformWindow(GtkLoop& loop, const WindowAttributes& attributes)
    : loop_(loop), id_(next_window_id++) {
  scale_ = desktop_scale();
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref_sink(window_);
  gtk_window_set_title(GTK_WINDOW(window_), attributes.title.c_str());
  gtk_window_set_decorated(GTK_WINDOW(window_), attributes.decorated);
  if (attributes.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window_);
    GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
    // Both are needed for real transparency: a visual with an alpha channel and a compositor to
    // blend it. alpha_ decides the surface format and whether present_at keeps the alpha byte.
    if (rgba != nullptr && gdk_screen_is_composited(screen)) {
      gtk_widget_set_visual(window_, rgba);
      alpha_ = true;
    }
  }
  if (attributes.popup) {
    gtk_window_set_type_hint(GTK_WINDOW(window_), GDK_WINDOW_TYPE_HINT_POPUP_MENU);
    gtk_window_set_keep_above(GTK_WINDOW(window_), TRUE);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), TRUE);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(window_), TRUE);
  }
  gtk_window_set_resizable(GTK_WINDOW(window_), attributes.resizable);
  // Rounded to whole pixels and at least 1: 333 logical pixels at 1.25 are 416.25 and become 416.
  int w = std::max(1, static_cast<int>(std::lround(attributes.width * scale_)));
  int h = std::max(1, static_cast<int>(std::lround(attributes.height * scale_)));
  gtk_window_set_default_size(GTK_WINDOW(window_), w, h);
  // The default size does not bind a non-resizable window, so its size is also requested.
  if (!attributes.resizable) gtk_widget_set_size_request(window_, w, h);
  // One positive side is enough to set the hint; the other then passes as 0 when it was not given.
  if (attributes.min_width > 0 || attributes.min_height > 0) {
    GdkGeometry geometry = {};
    geometry.min_width = static_cast<int>(std::lround(attributes.min_width * scale_));
    geometry.min_height = static_cast<int>(std::lround(attributes.min_height * scale_));
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (attributes.position) {
    gtk_window_move(GTK_WINDOW(window_), attributes.position->x, attributes.position->y);
  }
  if (!attributes.icon_png.empty()) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader != nullptr) {
      auto* bytes = reinterpret_cast<const guchar*>(attributes.icon_png.data());
      // A failed step skips the rest and the window keeps its default icon. The pixbuf is borrowed
      // from the loader, which therefore goes last.
      if (gdk_pixbuf_loader_write(loader, bytes, attributes.icon_png.size(), nullptr) &&
          gdk_pixbuf_loader_close(loader, nullptr)) {
        if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) {
          gtk_window_set_icon(GTK_WINDOW(window_), icon);
        }
      }
      g_object_unref(loader);
    }
  }
  area_ = gtk_drawing_area_new();
  gtk_widget_set_app_paintable(area_, TRUE);
  gtk_widget_set_can_focus(area_, TRUE);
  gtk_widget_add_events(area_, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK |
                                   GDK_BUTTON_RELEASE_MASK | GDK_LEAVE_NOTIFY_MASK |
                                   GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK | GDK_KEY_PRESS_MASK |
                                   GDK_KEY_RELEASE_MASK);
  gtk_container_add(GTK_CONTAINER(window_), area_);
  im_ = gtk_im_multicontext_new();
  // The input context needs the area's GdkWindow, which exists only from realization on, so it is
  // handed over in on_realize.
  g_signal_connect(area_, "realize", G_CALLBACK(on_realize), this);
  g_signal_connect(im_, "commit", G_CALLBACK(on_ime_commit), this);
  g_signal_connect(im_, "preedit-changed", G_CALLBACK(on_ime_preedit), this);
  size_ = {w, h};
  // Creates the first surface before on_draw is connected, because that handler paints it without
  // a null test.
  resize_backbuffer(w, h);

  g_signal_connect(area_, "draw", G_CALLBACK(on_draw), this);
  g_signal_connect(area_, "size-allocate", G_CALLBACK(on_size_allocate), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(window_, "key-press-event", G_CALLBACK(on_key), this);
  g_signal_connect(window_, "key-release-event", G_CALLBACK(on_key), this);
  g_signal_connect(area_, "motion-notify-event", G_CALLBACK(on_motion), this);
  g_signal_connect(area_, "leave-notify-event", G_CALLBACK(on_leave), this);
  g_signal_connect(area_, "button-press-event", G_CALLBACK(on_button), this);
  g_signal_connect(area_, "button-release-event", G_CALLBACK(on_button), this);
  g_signal_connect(area_, "scroll-event", G_CALLBACK(on_scroll), this);
  static GtkTargetEntry uri_list = {const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_dest_set(area_, GtkDestDefaults(0), &uri_list, 1, GDK_ACTION_COPY);
  // A change of the desktop's font DPI reaches each window through its own connection to the
  // shared settings object.
  g_signal_connect(gtk_settings_get_default(), "notify::gtk-xft-dpi", G_CALLBACK(on_dpi_changed),
                   this);
  g_signal_connect(area_, "drag-motion", G_CALLBACK(on_drag_motion), this);
  g_signal_connect(area_, "drag-leave", G_CALLBACK(on_drag_leave), this);
  g_signal_connect(area_, "drag-drop", G_CALLBACK(on_drag_drop), this);
  g_signal_connect(area_, "drag-data-received", G_CALLBACK(on_drag_data), this);

  if (attributes.visible) gtk_widget_show_all(window_);
}

// Sources and handlers go first because they carry a raw pointer to this object, and destroying
// the window emits signals of its own. The extra reference from the constructor keeps window_
// valid until the unref.
GtkPlatformWindow::~GtkPlatformWindow() {
  if (redraw_source_ != 0) g_source_remove(redraw_source_);
  if (hover_end_source_ != 0) g_source_remove(hover_end_source_);
  g_signal_handlers_disconnect_by_data(gtk_settings_get_default(), this);
  g_signal_handlers_disconnect_by_data(im_, this);
  gtk_im_context_set_client_window(im_, nullptr);
  g_object_unref(im_);
  g_signal_handlers_disconnect_by_data(area_, this);
  g_signal_handlers_disconnect_by_data(window_, this);
  gtk_widget_destroy(window_);
  g_object_unref(window_);
  if (backbuffer_ != nullptr) cairo_surface_destroy(backbuffer_);
}

// The single way out for events: it adds the window's id, and the loop passes the event to the
// handler and asks for a tick.
void GtkPlatformWindow::emit(WindowEvent event) {
  event.window = id_;
  loop_.window_event(event);
}

void GtkPlatformWindow::note_modifiers(guint state) {
  std::uint32_t bits = modifier_bits(state);
  if (bits == modifiers_) return;
  modifiers_ = bits;
  WindowEvent e;
  e.kind = WindowEvent::Kind::modifiers_changed;
  e.modifiers = bits;
  emit(std::move(e));
}

// Copies the old picture into the new surface before freeing it, so growing or shrinking does not
// flash empty while the application prepares a frame of the new size.
void GtkPlatformWindow::resize_backbuffer(int width, int height) {
  cairo_surface_t* fresh = cairo_image_surface_create(
      alpha_ ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24, std::max(width, 1), std::max(height, 1));
  if (backbuffer_ != nullptr) {
    cairo_t* cr = cairo_create(fresh);
    cairo_set_source_surface(cr, backbuffer_, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_destroy(backbuffer_);
  }
  backbuffer_ = fresh;
}

void GtkPlatformWindow::request_redraw() {
  // One source serves the requests made until it runs.
  if (redraw_source_ != 0) return;
  // The redraw runs after the pending input, at GTK's redraw priority.
  redraw_source_ = g_idle_add_full(GDK_PRIORITY_REDRAW, &on_redraw_idle, this, nullptr);
}

gboolean GtkPlatformWindow::on_redraw_idle(gpointer data) {
  auto* self = static_cast<GtkPlatformWindow*>(data);
  // The source ends with this call, so its id is forgotten first; a redraw requested by the
  // handler then gets a source of its own.
  self->redraw_source_ = 0;
  self->redraw_now();
  return G_SOURCE_REMOVE;
}

void GtkPlatformWindow::redraw_now() {
  WindowEvent e;
  e.kind = WindowEvent::Kind::redraw_requested;
  emit(std::move(e));
}

void GtkPlatformWindow::present_at(int x, int y, const std::uint8_t* pixels, int width, int height,
                                   std::size_t stride) {
  if (backbuffer_ == nullptr || pixels == nullptr) return;
  // Direct access to the pixels has to sit between this flush and the mark_dirty below, or cairo
  // could work with stale data.
  cairo_surface_flush(backbuffer_);
  int bw = cairo_image_surface_get_width(backbuffer_);
  int bh = cairo_image_surface_get_height(backbuffer_);
  int bstride = cairo_image_surface_get_stride(backbuffer_);
  unsigned char* dst = cairo_image_surface_get_data(backbuffer_);
  int x0 = std::clamp(x, 0, bw), y0 = std::clamp(y, 0, bh);
  // The end is kept at or after the start, so a rectangle outside the surface gives empty loops.
  // With y 90 and height 30 on a surface 100 high, rows 90 to 99 are copied.
  int x1 = std::clamp(x + width, x0, bw), y1 = std::clamp(y + height, y0, bh);
  for (int row = y0; row < y1; ++row) {
    // Skips the rows and columns cut off by the clipping: x -5 gives x0 - x = 5, so reading starts
    // 20 bytes into the row. The stride may be larger than width times 4.
    const std::uint8_t* src = pixels + static_cast<std::size_t>(row - y) * stride + (x0 - x) * 4;
    auto* out =
        reinterpret_cast<std::uint32_t*>(dst + static_cast<std::size_t>(row) * bstride) + x0;
    for (int col = x0; col < x1; ++col, src += 4) {
      // Premultiplied RGBA bytes to cairo's native-endian (A)RGB word.
      std::uint32_t a = alpha_ ? std::uint32_t{src[3]} << 24 : 0;
      *out++ = a | (std::uint32_t{src[0]} << 16) | (std::uint32_t{src[1]} << 8) | src[2];
    }
  }
  cairo_surface_mark_dirty(backbuffer_);
  // Only the changed part is queued for drawing; an empty one must not be passed on.
  if (x1 > x0 && y1 > y0) gtk_widget_queue_draw_area(area_, x0, y0, x1 - x0, y1 - y0);
}

gboolean GtkPlatformWindow::on_draw(GtkWidget*, cairo_t* cr, gpointer data) {
  auto* self = static_cast<GtkPlatformWindow*>(data);
  cairo_set_source_surface(cr, self->backbuffer_, 0, 0);
  // Replaces what is there, alpha included, instead of blending the frame over it.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  return TRUE;
}

void GtkPlatformWindow::on_size_allocate(GtkWidget*, GdkRectangle* a, gpointer data) {
  auto* self = static_cast<GtkPlatformWindow*>(data);
  if (a->width == self->size_.width && a->height == self->size_.height) return;
  self->size_ = {a->width, a->height};
  // Comes before the event, so that a frame presented from the resized handler is not clipped to
  // the old size.
  self->resize_backbuffer(a->width, a->height);
  WindowEvent e;
  e.kind = WindowEvent::Kind::resized;
  e.width = a->width;
  e.height = a->height;
  self->emit(std::move(e));
  self->request_redraw();
}

gboolean GtkPlatformWindow::on_configure(GtkWidget*, GdkEventConfigure* e, gpointer data) {
  auto* self = static_cast<GtkPlatformWindow*>(data);
  if (e->x != self->position_.x || e->y != self->position_.y) {
    self->position_ = {e->x, e->y};
    WindowEvent m;
    m.kind = WindowEvent::Kind::moved;
    m.x = e->x;
    m.y = e->y;
    self->emit(std::move(m));
  }
  return FALSE;
}

gboolean GtkPlatformWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  WindowEvent e;
  e.kind = WindowEvent::Kind::close_requested;
  static_cast<GtkPlatformWindow*>(data)->emit(std::move(e));
  return TRUE;  // the application decides whether the window goes
}

gboolean GtkPlatformWindow::on_focus_in(GtkWidget*, GdkEventFocus*, gpointer data) {
  auto* self = static_cast<GtkPlatformWindow*>(data);
  if (self->ime_allowed_) gtk_im_context_focus_in(self->im_);
  WindowEvent e;
  e.kind = WindowEvent::Kind::focus_gained;
  static_cast<GtkPlatformWindow*>(data)->emit(std::move(e));
  return FALSE;
}

gboolean GtkPlatformWindow::on_focus_out(GtkWidget*, GdkEventFocus*, gpointer data) {
  auto* self = static_cast<GtkPlatformWindow*>(data);
  // Releases that happen while another window has the focus are not seen here. A code left in the
  // set would make the next press of that key look like a repeat.
  self->keys_down_.clear();
  if (self->ime_allowed_) gtk_im_context_focus_out(self->im_);
  WindowEvent e;
  e.kind = WindowEvent::Kind::focus_lost;
  self->emit(std::move(e));
  return FALSE;
}

void GtkPlatformWindow::on_realize(GtkWidget* widget, gpointer data) {
  auto* self = static_cast<GtkPlatformWindow*>(data);
  gtk_im_context_set_client_window(self->im_, gtk_widget_get_window(widget));
}

void GtkPlatformWindow::on_ime_commit(GtkIMContext*, gchar* text, gpointer data) {
  auto* self = static_cast<GtkPlatformWindow*>(data);
  // Two ways lead here. During on_key the text is only collected, because on_key must first decide
  // whether it was ordinary typing. At other times, such as a choice made with the mouse in a
  // candidate window, it is sent at once.
  if (self->filtering_key_) {
    self->filtered_commit_ += text;
    return;
  }
  WindowEvent e;
  e.kind = WindowEvent::Kind::ime_commit;
  e.text = text;
  self->emit(std::move(e));
}

void GtkPlatformWindow::on_ime_preedit(GtkIMContext* im, gpointer data) {
  auto* self = static_cast<GtkPlatformWindow*>(data);
  gchar* text = nullptr;
  gint cursor = 0;
  gtk_im_context_get_preedit_string(im, &text, nullptr, &cursor);
  WindowEvent e;
  e.kind = WindowEvent::Kind::ime_preedit;
  e.text = text != nullptr ? text : "";
  // GTK counts the cursor in characters, while the event carries a byte offset into the UTF-8
  // text. In "né" a cursor after 2 characters becomes 3, since the accented letter takes two
  // bytes.
  e.ime_cursor =
      text != nullptr ? static_cast<std::size_t>(g_utf8_offset_to_pointer(text, cursor) - text) : 0;
  // An empty string means the composition has ended or was cancelled. The event is still sent, so
  // the handler can remove the text it showed.
  self->composing_ = !e.text.empty();
  g_free(text);
  self->emit(std::move(e));
}

// The character a key types by itself ("" for none), as the key event carries it.
std::string key_text(const GdkEventKey* k, guint state) {
  gunichar c = gdk_keyval_to_unicode(k->keyval);
  // Control characters and Delete are not text, and a key without a character gives 0 and fails
  // the same test. With Ctrl held the key is a shortcut, so it carries no text either.
  if (c < 0x20 || c == 0x7F || (state & GDK_CONTROL_MASK)) return {};
  char buf[8];
  int n = g_unichar_to_utf8(c, buf);
  // The conversion writes no terminator, so the length is passed along.
  return std::string(buf, static_cast<std::size_t>(n));
}

// Offers the key to the input method first, if allowed. A key it takes ends there, with its text
// sent as ime_commit; the exception is a key that merely typed its own character. What remains
// goes out as a press or release, after a modifiers_changed event if the modifiers differ.
gboolean GtkPlatformWindow::on_key(GtkWidget*, GdkEventKey* k, gpointer data) {
  auto* self = static_cast<GtkPlatformWindow*>(data);
  bool press = k->type == GDK_KEY_PRESS;
  if (self->ime_allowed_) {
    self->filtering_key_ = true;
    self->filtered_commit_.clear();
    // Commits made during this call reach on_ime_commit while filtering_key_ is set, so they land
    // in filtered_commit_.
    bool taken = gtk_im_context_filter_keypress(self->im_, k);
    self->filtering_key_ = false;
    // Pressing "a" may be taken and committed as "a"; that equals the key's own text, so it goes
    // on as key_pressed. A dead accent followed by "e" commits "é", which differs from "e" and is
    // sent as ime_commit. While a composition is open, no key counts as its own character.
    bool own_character = !self->composing_ && press && !self->filtered_commit_.empty() &&
                         self->filtered_commit_ == key_text(k, k->state);
    if (taken && !own_character) {
      // A key can be taken without text, for example the first of a compose sequence; then nothing
      // is sent.
      if (!self->filtered_commit_.empty()) {
        WindowEvent e;
        e.kind = WindowEvent::Kind::ime_commit;
        e.text = std::move(self->filtered_commit_);
        self->emit(std::move(e));
      }
      return TRUE;
    }
  }
  // The state field holds the modifiers before this key; the key's own
  // modifier change shows in the next event's state, so derive it here.
  guint state = k->state;
  if (k->is_modifier) {
    guint mask = 0;
    switch (k->keyval) {
      case GDK_KEY_Shift_L:
      case GDK_KEY_Shift_R:
        mask = GDK_SHIFT_MASK;
        break;
      case GDK_KEY_Control_L:
      case GDK_KEY_Control_R:
        mask = GDK_CONTROL_MASK;
        break;
      case GDK_KEY_Alt_L:
      case GDK_KEY_Alt_R:
        mask = GDK_MOD1_MASK;
        break;
      case GDK_KEY_Super_L:
      case GDK_KEY_Super_R:
        mask = GDK_SUPER_MASK;
        break;
      default:
        break;
    }
    // Pressing Shift arrives with state 0 and is reported with the Shift flag. Its release arrives
    // with the flag still set and is reported without it. Other modifier keys have mask 0 and
    // change nothing.
    state = press ? (state | mask) : (state & ~mask);
  }
  // Sent before the key event, so the handler knows the new modifiers when the key arrives.
  self->note_modifiers(state);
  WindowEvent e;
  e.kind = press ? WindowEvent::Kind::key_pressed : WindowEvent::Kind::key_released;
  e.keysym = k->keyval;
  e.scancode = k->hardware_keycode;
  e.modifiers = modifier_bits(state);
  if (press) {
    // The insert fails if the code is already in the set, which means the key is still held and
    // this press is an automatic repeat.
    e.repeat = !self->keys_down_.insert(k->hardware_keycode).second;
    e.text = key_text(k, state);
  } else {
    self->keys_down_.erase(k->hardware_keycode);
  }
  self->emit(std::move(e));
  return TRUE;
}

gboolean GtkPlatformWindow::on_motion(GtkWidget*, GdkEventMotion* m, gpointer data) {
  auto* self = static_cast<GtkPlatformWindow*>(data);
  self->note_modifiers(m->state);
  WindowEvent e;
  e.kind = WindowEvent::Kind::pointer_moved;
  e.x = m->x;
  e.y = m->y;
  e.modifiers = self->modifiers_;
  self->emit(std::move(e));
  return TRUE;
}

gboolean GtkPlatformWindow::on_leave(GtkWidget*, GdkEventCrossing* c, gpointer data) {
  // Grabs produce crossing events too, though the pointer has not moved out.
  if (c->mode != GDK_CROSSING_NORMAL) return FALSE;
  WindowEvent e;
  e.kind = WindowEvent::Kind::pointer_left;
  static_cast<GtkPlatformWindow*>(data)->emit(std::move(e));
  return TRUE;
}

gboolean GtkPlatformWindow::on_button(GtkWidget* widget, GdkEventButton* b, gpointer data) {
  // Double and triple clicks also arrive as single presses; skip GDK's extras.
  if (b->type != GDK_BUTTON_PRESS && b->type != GDK_BUTTON_RELEASE) return TRUE;
  auto* self = static_cast<GtkPlatformWindow*>(data);
  // Makes the drawing area the focus widget of the window when it is clicked.
  if (b->type == GDK_BUTTON_PRESS) gtk_widget_grab_focus(widget);
  self->note_modifiers(b->state);
  WindowEvent e;
  e.kind = b->type == GDK_BUTTON_PRESS ? WindowEvent::Kind::button_pressed
                                       : WindowEvent::Kind::button_released;
  e.button = static_cast<int>(b->button);
  e.x = b->x;
  e.y = b->y;
  e.modifiers = self->modifiers_;
  self->emit(std::move(e));
  return TRUE;
}

gboolean GtkPlatformWindow::on_scroll(GtkWidget*, GdkEventScroll* s, gpointer data) {
  auto* self = static_cast<GtkPlatformWindow*>(data);
  WindowEvent e;
  e.kind = WindowEvent::Kind::wheel;
  e.x = s->x;
  e.y = s->y;
  // Taken straight from this event; scrolling does not update modifiers_ or send
  // modifiers_changed.
  e.modifiers = modifier_bits(s->state);
  // Positive deltas move content the way the wheel's "up"/"left" does.
  switch (s->direction) {
    case GDK_SCROLL_UP:
      e.dy = 1;
      break;
    case GDK_SCROLL_DOWN:
      e.dy = -1;
      break;
    case GDK_SCROLL_LEFT:
      e.dx = 1;
      break;
    case GDK_SCROLL_RIGHT:
      e.dx = -1;
      break;
    case GDK_SCROLL_SMOOTH: {
      gdouble dx = 0, dy = 0;
      // Smooth scrolling gives fractions of a step in both directions at once. Down is positive in
      // GDK and negative here, so a delta of 0.25 downward becomes -0.25.
      gdk_event_get_scroll_deltas(reinterpret_cast<GdkEvent*>(s), &dx, &dy);
      e.dx = -dx;
      e.dy = -dy;
      break;
    }
  }
  self->emit(std::move(e));
  return TRUE;
}

void GtkPlatformWindow::on_dpi_changed(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<GtkPlatformWindow*>(data);
  double scale = desktop_scale();
  if (scale == self->scale_) return;
  // Stored before the event, so a handler that asks for scale_factor gets the new value.
  self->scale_ = scale;
  WindowEvent e;
  e.kind = WindowEvent::Kind::scale_changed;
  self->emit(std::move(e));
  self->request_redraw();
}

gboolean GtkPlatformWindow::on_drag_motion(GtkWidget* widget, GdkDragContext* c, gint, gint,
                                           guint time, gpointer data) {
  auto* self = static_cast<GtkPlatformWindow*>(data);
  // A new motion means the drag is still over the window, so the end announced by a leave is
  // cancelled.
  if (self->hover_end_source_ != 0) {
    g_source_remove(self->hover_end_source_);
    self->hover_end_source_ = 0;
  }
  if (!self->drag_paths_requested_) {
    self->drag_paths_requested_ = true;
    gtk_drag_get_data(widget, c, gdk_atom_intern_static_string("text/uri-list"), time);
  }
  // The source needs an answer to each motion to know that a drop would be accepted here; no
  // default handling sends it.
  gdk_drag_status(c, GDK_ACTION_COPY, time);
  return TRUE;
}

void GtkPlatformWindow::on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
  auto* self = static_cast<GtkPlatformWindow*>(data);
  // Starts the wait once; a second leave does not extend it.
  if (self->hover_end_source_ == 0) {
    self->hover_end_source_ = g_timeout_add(50, &on_hover_ended, self);
  }
}

gboolean GtkPlatformWindow::on_hover_ended(gpointer data) {
  auto* self = static_cast<GtkPlatformWindow*>(data);
  self->hover_end_source_ = 0;
  self->drag_paths_requested_ = false;
  // With a drop in progress the leave was only its first half, so no cancellation is reported. The
  // request flag is reset either way, so the next drag asks for its paths again.
  if (!self->dropping_) {
    WindowEvent e;
    e.kind = WindowEvent::Kind::files_hover_cancelled;
    self->emit(std::move(e));
  }
  return G_SOURCE_REMOVE;
}

gboolean GtkPlatformWindow::on_drag_drop(GtkWidget* widget, GdkDragContext* c, gint, gint,
                                         guint time, gpointer data) {
  auto* self = static_cast<GtkPlatformWindow*>(data);
  // Set before the data is requested, since on_drag_data reads it to tell a drop from a hover.
  self->dropping_ = true;
  gtk_drag_get_data(widget, c, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

void GtkPlatformWindow::on_drag_data(GtkWidget*, GdkDragContext* c, gint, gint,
                                     GtkSelectionData* selection, guint, guint time,
                                     gpointer data) {
  auto* self = static_cast<GtkPlatformWindow*>(data);
  // Read once at the start, so the files of one reply are reported as the same kind even though
  // the flag is cleared below.
  bool drop = self->dropping_;
  gchar** uris = gtk_selection_data_get_uris(selection);
  for (gchar** u = uris; u != nullptr && *u != nullptr; ++u) {
    // Only local files can be imported; other URIs are not paths.
    gchar* path = g_filename_from_uri(*u, nullptr, nullptr);
    if (path == nullptr) continue;
    WindowEvent e;
    e.kind = drop ? WindowEvent::Kind::file_dropped : WindowEvent::Kind::file_hovered;
    e.path = path;
    g_free(path);
    self->emit(std::move(e));
  }
  g_strfreev(uris);
  if (drop) {
    self->dropping_ = false;
    self->drag_paths_requested_ = false;
    // Ends the drag for the source, even when no URI was a local file. The third argument tells it
    // to keep its data.
    gtk_drag_finish(c, TRUE, FALSE, time);
  }
}

// Xlib calls this when the connection breaks. While a loop runs, display_lost ends the process
// after the handler has saved; before or after that, the output is flushed and the process ends
// directly.
int on_display_lost(Display*) {
  if (g_running_loop != nullptr) g_running_loop->display_lost();
  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace

// Prepares GDK and makes the loop. The environment is set before gtk_init_check, because GDK reads
// it while it starts. The scale is forced over an existing value, while a backend already chosen
// in the environment is kept. The loop comes last, since it needs an initialized GTK.
Result<std::unique_ptr<EventLoop>> create_event_loop() {
  // Every size is handled in device pixels; the scale comes from the font DPI.
  ::setenv("GDK_SCALE", "1", 1);
  ::setenv("GDK_BACKEND", "x11", 0);
  // This variant returns false where gtk_init would end the process, so a missing display becomes
  // an error the caller can handle.
  if (!gtk_init_check(nullptr, nullptr)) {
    return fail(Error::other("no display could be opened"));
  }
  // GDK's own handler would exit at once; the session's data comes first.
  XSetIOErrorHandler(&on_display_lost);
  return std::unique_ptr<EventLoop>(std::make_unique<GtkLoop>());
}

}  // namespace zib::platform
