#include "platform/desktop.h"

#include <gtk/gtk.h>

#include <cstring>

namespace zib::platform {

bool desktop_animations_enabled() {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return true;
  gboolean on = TRUE;
  g_object_get(settings, "gtk-enable-animations", &on, nullptr);
  return on;
}

bool desktop_high_contrast() {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return false;
  gchar* theme = nullptr;
  g_object_get(settings, "gtk-theme-name", &theme, nullptr);
  bool high = theme != nullptr && std::strstr(theme, "HighContrast") != nullptr;
  g_free(theme);
  return high;
}

}  // namespace zib::platform
