// The shell on a Linux desktop: the GTK clipboard (file URIs in the forms file
// managers and music programs read), GtkFileChooserNative for Save-as (shown
// without a nested main loop), the file manager through D-Bus
// org.freedesktop.FileManager1 (else the folder opened with its default
// application), and GTK drags out of our drawing areas.
#include <gio/gio.h>

#include <memory>

#include "platform/linux/gtk_layer.h"
#include "platform/shell.h"

namespace zib::platform {

std::string file_uri(const fs::path& file) {
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(fs::absolute(file).c_str(), nullptr, &error);
  if (uri == nullptr) {
    g_clear_error(&error);
    return {};
  }
  std::string out(uri);
  g_free(uri);
  return out;
}

namespace {

// What the clipboard hands out while we own it.
struct ClipboardOffer {
  std::string uri;   // empty for a text offer
  std::string text;  // the path, or the copied text
};

// These numbers go out with each target entry and come back as `info` in clipboard_get, which
// picks the format by them. The three text targets share kPlainText.
enum ClipboardTarget : guint { kGnomeCopiedFiles = 1, kUriList, kPlainText };

// GTK calls this whenever a program asks for the contents, perhaps several times for one offer, so
// the offer is only read here and stays owned by the clipboard.
void clipboard_get(GtkClipboard*, GtkSelectionData* data, guint info, gpointer user) {
  const auto* offer = static_cast<const ClipboardOffer*>(user);
  std::string payload;
  switch (info) {
    case kGnomeCopiedFiles:
      // The first line names the operation, copy as opposed to cut, and the URI follows with no
      // newline after it.
      payload = "copy\n" + offer->uri;
      break;
    case kUriList:
      // Lines of text/uri-list end in CR LF, the last one included.
      payload = offer->uri + "\r\n";
      break;
    default:
      gtk_selection_data_set_text(data, offer->text.c_str(), static_cast<gint>(offer->text.size()));
      return;
  }
  // Answers with the very target that was asked for as the type; 8 is the bits per unit, meaning
  // plain bytes.
  gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                         reinterpret_cast<const guchar*>(payload.data()),
                         static_cast<gint>(payload.size()));
}

// Runs when the contents are replaced or another program takes the clipboard; this ends the life
// of the offer allocated in offer_on_clipboard.
void clipboard_clear(GtkClipboard*, gpointer user) {
  delete static_cast<ClipboardOffer*>(user);
}

GtkClipboard* main_clipboard() {
  if (gdk_display_get_default() == nullptr) return nullptr;
  return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
}

// Takes over the clipboard with the offer. A file is offered as URI formats and as text holding
// its path; an offer with an empty URI gets the text targets alone, so clipboard_get is never
// asked for a URI it doesn't have.
bool offer_on_clipboard(ClipboardOffer offer) {
  GtkClipboard* clipboard = main_clipboard();
  if (clipboard == nullptr) return false;
  std::vector<GtkTargetEntry> targets;
  if (!offer.uri.empty()) {
    targets.push_back({const_cast<gchar*>("x-special/gnome-copied-files"), 0, kGnomeCopiedFiles});
    targets.push_back({const_cast<gchar*>("text/uri-list"), 0, kUriList});
  }
  targets.push_back({const_cast<gchar*>("UTF8_STRING"), 0, kPlainText});
  targets.push_back({const_cast<gchar*>("text/plain;charset=utf-8"), 0, kPlainText});
  targets.push_back({const_cast<gchar*>("STRING"), 0, kPlainText});
  // On the heap because GTK reads it long after this function returns.
  auto* held = new ClipboardOffer(std::move(offer));
  if (!gtk_clipboard_set_with_data(clipboard, targets.data(), static_cast<guint>(targets.size()),
                                   clipboard_get, clipboard_clear, held)) {
    // When GTK refuses the data it ignores both callbacks, so clipboard_clear won't free this.
    delete held;
    return false;
  }
  // A clipboard manager may keep the offer after we quit.
  gtk_clipboard_set_can_store(clipboard, targets.data(), static_cast<gint>(targets.size()));
  return true;
}

// Lives from show_save_dialog until the response, and holds the reference that keeps the native
// dialog alive meanwhile.
struct SaveDialogState {
  GtkFileChooserNative* dialog = nullptr;
  std::function<void(std::optional<fs::path>)> done;
};

// Ends a save dialog: any response but accept, or an accept without a local file name, reports an
// empty optional.
void on_save_response(GtkNativeDialog*, gint response, gpointer user) {
  auto* state = static_cast<SaveDialogState*>(user);
  std::optional<fs::path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(state->dialog))) {
      chosen = fs::path(name);
      g_free(name);
    }
  }
  // The callback is moved out and called last, when dialog and state are already gone, so it may
  // open another dialog or destroy whatever asked for this one.
  auto done = std::move(state->done);
  g_object_unref(state->dialog);
  delete state;
  if (done) done(std::move(chosen));
}

