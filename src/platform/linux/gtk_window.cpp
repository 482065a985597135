/*
 * Creates a GTK 3 top-level window with one focusable canvas, shows pixels from a cairo backbuffer
 * and turns GTK signals into WindowEvent values for the loop. Pixels flow from present_at or
 * present_argb32_at through copy_into_backbuffer to a queued draw, where on_draw paints them.
 * Input flows the other way: a static handler gets the window back from its data pointer, fills an
 * event and calls emit. Redraw and drag-leave timers hold a raw pointer to the window, so the
 * destructor removes them before the widgets go. A map of live windows lets a dialog find its
 * owner by id.
 */
#include "platform/linux/cairo_pixels.h"
#include "platform/linux/gtk_a11y.h"
#include "platform/linux/gtk_layer.h"

namespace zib::platform::gtk {

namespace {

// Ids start at 1 and each new window takes the next value, so a closed window's id does not come
// to name a later one.
std::atomic<WindowId> next_window_id{1};

// The live windows by id, so that a dialog can name its owner (UI thread only).
std::map<WindowId, GtkWidget*>& live_windows() {
  // Allocated on first use and not freed, so the map is still there for a window destroyed during
  // static destruction, whose destructor erases its entry.
  static auto* windows = new std::map<WindowId, GtkWidget*>;
  return *windows;
}

}  // namespace

GtkPlatformWindow::GtkPlatformWindow(GtkLoop& loop, const WindowAttributes& attributes)
    : loop_(loop), id_(next_window_id++) {
  // Read before anything is sized: the width, height and size limits below are logical values
  // multiplied by this scale.
  scale_ = desktop_scale();
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // Takes a reference of our own, so window_ remains a valid pointer through gtk_widget_destroy in
  // the destructor, which gives the reference back last.
  g_object_ref_sink(window_);
  gtk_window_set_title(GTK_WINDOW(window_), attributes.title.c_str());
  gtk_window_set_decorated(GTK_WINDOW(window_), attributes.decorated);
  // The visual has to be chosen before the window is realized. Without an RGBA visual or a running
  // compositor alpha_ stays false, and the backbuffer is then made opaque, so a transparent
  // request falls back to an ordinary window.
  if (attributes.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window_);
    GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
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
  if (attributes.dialog) {
    gtk_window_set_type_hint(GTK_WINDOW(window_), GDK_WINDOW_TYPE_HINT_DIALOG);
    gtk_window_set_keep_above(GTK_WINDOW(window_), TRUE);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), TRUE);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(window_), TRUE);
    // The owner is named by id, not by pointer. If that window has closed meanwhile, the lookup
    // finds nothing and the dialog opens without a parent.
    if (attributes.owner) {
      auto owner = live_windows().find(*attributes.owner);
      if (owner != live_windows().end())
        gtk_window_set_transient_for(GTK_WINDOW(window_), GTK_WINDOW(owner->second));
    }
  }
  gtk_window_set_resizable(GTK_WINDOW(window_), attributes.resizable);
  // Logical size to device pixels, rounded and at least 1: a width of 800 at scale 1.5 gives 1200,
  // and a width of 0 gives 1.
  int w = std::max(1, static_cast<int>(std::lround(attributes.width * scale_)));
  int h = std::max(1, static_cast<int>(std::lround(attributes.height * scale_)));
  gtk_window_set_default_size(GTK_WINDOW(window_), w, h);
  // GTK sizes a non-resizable window by its size request and not by the default size, so a fixed
  // window needs both calls.
  if (!attributes.resizable) gtk_widget_set_size_request(window_, w, h);
  set_size_limits(attributes.min_width, attributes.min_height, attributes.max_width,
                  attributes.max_height);
  if (attributes.position) {
    gtk_window_move(GTK_WINDOW(window_), attributes.position->x, attributes.position->y);
  }
  if (!attributes.icon_png.empty()) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader != nullptr) {
      auto* bytes = reinterpret_cast<const guchar*>(attributes.icon_png.data());
      // The pixbuf is complete only once the loader is closed, hence write, close, then get. Bad
      // PNG data ends the chain early and leaves the window without this icon. The pixbuf belongs
      // to the loader; the window holds its own reference, so the loader can be released
      // afterwards.
      if (gdk_pixbuf_loader_write(loader, bytes, attributes.icon_png.size(), nullptr) &&
          gdk_pixbuf_loader_close(loader, nullptr)) {
        if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) {
          gtk_window_set_icon(GTK_WINDOW(window_), icon);
        }
      }
      g_object_unref(loader);
    }
  }
  area_ = new_accessible_canvas();
  // The canvas paints its whole surface itself in on_draw, so GTK must not put a themed background
  // under it.
  gtk_widget_set_app_paintable(area_, TRUE);
  gtk_widget_set_can_focus(area_, TRUE);
  // GDK delivers these events only to widgets that ask for them. The gesture mask is what makes
  // pinches reach on_any_event.
  gtk_widget_add_events(area_, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK |
                                   GDK_BUTTON_RELEASE_MASK | GDK_LEAVE_NOTIFY_MASK |
                                   GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK | GDK_KEY_PRESS_MASK |
                                   GDK_KEY_RELEASE_MASK | GDK_TOUCHPAD_GESTURE_MASK);
  gtk_container_add(GTK_CONTAINER(window_), area_);
  im_ = gtk_im_multicontext_new();
  g_signal_connect(area_, "realize", G_CALLBACK(on_realize), this);
  g_signal_connect(im_, "commit", G_CALLBACK(on_ime_commit), this);
  g_signal_connect(im_, "preedit-changed", G_CALLBACK(on_ime_preedit), this);
  // The size and the backbuffer are set before the draw and size-allocate handlers are connected,
  // so on_draw has a surface from its first call. A first allocation of the same size is then no
  // change and sends no resized event.
  size_ = {w, h};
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
  g_signal_connect(area_, "event", G_CALLBACK(on_any_event), this);
  static GtkTargetEntry uri_list = {const_cast<gchar*>("text/uri-list"), 0, 0};
  // With no default behaviour requested, GTK neither answers the drag source nor fetches the data.
  // The drag handlers below do both: gdk_drag_status during the motion, gtk_drag_finish after the
  // drop.
  gtk_drag_dest_set(area_, GtkDestDefaults(0), &uri_list, 1, GDK_ACTION_COPY);
  // The settings object is shared by the whole process and outlives this window, so the destructor
  // has to disconnect this handler explicitly.
  g_signal_connect(gtk_settings_get_default(), "notify::gtk-xft-dpi", G_CALLBACK(on_dpi_changed),
                   this);
  g_signal_connect(area_, "drag-motion", G_CALLBACK(on_drag_motion), this);
  g_signal_connect(area_, "drag-leave", G_CALLBACK(on_drag_leave), this);
  g_signal_connect(area_, "drag-drop", G_CALLBACK(on_drag_drop), this);
  g_signal_connect(area_, "drag-data-received", G_CALLBACK(on_drag_data), this);
  g_signal_connect(area_, "query-tooltip", G_CALLBACK(on_query_tooltip), this);

  live_windows()[id_] = window_;
  // Showing comes last because it can realize and allocate the widgets at once, which already runs
  // the handlers connected above.
  if (attributes.visible) gtk_widget_show_all(window_);
}

