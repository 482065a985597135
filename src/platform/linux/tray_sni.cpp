// The notification-area icon as a StatusNotifierItem on the session bus: our
// object at /StatusNotifierItem under a name of our own, registered with the
// desktop's org.kde.StatusNotifierWatcher (and again whenever a watcher comes
// back). The panel reads the picture (IconPixmap, ARGB32 in network order) and
// the tooltip as properties and calls Activate, SecondaryActivate and
// ContextMenu for clicks, which give a point, not the icon's rectangle.
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "platform/tray.h"

namespace zib::platform {

namespace {

// Serves as both the watcher's bus name and its interface name in calls.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kItemPath = "/StatusNotifierItem";

// GDBus checks incoming calls and property reads against this description before they reach the
// handlers, so on_method can rely on the argument types. A property added here that is not a
// string needs its own branch in on_get_property, whose fallback is an empty string.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Takes ownership of `error` and frees it, so the caller must not use it afterwards; null is
// accepted.
std::string take_message(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

// a(iiay): none or one picture, ARGB32 with the alpha byte first.
GVariant* pixmap_variant(const std::optional<TrayPicture>& picture) {
  GVariantBuilder pictures;
  g_variant_builder_init(&pictures, G_VARIANT_TYPE("a(iiay)"));
  if (picture && picture->width > 0 && picture->height > 0) {
    std::string argb(picture->rgba.size(), '\0');
    // Moves alpha from last to first in each pixel: bytes 10 20 30 FF become FF 10 20 30. The
    // bound leaves out an incomplete pixel at the end.
    for (std::size_t i = 0; i + 3 < picture->rgba.size(); i += 4) {
      argb[i] = static_cast<char>(picture->rgba[i + 3]);
      argb[i + 1] = static_cast<char>(picture->rgba[i]);
      argb[i + 2] = static_cast<char>(picture->rgba[i + 1]);
      argb[i + 3] = static_cast<char>(picture->rgba[i + 2]);
    }
    // The array is copied into the variant, so `argb` may go out of scope. The "@ay" below takes
    // over the new variant's floating reference.
    GVariant* bytes =
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), sizeof(char));
    g_variant_builder_add(&pictures, "(ii@ay)", picture->width, picture->height, bytes);
  }
  return g_variant_builder_end(&pictures);
}

// One icon on the bus. GDBus holds a pointer to this object as callback data, so it must stay at
// one address from start() until the destructor has withdrawn the callbacks. start() is to be
// called once, after construction.
class StatusNotifierItem final : public TrayIcon {
 public:
  // Takes over the caller's reference to `bus`; the destructor releases it.
  StatusNotifierItem(GDBusConnection* bus, std::string tooltip, std::optional<TrayPicture> picture,
                     std::function<void(TrayClick)> on_click)
      : bus_(bus),
        tooltip_(std::move(tooltip)),
        picture_(std::move(picture)),
        on_click_(std::move(on_click)) {}

  // Also cleans up after a start() that failed halfway: each step is undone only if its field
  // shows that it was done. The watch and the object go first, because their callbacks point at
  // this object.
  ~StatusNotifierItem() override {
    if (watch_ != 0) g_bus_unwatch_name(watch_);
    if (object_ != 0) g_dbus_connection_unregister_object(bus_, object_);
    // The session connection is shared within the process, so dropping our reference may not close
    // it; the name has to be given back explicitly.
    if (!name_.empty()) {
      GVariant* r = g_dbus_connection_call_sync(
          bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "ReleaseName", g_variant_new("(s)", name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 1000,
          nullptr, nullptr);
      if (r != nullptr) g_variant_unref(r);
    }
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }

  // The order matters: the object is exported and the name owned before the watcher hears of them,
  // because the panel may read the properties as soon as it does. On failure, what was already set
  // up stays in the fields for the destructor to undo.
  Result<void> start() {
    GError* error = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
    if (node == nullptr) return fail(Error::other(take_message(error)));
    static const GDBusInterfaceVTable vtable = {
        &StatusNotifierItem::on_method, &StatusNotifierItem::on_get_property, nullptr, {}};
    object_ = g_dbus_connection_register_object(bus_, kItemPath, node->interfaces[0], &vtable, this,
                                                nullptr, &error);
    // The registration keeps its own reference to the interface description, so the parsed node
    // can go.
    g_dbus_node_info_unref(node);
    if (object_ == 0) return fail(Error::other(take_message(error)));

    static std::atomic<int> serial{0};
    // The serial keeps several icons of one process apart: process 4321 asks for names ending in
    // -4321-1, then -4321-2.
    std::string name = fmt::format("org.kde.StatusNotifierItem-{}-{}", ::getpid(), ++serial);
    GVariant* owned = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name.c_str(), 4u /* do not queue */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    if (owned == nullptr) return fail(Error::other(take_message(error)));
    guint32 answer = 0;
    g_variant_get(owned, "(u)", &answer);
    g_variant_unref(owned);
    // Answer 1 means that we are now the name's primary owner. name_ is set only after this check,
    // so the destructor does not try to release a name we never got.
    if (answer != 1) return fail(Error::other("the item's bus name is taken"));
    name_ = std::move(name);

    // The first registration is made synchronously, so that a watcher's refusal makes start() fail
    // instead of leaving an icon that nobody shows.
    if (auto registered = register_with_watcher(); !registered) return registered;
    // A panel that restarts brings its watcher back empty: register again.
    watch_ = g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                            &StatusNotifierItem::on_watcher_appeared, nullptr, this,
                                            nullptr);
    return {};
  }

