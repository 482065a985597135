/*
 * Answers two questions about the desktop's appearance by asking GTK and GSettings afresh on each
 * call, with a fixed answer when there are no GTK settings. High contrast counts as on when either
 * the accessibility switch or the theme name says so, the switch being asked first.
 */
#include "platform/desktop.h"

#include <gtk/gtk.h>

#include <cstring>
#include <optional>

namespace zib::platform {

bool desktop_animations_enabled() {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return true;
  gboolean on = TRUE;
  g_object_get(settings, "gtk-enable-animations", &on, nullptr);
  return on;
}

namespace {

// The desktop's accessibility switch, when the desktop has that setting.
std::optional<bool> interface_high_contrast() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return std::nullopt;
  GSettingsSchema* schema =
      g_settings_schema_source_lookup(source, "org.gnome.desktop.a11y.interface", TRUE);
  // Creating a GSettings for a schema that isn't installed, or reading a key it lacks, aborts the
  // process, so both are checked first.
  if (schema == nullptr) return std::nullopt;
  std::optional<bool> on;
  if (g_settings_schema_has_key(schema, "high-contrast")) {
    GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
    on = g_settings_get_boolean(settings, "high-contrast");
    g_object_unref(settings);
  }
  g_settings_schema_unref(schema);
  return on;
}

}  // namespace

bool desktop_high_contrast() {
  if (interface_high_contrast().value_or(false)) return true;
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return false;
  gchar* theme = nullptr;
  g_object_get(settings, "gtk-theme-name", &theme, nullptr);
  // A substring match, so HighContrastInverse counts too.
  bool high = theme != nullptr && std::strstr(theme, "HighContrast") != nullptr;
  g_free(theme);
  return high;
}

}  // namespace zib::platform