// Teardown goes from the outside in. First nothing can find or call this object any more: the map
// entry, the pending sources and the signal connections go. Then the widgets are destroyed, which
// itself emits signals that must not reach a half-dead object. The surface and the label that the
// handlers used are released at the end.
GtkPlatformWindow::~GtkPlatformWindow() {
  live_windows().erase(id_);
  if (redraw_source_ != 0) g_source_remove(redraw_source_);
  if (hover_end_source_ != 0) g_source_remove(hover_end_source_);
  g_signal_handlers_disconnect_by_data(gtk_settings_get_default(), this);
  g_signal_handlers_disconnect_by_data(im_, this);
  // The input context refers to the canvas's GdkWindow, so it lets go of it while that window
  // still exists.
  gtk_im_context_set_client_window(im_, nullptr);
  g_object_unref(im_);
  g_signal_handlers_disconnect_by_data(area_, this);
  g_signal_handlers_disconnect_by_data(window_, this);
  gtk_widget_destroy(window_);
  g_object_unref(window_);
  if (backbuffer_ != nullptr) cairo_surface_destroy(backbuffer_);
  if (tooltip_label_ != nullptr) g_object_unref(tooltip_label_);
}

// A mapped window reports its extents with the window manager's border and title bar. Before that
// there is no frame to measure, so the position is combined with the inner size.
PixelRect GtkPlatformWindow::outer_frame() const {
  GdkWindow* gdk = gtk_widget_get_window(window_);
  if (gdk != nullptr && gtk_widget_get_mapped(window_)) {
    GdkRectangle r;
    gdk_window_get_frame_extents(gdk, &r);
    return {r.x, r.y, r.width, r.height};
  }
  PixelPoint at = outer_position();
  return {at.x, at.y, size_.width, size_.height};
}