  // The signal carries no picture: it tells the panel to read IconPixmap again, so picture_ must
  // be replaced before it is sent.
  bool set_picture(const std::optional<TrayPicture>& picture) override {
    picture_ = picture;
    emit("NewIcon");
    return true;
  }

  void set_tooltip(const std::string& text) override {
    // An unchanged text sends no signal, which spares the panel a needless read.
    if (text == tooltip_) return;
    tooltip_ = text;
    emit("NewToolTip");
  }

 private:
  // Blocks the calling thread for up to two seconds in each of its two calls. Only a failed
  // registration is an error; not learning the watcher's owner is tolerated.
  Result<void> register_with_watcher() {
    GError* error = nullptr;
    GVariant* r = g_dbus_connection_call_sync(
        bus_, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
        g_variant_new("(s)", name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000,
        nullptr, &error);
    if (r == nullptr) return fail(Error::other(take_message(error)));
    g_variant_unref(r);
    // Cleared first, so that if the owner cannot be found out, the empty string matches no real
    // bus name and the next watcher to appear is registered with again.
    watcher_owner_.clear();
    GVariant* owner = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetNameOwner", g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(s)"),
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (owner != nullptr) {
      const gchar* unique = nullptr;
      // "&s" lends a pointer into `owner`, so the text is copied before the variant is released.
      g_variant_get(owner, "(&s)", &unique);
      watcher_owner_ = unique;
      g_variant_unref(owner);
    }
    return {};
  }

  // The null destination broadcasts the signal to whoever listens for it, and the null parameters
  // mean that it has no arguments.
  void emit(const char* signal) {
    g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, kItemInterface, signal, nullptr,
                                  nullptr);
  }

