// Opening a web page in the desktop's default browser.
#pragma once

#include <optional>
#include <string>

namespace zib::platform {

// Hands the URI to the desktop's handler for its scheme, without a shell and
// without waiting for it. The error text when no handler could be started.
std::optional<std::string> open_web_link(const std::string& uri);

}  // namespace zib::platform