std::optional<PixelRect> GtkPlatformWindow::work_area() const {
  GdkDisplay* display = gtk_widget_get_display(window_);
  if (display == nullptr) return std::nullopt;
  PixelRect frame = outer_frame();
  // The centre of the frame picks the monitor, so a window across two screens belongs to the one
  // holding its middle. With a frame at x 1800 and width 400 the tested point is x 2000, which
  // lies on the second of two 1920-wide screens side by side.
  GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, frame.x + frame.width / 2,
                                                         frame.y + frame.height / 2);
  if (monitor == nullptr) return std::nullopt;
  GdkRectangle r;
  gdk_monitor_get_workarea(monitor, &r);
  return PixelRect{r.x, r.y, r.width, r.height};
}

void GtkPlatformWindow::set_resizable(bool resizable) {
  gtk_window_set_resizable(GTK_WINDOW(window_), resizable);
  // A fixed window holds its size through a size request; a resizable one
  // must not, or it could never shrink below it.
  if (resizable) {
    gtk_widget_set_size_request(window_, -1, -1);
  } else {
    // The current size is pinned, because GTK would otherwise shrink a fixed window to what its
    // content requests.
    gtk_widget_set_size_request(window_, size_.width, size_.height);
  }
}

void GtkPlatformWindow::set_size_limits(double min_width, double min_height, double max_width,
                                        double max_height) {
  GdkGeometry geometry = {};
  int hints = 0;
  if (min_width > 0 || min_height > 0) {
    geometry.min_width = static_cast<int>(std::lround(min_width * scale_));
    geometry.min_height = static_cast<int>(std::lround(min_height * scale_));
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (max_width > 0 && max_height > 0) {
    geometry.max_width = static_cast<int>(std::lround(max_width * scale_));
    geometry.max_height = static_cast<int>(std::lround(max_height * scale_));
    hints |= GDK_HINT_MAX_SIZE;
  }
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GdkWindowHints(hints));
}

void GtkPlatformWindow::set_native_tooltips(std::vector<Tooltip> tooltips) {
  tooltips_ = std::move(tooltips);
  // An empty list turns tooltip queries off for the canvas. The query triggered next makes GTK ask
  // again at once, so a tooltip already on screen follows the new list without a pointer move.
  gtk_widget_set_has_tooltip(area_, !tooltips_.empty());
  gtk_widget_trigger_tooltip_query(area_);
}

gboolean GtkPlatformWindow::on_query_tooltip(GtkWidget*, gint x, gint y, gboolean keyboard,
                                             GtkTooltip* tooltip, gpointer data) {
  auto* self = static_cast<GtkPlatformWindow*>(data);
  // A query from the keyboard carries no pointer position to test against the rectangles.
  if (keyboard) return FALSE;
  // The pointer comes in device pixels and the rectangles are logical: x 150 at scale 1.5 is
  // tested as 100.
  double s = self->scale_, lx = x / s, ly = y / s;
  for (const Tooltip& t : self->tooltips_) {
    // Left and top edges belong to a rectangle, right and bottom do not, so neighbours that share
    // an edge do not both match. Where rectangles overlap, the first in the list wins.
    if (lx < t.x0 || lx >= t.x1 || ly < t.y0 || ly >= t.y1) continue;
    // Plain text, never markup: an "&" or "<" in a name shows as it is.
    // Long texts wrap at 360 logical pixels.
    if (self->tooltip_label_ == nullptr) {
      self->tooltip_label_ = gtk_label_new(nullptr);
      // Our own reference keeps the label alive when GTK takes it out of the tooltip, so one label
      // serves later queries until the destructor releases it.
      g_object_ref_sink(self->tooltip_label_);
      gtk_label_set_line_wrap(GTK_LABEL(self->tooltip_label_), TRUE);
      gtk_label_set_xalign(GTK_LABEL(self->tooltip_label_), 0);
    }
    GtkWidget* label = self->tooltip_label_;
    gtk_label_set_text(GTK_LABEL(label), t.text.c_str());
    int natural_px = 0;
    PangoLayout* layout = gtk_widget_create_pango_layout(label, t.text.c_str());
    pango_layout_get_pixel_size(layout, &natural_px, nullptr);
    g_object_unref(layout);
    const int wrap_px = static_cast<int>(360 * s);
    // Only a text wider than the limit gets a fixed width. At scale 1.5 the limit is 540 pixels: a
    // text of 700 wraps at 540, one of 200 passes -1 and keeps its natural width. The reset also
    // clears a width left by an earlier long text.
    gtk_widget_set_size_request(label, natural_px > wrap_px ? wrap_px : -1, -1);
    gtk_tooltip_set_custom(tooltip, label);
    // Leaving the rectangle asks again, so the next region gets its own text.
    const PixelRect r = tooltip_device_rect(t, s);
    GdkRectangle area{r.x, r.y, r.width, r.height};
    gtk_tooltip_set_tip_area(tooltip, &area);
    return TRUE;
  }
  return FALSE;
}

