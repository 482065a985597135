#include "app/tray_icon.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "log/log.h"
#include "render/rasterise.h"

namespace zib {

namespace {

constexpr const char* kProductTooltip = "ZIB Audio Recorder";
// The design is drawn on an 18 x 18 grid.
constexpr double kDesignScale = kTrayIconSizePx / 18.0;
constexpr Point kCentre{9, 9};
constexpr double kRadius = 7;

// The idle disc fades from the top down in 40 bands from y 2 to 16: opaque
// in the top fifth, then down to 0.3 at the bottom.
constexpr int kBands = 40;
constexpr double kBandsTop = 2, kBandsBottom = 16;

double band_opacity(int band) {
  const double f = (band + 0.5) / kBands;
  return f <= 0.2 ? 1.0 : 1.0 - 0.7 * (f - 0.2) / 0.8;
}

// The bands' mean opacity over a row of device pixels. Taken per row rather
// than drawn as 40 thin fills: the fills' smoothed edges would add up to
// visible seams (two half-covered edges give 0.75, not 1).
double row_opacity(int row) {
  const double y0 = row / kDesignScale, y1 = (row + 1) / kDesignScale;
  const double band_height = (kBandsBottom - kBandsTop) / kBands;
  double sum = 0;
  for (int i = 0; i < kBands; ++i) {
    const double b0 = kBandsTop + i * band_height, b1 = b0 + band_height;
    sum += std::max(0.0, std::min(y1, b1) - std::max(y0, b0)) * band_opacity(i);
  }
  return sum / (y1 - y0);
}

void draw_idle(DisplayList& list) {
  push_circle(list, Rgba{1, 1, 1, 1}, kCentre, kRadius);
}

// A ring around a small rounded square: the stop sign of a running take.
void draw_recording(DisplayList& list) {
  StrokeStyle ring;
  ring.width = 1.5;
  push_stroke_path(list, ring, Rgba{1, 1, 1, 1}, circle_path(kCentre, kRadius));
  push_rounded_rect_fill(list, Affine::identity(), Rgba{1, 1, 1, 1},
                         RoundedRect::uniform({6, 6, 12, 12}, 1));
}

}  // namespace

std::optional<platform::TrayPicture> draw_tray_icon(bool recording, bool light_panel) {
  DisplayList list;
  if (recording) {
    draw_recording(list);
  } else {
    draw_idle(list);
  }
  const Pixmap pixels = rasterise_region(list.commands, std::nullopt, 0, 0, kTrayIconSizePx,
                                         kTrayIconSizePx, kDesignScale);
  if (pixels.width() != kTrayIconSizePx || pixels.height() != kTrayIconSizePx) return std::nullopt;
  // Only the coverage counts: every pixel takes the panel's ink.
  const std::uint8_t ink = light_panel ? 26 : 242;
  platform::TrayPicture picture{kTrayIconSizePx, kTrayIconSizePx, {}};
  picture.rgba.reserve(std::size_t(kTrayIconSizePx) * kTrayIconSizePx * 4);
  for (int y = 0; y < kTrayIconSizePx; ++y) {
    for (int x = 0; x < kTrayIconSizePx; ++x) {
      double alpha = pixels.at(x, y)[3];
      if (!recording) alpha = std::round(alpha * row_opacity(y));
      picture.rgba.insert(picture.rgba.end(), {ink, ink, ink, static_cast<std::uint8_t>(alpha)});
    }
  }
  return picture;
}

std::string tray_tooltip_text(bool recording, double elapsed_s) {
  if (!recording) return kProductTooltip;
  const double whole = std::floor(elapsed_s);
  const auto s = static_cast<long long>(std::isfinite(whole) ? std::max(whole, 0.0) : 0.0);
  return fmt::format("{}: recording {}:{:02}", kProductTooltip, s / 60, s % 60);
}

void create_tray_icon(AppState& app) {
  if (!app.ports.tray || !app.settings.shows_in_menu_bar) return;
  TrayState& tray = app.tray;
  tray.icon.reset();
  auto icon = app.ports.tray->create_icon(
      kProductTooltip, draw_tray_icon(false, app.ports.system->light_panel()),
      [proxy = app.proxy](platform::TrayClick click) { on_tray_click(proxy, click); });
  if (!icon) {
    if (!tray.no_tray_logged) {
      tray.no_tray_logged = true;
      log_line(fmt::format("[tray] no notification area ({}): closing the main window quits",
                           icon.error().text));
    }
    return;
  }
  tray.icon = std::move(*icon);
  tray.shown_recording = false;
  tray.shown_tooltip = kProductTooltip;
  update_tray_icon(app);
}

void remove_tray_icon(AppState& app) {
  app.tray.icon.reset();
}

void update_tray_icon(AppState& app) {
  TrayState& tray = app.tray;
  if (!tray.icon) return;
  const bool recording = take_active(app.take);
  const std::string text =
      tray_tooltip_text(recording, take_elapsed_s(app.take, app.ports.clock->now()));
  if (recording == tray.shown_recording && text == tray.shown_tooltip) return;
  if (recording != tray.shown_recording) {
    // A refused picture leaves the old one; the tooltip still follows.
    (void)tray.icon->set_picture(draw_tray_icon(recording, app.ports.system->light_panel()));
  }
  tray.icon->set_tooltip(text);
  tray.shown_recording = recording;
  tray.shown_tooltip = text;
}

void on_tray_click(const platform::EventProxy& proxy, platform::TrayClick click) {
  post_app_event(proxy, app_event::TrayClicked{click.x, click.y, click.width, click.height});
}

}  // namespace zib
