/*
 * Finds a place for the main window that the present monitors can show. restore_main_frame turns a
 * saved frame into one on a suitable monitor, in logical units; fit_window_to_work_area adjusts a
 * window that exists, converting to device pixels for the arithmetic in fit_into_work_area and
 * back to logical units for the size.
 */
#include "app/window_frame.h"

#include <algorithm>
#include <cmath>

namespace zib {

namespace {

constexpr double title_strip_height = 40;
constexpr double least_strip_overlap_px2 = 1600;

int device(double logical, double scale) {
  return static_cast<int>(std::lround(logical * scale));
}

}  // namespace

std::optional<RestoredFrame> restore_main_frame(const std::optional<MainFrame>& saved,
                                                std::span<const platform::Monitor> monitors) {
  if (!saved) return std::nullopt;
  const MainFrame& f = *saved;
  // A NaN would slip through the clamps and comparisons below, so one bad number rejects the whole
  // frame.
  if (!std::ranges::all_of(f, [](double v) { return std::isfinite(v); })) return std::nullopt;
  double x = f[0], y = f[1];
  double w = std::clamp(f[2], theme::kMainWindowMinWidthPx, theme::kMainWindowWidthPx);
  double h = std::clamp(f[3], theme::kMainWindowMinHeightPx, theme::kMainWindowHeightPx);

  std::optional<RestoredFrame> best;
  double best_overlap = 0;
  for (const platform::Monitor& m : monitors) {
    double s = m.scale > 0 && std::isfinite(m.scale) ? m.scale : 1.0;
    LogicalRect r{m.rect.x / s, m.rect.y / s, m.rect.width / s, m.rect.height / s};
    double ow = std::min(x + w, r.x + r.width) - std::max(x, r.x);
    double oh = std::min(y + title_strip_height, r.y + r.height) - std::max(y, r.y);
    // The signs are tested first because two negative overlaps would multiply to a positive area.
    // A strip piece of 40 by 40 reaches 1600 and counts; 39 by 40 gives 1560 and does not.
    if (ow <= 0 || oh <= 0 || ow * oh < least_strip_overlap_px2) continue;
    // On equal overlap the later monitor wins.
    if (best && ow * oh < best_overlap) continue;
    best_overlap = ow * oh;
    double fw = std::max(std::min(w, r.width), theme::kMainWindowMinWidthPx);
    double fh = std::max(std::min(h, r.height), theme::kMainWindowMinHeightPx);
    // The outer max comes last, so a frame wider than the monitor starts at its left edge and runs
    // over on the right.
    double fx = std::max(std::min(x, r.x + r.width - fw), r.x);
    double fy = std::max(std::min(y, r.y + r.height - fh), r.y);
    best = RestoredFrame{{fx, fy, fw, fh}, s};
  }
  return best;
}

std::optional<FittedWindow> fit_into_work_area(platform::PixelRect frame, platform::PixelSize inner,
                                               platform::PixelRect work_area,
                                               platform::PixelSize smallest) {
  bool inside = frame.x >= work_area.x && frame.y >= work_area.y &&
                frame.x + frame.width <= work_area.x + work_area.width &&
                frame.y + frame.height <= work_area.y + work_area.height;
  if (inside) return std::nullopt;
  int border_w = std::max(frame.width - inner.width, 0);
  int border_h = std::max(frame.height - inner.height, 0);
  // Takes off the overflow down to `least` but does not enlarge: 900 with overflow 100 becomes
  // 800, or 850 if that is the least, while 500 with a least of 600 stays 500.
  auto shrink = [](int size, int overflow, int least) {
    return std::min(std::max(size - std::max(overflow, 0), least), size);
  };
  FittedWindow fitted;
  fitted.inner.width = shrink(inner.width, frame.width - work_area.width, smallest.width);
  fitted.inner.height = shrink(inner.height, frame.height - work_area.height, smallest.height);
  int free_w = work_area.width - (fitted.inner.width + border_w);
  int free_h = work_area.height - (fitted.inner.height + border_h);
  // Centres the frame; when it is still too large, the free space counts as 0 and it starts at the
  // top left.
  fitted.position = {work_area.x + std::max(free_w, 0) / 2, work_area.y + std::max(free_h, 0) / 2};
  return fitted;
}

void fit_window_to_work_area(platform::Window& window, double inner_width_logical,
                             double inner_height_logical, double min_width_logical,
                             double min_height_logical) {
  std::optional<platform::PixelRect> work = window.work_area();
  if (!work) return;
  double s = window.scale_factor();
  // The frame as it will be once the asked-for inner size takes effect.
  platform::PixelRect frame = window.outer_frame();
  platform::PixelSize now = window.inner_size();
  platform::PixelSize inner{device(inner_width_logical, s), device(inner_height_logical, s)};
  // With an inner width of 800 now, 900 asked for and a frame of 816, the frame becomes 916.
  frame.width += inner.width - now.width;
  frame.height += inner.height - now.height;
  platform::PixelSize smallest{device(min_width_logical, s), device(min_height_logical, s)};
  auto fitted = fit_into_work_area(frame, inner, *work, smallest);
  if (!fitted) return;
  if (fitted->inner.width != inner.width || fitted->inner.height != inner.height) {
    window.set_inner_size(fitted->inner.width / s, fitted->inner.height / s);
  }
  window.set_outer_position(fitted->position);
}

}  // namespace zib