void GtkPlatformWindow::emit(WindowEvent event) {
  event.window = id_;
  loop_.window_event(event);
}

void GtkPlatformWindow::note_modifiers(guint state) {
  std::uint32_t bits = modifier_bits(state);
  // Pointer events call this with the modifier state they carry, so a change made while another
  // window had the focus is noticed at the next one. An unchanged state sends nothing.
  if (bits == modifiers_) return;
  modifiers_ = bits;
  WindowEvent e;
  e.kind = WindowEvent::Kind::modifiers_changed;
  e.modifiers = bits;
  emit(std::move(e));
}

// Replaces the surface and keeps the old picture at the top left, so a draw before the
// application's next frame still shows something. Cairo clears a new surface to zero: added space
// is transparent with alpha and black without. Sizes below 1 are raised to 1 to get a usable
// surface.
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

std::unique_ptr<A11yAdapter> GtkPlatformWindow::attach_accessibility(A11ySink sink) {
  return attach_canvas_accessibility(area_, std::move(sink));
}

void GtkPlatformWindow::request_redraw() {
  // A non-zero id means a redraw is already queued, so several requests before it runs produce one
  // redraw_requested event.
  if (redraw_source_ != 0) return;
  // The redraw runs after the pending input, at GTK's redraw priority.
  redraw_source_ = g_idle_add_full(GDK_PRIORITY_REDRAW, &on_redraw_idle, this, nullptr);
}

gboolean GtkPlatformWindow::on_redraw_idle(gpointer data) {
  auto* self = static_cast<GtkPlatformWindow*>(data);
  // Cleared before the event goes out, so a handler that asks for another frame queues a new
  // source. It also keeps the destructor from removing a source that GLib drops by itself on
  // return.
  self->redraw_source_ = 0;
  self->redraw_now();
  return G_SOURCE_REMOVE;
}

void GtkPlatformWindow::redraw_now() {
  WindowEvent e;
  e.kind = WindowEvent::Kind::redraw_requested;
  emit(std::move(e));
}

// Copies the part of a width × height rectangle at (x, y) that falls in the
// backbuffer, one row at a time: copy_row(source row, source column, out, count).
template <class CopyRow>
static void copy_into_backbuffer(cairo_surface_t* backbuffer, GtkWidget* area, int x, int y,
                                 int width, int height, CopyRow copy_row) {
  // Cairo must finish its own drawing before the pixels are touched directly, and must be told
  // afterwards through mark_dirty that they changed.
  cairo_surface_flush(backbuffer);
  int bw = cairo_image_surface_get_width(backbuffer);
  int bh = cairo_image_surface_get_height(backbuffer);
  int bstride = cairo_image_surface_get_stride(backbuffer);
  unsigned char* dst = cairo_image_surface_get_data(backbuffer);
  // Clips the rectangle to the surface. For x -10 and width 50 on a surface 100 wide, x0 is 0 and
  // x1 is 40, so 40 pixels are copied starting at source column 10. The lower bound x0 for x1
  // keeps the count from going negative when the rectangle lies wholly outside.
  int x0 = std::clamp(x, 0, bw), y0 = std::clamp(y, 0, bh);
  int x1 = std::clamp(x + width, x0, bw), y1 = std::clamp(y + height, y0, bh);
  for (int row = y0; row < y1; ++row) {
    auto* out =
        reinterpret_cast<std::uint32_t*>(dst + static_cast<std::size_t>(row) * bstride) + x0;
    copy_row(row - y, x0 - x, out, x1 - x0);
  }
  cairo_surface_mark_dirty(backbuffer);
  if (x1 > x0 && y1 > y0) gtk_widget_queue_draw_area(area, x0, y0, x1 - x0, y1 - y0);
}

