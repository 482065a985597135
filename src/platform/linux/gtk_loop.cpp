#include "platform/linux/gtk_layer.h"

namespace zib::platform {
namespace gtk {

double desktop_scale() {
  gint dpi = -1;
  g_object_get(gtk_settings_get_default(), "gtk-xft-dpi", &dpi, nullptr);
  if (dpi <= 0) return 1.0;
  double s = dpi / 1024.0 / 96.0;
  return (std::isfinite(s) && s >= 0.5 && s <= 8.0) ? s : 1.0;
}

namespace {

// The loop that runs, for the handler of a lost display connection.
GtkLoop* g_running_loop = nullptr;

GSourceFuncs queue_funcs = {};
GSourceFuncs tick_funcs = {};

}  // namespace

GtkLoop::GtkLoop() {
  queue_ = std::make_shared<EventQueue>([] { g_main_context_wakeup(nullptr); });
  // Caught from the moment the loop exists: a session that ends while the
  // application starts is handled as soon as the loop runs.
  // Ctrl+C in a terminal (SIGINT) ends it the same way, not as a crash.
  for (int signal : {SIGTERM, SIGHUP, SIGINT}) g_unix_signal_add(signal, &GtkLoop::on_signal, this);
}

GtkLoop::~GtkLoop() {
  queue_->close();
  for (GSource* s : {queue_source_, tick_source_}) {
    if (s != nullptr) {
      g_source_destroy(s);
      g_source_unref(s);
    }
  }
}

gboolean GtkLoop::queue_prepare(GSource* source, gint* timeout) {
  *timeout = -1;
  return !reinterpret_cast<QueueSource*>(source)->loop->queue_->empty();
}

gboolean GtkLoop::queue_check(GSource* source) {
  return !reinterpret_cast<QueueSource*>(source)->loop->queue_->empty();
}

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
  g_source_set_ready_time(source, -1);
  if (self->handler_ == nullptr || self->exiting_) return G_SOURCE_CONTINUE;
  std::optional<Instant> wake = self->handler_->about_to_wait(*self);
  if (self->exiting_) return G_SOURCE_CONTINUE;
  if (wake) {
    // GLib's monotonic clock is CLOCK_MONOTONIC, as is steady_clock here.
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(wake->time_since_epoch());
    gint64 at = std::max<gint64>(us.count() + 1, 0);
    g_source_set_ready_time(source, at);
  }
  return G_SOURCE_CONTINUE;
}

gboolean GtkLoop::on_signal(gpointer data) {
  auto* self = static_cast<GtkLoop*>(data);
  if (self->handler_ != nullptr && !self->exiting_) {
    self->handler_->session_ending(*self);
    self->want_tick();
  }
  return G_SOURCE_CONTINUE;
}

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
  g_source_set_ready_time(tick_source_, 0);
  g_source_attach(tick_source_, nullptr);

  main_loop_ = g_main_loop_new(nullptr, FALSE);
  g_running_loop = this;
  handler.resumed(*this);
  if (!exiting_) g_main_loop_run(main_loop_);
  g_main_loop_unref(main_loop_);
  g_running_loop = nullptr;
  main_loop_ = nullptr;
  queue_->close();
  handler_ = nullptr;
  return {};
}

namespace {

int on_display_lost(Display*) {
  if (g_running_loop != nullptr) g_running_loop->display_lost();
  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace
}  // namespace gtk

Result<std::unique_ptr<EventLoop>> create_event_loop() {
  // Every size is handled in device pixels; the scale comes from the font DPI.
  ::setenv("GDK_SCALE", "1", 1);
  ::setenv("GDK_BACKEND", "x11", 0);
  if (!gtk_init_check(nullptr, nullptr)) {
    return fail(Error::other("no display could be opened"));
  }
  // GDK's own handler would exit at once; the session's data comes first.
  XSetIOErrorHandler(&gtk::on_display_lost);
  return std::unique_ptr<EventLoop>(std::make_unique<gtk::GtkLoop>());
}

}  // namespace zib::platform
