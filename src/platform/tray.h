// The notification-area icon: a small picture with a tooltip, whose clicks
// come back on the UI thread. Created and used on the UI thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace zib::platform {

// A picture for the icon: straight (not premultiplied) RGBA, top row first.
struct TrayPicture {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
  friend bool operator==(const TrayPicture&, const TrayPicture&) = default;
};

// Where a click on the icon happened: the icon's rectangle in device pixels of
// the desktop, or a point (zero size) where the desktop gives only that.
struct TrayClick {
  double x = 0, y = 0, width = 0, height = 0;
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  // Replaces the picture (none: no picture); false when the desktop refused it.
  virtual bool set_picture(const std::optional<TrayPicture>& picture) = 0;
  virtual void set_tooltip(const std::string& text) = 0;
};

class TrayHost {
 public:
  virtual ~TrayHost() = default;
  // Puts an icon into the notification area; fails (with the reason) where
  // the desktop shows none. `on_click` runs on the UI thread for every click.
  virtual Result<std::unique_ptr<TrayIcon>> create_icon(
      const std::string& tooltip, const std::optional<TrayPicture>& picture,
      std::function<void(TrayClick)> on_click) = 0;
};

// The desktop's notification area (a StatusNotifierItem on the session bus).
std::shared_ptr<TrayHost> desktop_tray_host();

// Whether the desktop's panels use a light theme (their icons want dark ink).
bool desktop_light_panel();

}  // namespace zib::platform