void GtkPlatformWindow::present_at(int x, int y, const std::uint8_t* pixels, int width, int height,
                                   std::size_t stride) {
  if (backbuffer_ == nullptr || pixels == nullptr) return;
  copy_into_backbuffer(backbuffer_, area_, x, y, width, height,
                       [&](int row, int col, std::uint32_t* out, int count) {
                         // Here the stride counts bytes and a pixel takes 4 of them, so both
                         // offsets are byte offsets into the source.
                         rgba_row_to_cairo(
                             pixels + std::size_t(row) * stride + std::size_t(col) * 4, out, count,
                             alpha_);
                       });
}

void GtkPlatformWindow::present_argb32_at(int x, int y, const std::uint32_t* pixels, int width,
                                          int height, std::size_t stride_px) {
  if (backbuffer_ == nullptr || pixels == nullptr) return;
  copy_into_backbuffer(backbuffer_, area_, x, y, width, height,
                       [&](int row, int col, std::uint32_t* out, int count) {
                         // The source is an array of 32-bit words and stride_px counts words, so
                         // the column is added without a factor of 4.
                         argb32_row_to_cairo(pixels + std::size_t(row) * stride_px + col, out,
                                             count, alpha_);
                       });
}

gboolean GtkPlatformWindow::on_draw(GtkWidget*, cairo_t* cr, gpointer data) {
  auto* self = static_cast<GtkPlatformWindow*>(data);
  cairo_set_source_surface(cr, self->backbuffer_, 0, 0);
  // The source operator replaces the target pixels together with their alpha. Blending over them
  // would leave earlier content visible through transparent parts.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  return TRUE;
}

void GtkPlatformWindow::on_size_allocate(GtkWidget*, GdkRectangle* a, gpointer data) {
  auto* self = static_cast<GtkPlatformWindow*>(data);
  // GTK allocates again for reasons other than a resize; an equal size must not cost a new surface
  // or an event.
  if (a->width == self->size_.width && a->height == self->size_.height) return;
  self->size_ = {a->width, a->height};
  // The surface is replaced before the event is sent, so a handler that presents at once writes
  // into the new size.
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
  // Configure events also arrive for size changes. Those are reported by on_size_allocate, so only
  // a new position is passed on here.
  if (e->x != self->position_.x || e->y != self->position_.y) {
    self->position_ = {e->x, e->y};
    WindowEvent m;
    m.kind = WindowEvent::Kind::moved;
    m.x = e->x;
    m.y = e->y;
    self->emit(std::move(m));
  }
  // FALSE lets GTK's own configure handling run, which it needs to follow the window's size.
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
  // The release of a key still held now goes to another window. Without the reset its code would
  // stay in the set.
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
  // A shape chosen before the canvas had a GdkWindow was only stored by set_cursor; it takes
  // effect here.
  self->apply_cursor();
}

void GtkPlatformWindow::set_cursor(PointerShape shape) {
  if (shape == cursor_) return;
  cursor_ = shape;
  apply_cursor();
}

void GtkPlatformWindow::apply_cursor() {
  GdkWindow* gdk = gtk_widget_get_window(area_);
  if (gdk == nullptr) return;  // set when the area is realized
  const char* name = "default";
  switch (cursor_) {
    case PointerShape::arrow:
      break;
    case PointerShape::hand:
      name = "pointer";
      break;
    case PointerShape::resize_ew:
      name = "ew-resize";
      break;
    case PointerShape::zoom_in:
      name = "zoom-in";
      break;
  }
  // A theme without the shape gives none: the window's default arrow shows.
  GdkCursor* cursor = gdk_cursor_new_from_name(gdk_window_get_display(gdk), name);
  gdk_window_set_cursor(gdk, cursor);
  if (cursor != nullptr) g_object_unref(cursor);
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
  // Crossings caused by a grab starting or ending come without the pointer leaving the canvas, so
  // they are not reported.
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
  // The focus moves to the canvas on press, before the event is sent.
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
      gdk_event_get_scroll_deltas(reinterpret_cast<GdkEvent*>(s), &dx, &dy);
      // GDK counts down and right as positive, the opposite of the convention here, so the signs
      // are turned.
      e.dx = -dx;
      e.dy = -dy;
      break;
    }
  }
  self->emit(std::move(e));
  return TRUE;
}