void open_folder_of(const fs::path& file) {
  const std::string uri = file_uri(file.parent_path());
  GError* error = nullptr;
  // Nothing more can be done when no application opens folders.
  if (!uri.empty()) (void)g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error);
  g_clear_error(&error);
}

// Owns the path that reveal_file allocated. The reply's contents don't matter, only that one came;
// an error, such as no file manager on the bus or the timeout, opens the containing folder
// instead.
void on_show_items_reply(GObject* bus, GAsyncResult* result, gpointer user) {
  auto* file = static_cast<fs::path*>(user);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
  if (reply != nullptr) {
    g_variant_unref(reply);
  } else {
    g_clear_error(&error);
    open_folder_of(*file);
  }
  delete file;
}

// One drag out of a drawing area; freed when the drag ends.
struct DragOut {
  GtkWidget* widget = nullptr;
  std::string uri;
  bool failed = false;
  std::function<void(bool)> done;
  // Handler ids, kept because the widget outlives the drag: handlers left connected would run on
  // the next drag with a freed DragOut.
  gulong data_get = 0, failed_handler = 0, end_handler = 0;
  cairo_surface_t* icon = nullptr;
};

void on_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint,
                      gpointer user) {
  auto* drag = static_cast<DragOut*>(user);
  gchar* uris[] = {const_cast<gchar*>(drag->uri.c_str()), nullptr};
  gtk_selection_data_set_uris(data, uris);
}

// GTK emits this before drag-end, so the flag is already set when on_drag_end works out the
// result.
gboolean on_drag_failed(GtkWidget*, GdkDragContext*, GtkDragResult, gpointer user) {
  static_cast<DragOut*>(user)->failed = true;
  return TRUE;  // no snap-back animation
}

// Runs after a drop and after a failure alike, and is where a started drag is released and its
// callback told the outcome.
void on_drag_end(GtkWidget* widget, GdkDragContext* context, gpointer user) {
  auto* drag = static_cast<DragOut*>(user);
  // A drop no target accepted counts as cancelled.
  const bool dropped = !drag->failed && gdk_drag_context_get_selected_action(context) != 0;
  g_signal_handler_disconnect(widget, drag->data_get);
  g_signal_handler_disconnect(widget, drag->failed_handler);
  g_signal_handler_disconnect(widget, drag->end_handler);
  if (drag->icon != nullptr) cairo_surface_destroy(drag->icon);
  auto done = std::move(drag->done);
  delete drag;
  if (done) done(dropped);
}

// Turns the RGBA drag image into a cairo surface the caller must destroy. Null for an empty size,
// too few bytes (a 2 by 3 image needs 24) or a failed allocation; the drag then keeps GTK's
// default icon.
cairo_surface_t* icon_surface(const DragImage& image) {
  if (image.width <= 0 || image.height <= 0 ||
      image.rgba.size() < static_cast<std::size_t>(image.width) * image.height * 4) {
    return nullptr;
  }
  cairo_surface_t* surface =
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, image.width, image.height);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return nullptr;
  }
  cairo_surface_flush(surface);
  unsigned char* rows = cairo_image_surface_get_data(surface);
  // Cairo may pad its rows, so the output steps by stride while the input is packed at width * 4.
  const int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < image.height; ++y) {
    auto* out = reinterpret_cast<std::uint32_t*>(rows + static_cast<std::size_t>(y) * stride);
    const std::uint8_t* in = image.rgba.data() + static_cast<std::size_t>(y) * image.width * 4;
    for (int x = 0; x < image.width; ++x, in += 4) {
      // Bytes 10 20 30 ff (hex) become the word ff102030. Nothing is multiplied here, so the
      // colours must already be premultiplied by alpha, as ARGB32 expects.
      out[x] = (std::uint32_t{in[3]} << 24) | (std::uint32_t{in[0]} << 16) |
               (std::uint32_t{in[1]} << 8) | in[2];
    }
  }
  // Cairo has to be told that the pixels were written behind its back; the flush before the loop
  // is the other half of this.
  cairo_surface_mark_dirty(surface);
  // Moves the surface's origin to the hot spot, which GTK places under the pointer: with a hot
  // spot of (8, 4) the image starts 8 pixels left of it and 4 above.
  cairo_surface_set_device_offset(surface, -image.hot_x, -image.hot_y);
  return surface;
}

using TextDone = std::function<void(std::optional<std::string>)>;

// Takes ownership of the callback from request_clipboard_text. The text belongs to GTK and is
// copied; missing or invalid UTF-8 text gives an empty optional.
void on_clipboard_text(GtkClipboard*, const gchar* text, gpointer user) {
  std::unique_ptr<TextDone> done(static_cast<TextDone*>(user));
  std::optional<std::string> answer;
  if (text != nullptr && g_utf8_validate(text, -1, nullptr)) answer = std::string(text);
  (*done)(std::move(answer));
}

