// Desktop settings the application reads: animations and high contrast.
#pragma once

namespace zib::platform {

// GTK's "gtk-enable-animations" (true when no desktop answers).
bool desktop_animations_enabled();
// High contrast: the desktop's accessibility setting or a high-contrast theme.
bool desktop_high_contrast();

}  // namespace zib::platform
