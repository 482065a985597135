/*
 * Opens a link in the default application for its scheme, returning none on success and the reason
 * as text on failure.
 */
#include "platform/web_link.h"

#include <gio/gio.h>

namespace zib::platform {

std::optional<std::string> open_web_link(const std::string& uri) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return std::nullopt;
  std::string text = error != nullptr ? error->message : "no application opens it";
  g_clear_error(&error);
  return text;
}

}  // namespace zib::platform