// Keeps no state of its own: what an unfinished operation needs is allocated for it, handed to GTK
// or GIO as user data, and freed by the callback that ends it.
class DesktopShell final : public Shell {
 public:
  bool copy_file_to_clipboard(const fs::path& file) override {
    ClipboardOffer offer{file_uri(file), file.string()};
    if (offer.uri.empty()) return false;
    return offer_on_clipboard(std::move(offer));
  }

  bool copy_text_to_clipboard(std::string_view text) override {
    return offer_on_clipboard({"", std::string(text)});
  }

  // Without a display the callback runs before this returns; otherwise it waits on the heap for
  // on_clipboard_text.
  void request_clipboard_text(TextDone done) override {
    GtkClipboard* clipboard = main_clipboard();
    if (clipboard == nullptr) {
      done(std::nullopt);
      return;
    }
    gtk_clipboard_request_text(clipboard, on_clipboard_text, new TextDone(std::move(done)));
  }

  void show_save_dialog(const SaveDialogRequest& request, Window* owner,
                        std::function<void(std::optional<fs::path>)> done) override {
    if (gdk_display_get_default() == nullptr) {
      done(std::nullopt);
      return;
    }
    // Null for no owner or for another kind of window; the dialog is then shown without a parent.
    auto* gtk_owner = dynamic_cast<gtk::GtkPlatformWindow*>(owner);
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        "Save As", gtk_owner != nullptr ? gtk_owner->gtk_window() : nullptr,
        GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_folder(chooser, request.start_folder.c_str());
    gtk_file_chooser_set_current_name(chooser, request.suggested_name.c_str());
    if (request.filter) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, request.filter->first.c_str());
      gtk_file_filter_add_pattern(filter, request.filter->second.c_str());
      gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    // From here the response handler owns both the state and the dialog, and this function returns
    // without waiting for an answer.
    auto* state = new SaveDialogState{dialog, std::move(done)};
    g_signal_connect(dialog, "response", G_CALLBACK(on_save_response), state);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  }

  void reveal_file(const fs::path& file) override {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    const std::string uri = file_uri(file);
    if (bus == nullptr || uri.empty()) {
      g_clear_error(&error);
      open_folder_of(file);
      return;
    }
    const gchar* uris[] = {uri.c_str(), nullptr};
    // The array must end in null, and its strings are copied into the variant, so `uris` needn't
    // outlive this call. The empty string is the startup id. The reply is awaited for at most 5000
    // ms, without blocking, and the path goes along for the fallback.
    g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems",
                           g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                           nullptr, on_show_items_reply, new fs::path(file));
    // Gives up our reference only; the pending call holds its own.
    g_object_unref(bus);
  }

  // False means no drag began and `done` won't be called. After true, `done` is called from
  // on_drag_end.
  bool drag_file_out(Window& window, const fs::path& file, const DragImage& image,
                     std::function<void(bool dropped)> done) override {
    auto* gtk_window = dynamic_cast<gtk::GtkPlatformWindow*>(&window);
    const std::string uri = file_uri(file);
    if (gtk_window == nullptr || uri.empty()) return false;
    GtkWidget* widget = gtk_window->drawing_area();
    GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add(targets, gdk_atom_intern_static_string("text/uri-list"), 0, 0);
    auto* drag = new DragOut{widget, uri, false, std::move(done)};
    drag->data_get = g_signal_connect(widget, "drag-data-get", G_CALLBACK(on_drag_data_get), drag);
    drag->failed_handler =
        g_signal_connect(widget, "drag-failed", G_CALLBACK(on_drag_failed), drag);
    drag->end_handler = g_signal_connect(widget, "drag-end", G_CALLBACK(on_drag_end), drag);
    // A copy of the event being handled, ours to free. The drag takes its start position from it,
    // as the coordinates are -1; the 1 is the mouse button.
    GdkEvent* event = gtk_get_current_event();
    GdkDragContext* context =
        gtk_drag_begin_with_coordinates(widget, targets, GDK_ACTION_COPY, 1, event, -1, -1);
    if (event != nullptr) gdk_event_free(event);
    gtk_target_list_unref(targets);
    // With no drag begun on_drag_end can't be relied on to clean up, so its work is undone here,
    // minus the callback.
    if (context == nullptr) {
      g_signal_handler_disconnect(widget, drag->data_get);
      g_signal_handler_disconnect(widget, drag->failed_handler);
      g_signal_handler_disconnect(widget, drag->end_handler);
      delete drag;
      return false;
    }
    // The surface stays referenced in the DragOut until on_drag_end destroys it.
    drag->icon = icon_surface(image);
    if (drag->icon != nullptr) gtk_drag_set_icon_surface(context, drag->icon);
    return true;
  }
};

}  // namespace

std::shared_ptr<Shell> make_desktop_shell() {
  return std::make_shared<DesktopShell>();
}

}  // namespace zib::platform