// Touchpad pinches come only through the generic event signal.
gboolean GtkPlatformWindow::on_any_event(GtkWidget*, GdkEvent* event, gpointer data) {
  // This signal comes before the specific ones for the same event. Returning FALSE for other types
  // lets motion, button and scroll handlers still run.
  if (event->type != GDK_TOUCHPAD_PINCH) return FALSE;
  auto* self = static_cast<GtkPlatformWindow*>(data);
  const GdkEventTouchpadPinch& p = event->touchpad_pinch;
  if (p.phase == GDK_TOUCHPAD_GESTURE_PHASE_BEGIN) self->pinch_.begin();
  if (p.phase != GDK_TOUCHPAD_GESTURE_PHASE_UPDATE) return TRUE;
  WindowEvent e;
  e.kind = WindowEvent::Kind::pinch;
  e.x = p.x;
  e.y = p.y;
  e.modifiers = modifier_bits(p.state);
  // GDK gives the scale relative to the start of the gesture, so pinch_ is restarted at each begin
  // and turns the running scale into a step for this event. A step of 0 is not sent.
  e.pinch_delta = self->pinch_.update(p.scale);
  if (e.pinch_delta != 0) self->emit(std::move(e));
  return TRUE;
}

void GtkPlatformWindow::on_dpi_changed(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<GtkPlatformWindow*>(data);
  double scale = desktop_scale();
  // The setting can change without changing the scale, for instance when both values fall outside
  // the accepted range.
  if (scale == self->scale_) return;
  self->scale_ = scale;
  WindowEvent e;
  e.kind = WindowEvent::Kind::scale_changed;
  self->emit(std::move(e));
  self->request_redraw();
}

gboolean GtkPlatformWindow::on_drag_motion(GtkWidget* widget, GdkDragContext* c, gint, gint,
                                           guint time, gpointer data) {
  // A clip dragged out of our own window is no file for it to import.
  if (gtk_drag_get_source_widget(c) != nullptr) return FALSE;
  auto* self = static_cast<GtkPlatformWindow*>(data);
  // The pointer is back within the waiting time after a leave, so the pending end of the hover is
  // called off.
  if (self->hover_end_source_ != 0) {
    g_source_remove(self->hover_end_source_);
    self->hover_end_source_ = 0;
  }
  // Motion arrives many times in a drag, but the paths are requested once; on_drag_data then sends
  // them as file_hovered.
  if (!self->drag_paths_requested_) {
    self->drag_paths_requested_ = true;
    gtk_drag_get_data(widget, c, gdk_atom_intern_static_string("text/uri-list"), time);
  }
  gdk_drag_status(c, GDK_ACTION_COPY, time);
  return TRUE;
}

void GtkPlatformWindow::on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
  auto* self = static_cast<GtkPlatformWindow*>(data);
  if (self->hover_end_source_ == 0) {
    // GTK sends a leave before a drop too, and the two look the same here. The 50 ms wait gives
    // on_drag_drop time to set dropping_ before on_hover_ended decides.
    self->hover_end_source_ = g_timeout_add(50, &on_hover_ended, self);
  }
}

gboolean GtkPlatformWindow::on_hover_ended(gpointer data) {
  auto* self = static_cast<GtkPlatformWindow*>(data);
  self->hover_end_source_ = 0;
  self->drag_paths_requested_ = false;
  if (!self->dropping_) {
    WindowEvent e;
    e.kind = WindowEvent::Kind::files_hover_cancelled;
    self->emit(std::move(e));
  }
  return G_SOURCE_REMOVE;
}

gboolean GtkPlatformWindow::on_drag_drop(GtkWidget* widget, GdkDragContext* c, gint, gint,
                                         guint time, gpointer data) {
  if (gtk_drag_get_source_widget(c) != nullptr) return FALSE;
  auto* self = static_cast<GtkPlatformWindow*>(data);
  self->dropping_ = true;
  // The data is asked for again because on_drag_data sends file_dropped only for a reply that
  // arrives with dropping_ set.
  gtk_drag_get_data(widget, c, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

void GtkPlatformWindow::on_drag_data(GtkWidget*, GdkDragContext* c, gint, gint,
                                     GtkSelectionData* selection, guint, guint time,
                                     gpointer data) {
  auto* self = static_cast<GtkPlatformWindow*>(data);
  bool drop = self->dropping_;
  gchar** uris = gtk_selection_data_get_uris(selection);
  // A failed transfer gives a null list, which the loop and g_strfreev both accept. Several files
  // produce one event each, in the order of the list.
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
    // Tells the source that the drop succeeded and that it must not delete its data, since this
    // was a copy.
    gtk_drag_finish(c, TRUE, FALSE, time);
  }
}

}  // namespace zib::platform::gtk