  // Any watcher other than the one registered with (a panel that restarted
  // comes back as a new connection) learns of the item again.
  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar* owner,
                                  gpointer data) {
    auto* self = static_cast<StatusNotifierItem*>(data);
    // The watch also reports a watcher that is already there when it begins; comparing unique
    // names keeps that report from registering the item a second time.
    if (owner == nullptr || self->watcher_owner_ == owner) return;
    (void)self->register_with_watcher();
  }

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<StatusNotifierItem*>(data);
    // The three kinds of click end in the same callback, which is not told which one it was.
    // Scroll is answered but otherwise ignored.
    const bool click = std::strcmp(method, "Activate") == 0 ||
                       std::strcmp(method, "SecondaryActivate") == 0 ||
                       std::strcmp(method, "ContextMenu") == 0;
    // Replies before the click callback runs, so that the panel does not wait for whatever the
    // callback does. The reply also gives up our reference to the invocation.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (!click) return;
    gint32 x = 0, y = 0;
    // Read only for clicks: Scroll's parameters are an integer and a string, which do not fit
    // "(ii)".
    g_variant_get(parameters, "(ii)", &x, &y);
    if (self->on_click_) self->on_click_(TrayClick{double(x), double(y), 0, 0});
  }

  // Returns a new variant for each read, which GDBus takes over. The values come from the current
  // fields, so a read after NewIcon or NewToolTip sees the new state.
  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* property, GError**, gpointer data) {
    auto* self = static_cast<StatusNotifierItem*>(data);
    auto is = [property](const char* name) { return std::strcmp(property, name) == 0; };
    if (is("Category")) return g_variant_new_string("ApplicationStatus");
    if (is("Id")) return g_variant_new_string("zib");
    if (is("Title")) return g_variant_new_string("ZIB Audio Recorder");
    if (is("Status")) return g_variant_new_string("Active");
    if (is("WindowId")) return g_variant_new_int32(0);
    if (is("IconPixmap")) return pixmap_variant(self->picture_);
    if (is("OverlayIconPixmap") || is("AttentionIconPixmap")) return pixmap_variant(std::nullopt);
    // The four parts are icon name, icon picture, title and description; our text goes in as the
    // title.
    if (is("ToolTip")) {
      return g_variant_new("(s@a(iiay)ss)", "", pixmap_variant(std::nullopt),
                           self->tooltip_.c_str(), "");
    }
    // Clicks open our own menu: the panel shows none of its own.
    if (is("ItemIsMenu")) return g_variant_new_boolean(FALSE);
    // An object path cannot be an empty string, so the property needs some valid path even though
    // there is no menu behind it.
    if (is("Menu")) return g_variant_new_object_path("/NO_DBUSMENU");
    // Reached by IconName, OverlayIconName, AttentionIconName and AttentionMovieName, which are
    // all strings; the empty icon name leaves IconPixmap to supply the picture.
    return g_variant_new_string("");
  }

  GDBusConnection* bus_;
  std::string tooltip_;
  std::optional<TrayPicture> picture_;
  std::function<void(TrayClick)> on_click_;
  // Empty until the bus has granted the name.
  std::string name_;
  // Zero here and in watch_ means not registered, as GLib hands out non-zero ids.
  guint object_ = 0;
  guint watch_ = 0;
  std::string watcher_owner_;  // the unique bus name of the watcher registered with
};

// Makes icons only where a session bus and a watcher are present, and otherwise returns an error
// saying which is missing.
class StatusNotifierHost final : public TrayHost {
 public:
  Result<std::unique_ptr<TrayIcon>> create_icon(const std::string& tooltip,
                                                const std::optional<TrayPicture>& picture,
                                                std::function<void(TrayClick)> on_click) override {
    // Without a bus to find, GLib would start one of its own for the display,
    // which would outlive us and hold no panel anyway.
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const bool runtime_bus =
        runtime != nullptr && *runtime != '\0' &&
        g_file_test((std::string(runtime) + "/bus").c_str(), G_FILE_TEST_EXISTS);
    if ((address == nullptr || *address == '\0') && !runtime_bus)
      return fail(Error::other("no session bus"));
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) return fail(Error::other("no session bus: " + take_message(error)));
    // Asks the bus itself, which does not start a watcher. A failed call counts as having none.
    GVariant* owner = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    gboolean has_watcher = FALSE;
    if (owner != nullptr) {
      g_variant_get(owner, "(b)", &has_watcher);
      g_variant_unref(owner);
    } else {
      g_error_free(error);
    }
    if (!has_watcher) {
      g_object_unref(bus);
      return fail(Error::other("no StatusNotifierWatcher on the session bus"));
    }
    // From here the item owns the bus reference. If start() fails, destroying the item releases it
    // along with anything already registered.
    auto item = std::make_unique<StatusNotifierItem>(bus, tooltip, picture, std::move(on_click));
    if (auto started = item->start(); !started) return fail(started.error());
    return std::unique_ptr<TrayIcon>(std::move(item));
  }
};

}  // namespace

std::shared_ptr<TrayHost> desktop_tray_host() {
  return std::make_shared<StatusNotifierHost>();
}

// True only for the setting "prefer-light"; any other value, or a desktop without this schema or
// key, gives false.
bool desktop_light_panel() {
  // The default source is borrowed from GLib and must not be released here, unlike the schema
  // looked up in it.
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return false;
  GSettingsSchema* schema =
      g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
  if (schema == nullptr) return false;
  bool light = false;
  // GSettings aborts the program on a missing schema or key, so both are checked before the value
  // is read.
  if (g_settings_schema_has_key(schema, "color-scheme")) {
    GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
    gchar* scheme = g_settings_get_string(settings, "color-scheme");
    light = scheme != nullptr && std::strcmp(scheme, "prefer-light") == 0;
    g_free(scheme);
    g_object_unref(settings);
  }
  g_settings_schema_unref(schema);
  return light;
}

}  // namespace zib::platform
