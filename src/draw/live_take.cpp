/*
 * Turns the peaks copied into the frame view into the scrolling picture of a running take.
 * draw_live_take splits the elapsed time into a whole column index and a fraction, draws the
 * baseline, and lets draw_live_columns paint inside a clip layer before the record head goes on
 * top. Heights come from live_level, which smooths the values of column_peak. Nothing is kept
 * between frames, so the same view gives the same picture.
 */
#include "draw/live_take.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "base/numeric.h"
#include "draw/helpers.h"
#include "draw/palette.h"
#include "draw/timeline_geometry.h"

namespace zib {

namespace {

constexpr double kColumnsPerSecond = 12;

// sqrt of the loudest copied peak of column j, or none when none of it is copied.
std::optional<double> column_peak(const FrameView& view, std::int64_t j) {
  // This test must come before the casts to unsigned, which would turn a negative index into a
  // huge one.
  if (j < 0) return std::nullopt;
  // Integer division makes neighbouring columns share a bound, so no peak is lost or counted
  // twice: column 0 takes peaks 0 to 15, column 1 takes 16 to 32, column 2 takes 33 to 49.
  const auto begin = std::uint64_t(j) * 200 / 12, end = (std::uint64_t(j) + 1) * 200 / 12;
  const std::uint64_t first = view.live_peaks_first, count = view.live_peaks.size();
  // The newest column may be only partly recorded: its peaks so far count.
  const std::uint64_t last = std::min(end, first + count);
  // A column whose first peaks are no longer in the copy gives none even if its later ones are
  // there, so its height can't change as the copied range moves on.
  if (begin < first || last <= begin) return std::nullopt;
  float peak = 0;
  for (std::uint64_t i = begin; i < last; ++i) peak = std::max(peak, view.live_peaks[i - first]);
  return std::sqrt(std::clamp(double(peak), 0.0, 1.0));
}

}  // namespace

double live_level(const FrameView& view, std::int64_t k) {
  const std::optional<double> own = column_peak(view, k);
  if (k < 0 || !own) return 0;
  // A neighbour without peaks is replaced by the column itself, so the ends aren't pulled towards
  // zero. With 0.8 here, 0.4 before and nothing after, the level is (1.6 + 0.4 + 0.8) / 4 = 0.7.
  const double before = k == 0 ? *own : column_peak(view, k - 1).value_or(*own);
  const double after = column_peak(view, k + 1).value_or(*own);
  return (2 * *own + before + after) / 4;
}

void draw_live_columns(DisplayList& list, const PaneLayout& layout, const FrameView& view,
                       std::int64_t whole, double shift_px) {
  const TimelineGeometry g = timeline_geometry(layout);
  const double head = 5.0 * double(g.columns) + g.left - 4;
  const double yc = 300 + g.height / 2;
  const double f = -shift_px / 5;
  const double scale = view.scale > 0 ? view.scale : 2;
  // Every frame pushes the same number of commands, so that the renderer's
  // frame comparison finds only the timeline changed while the columns scroll:
  // a fixed number of columns and of device slivers per column. The fillers
  // are empty rectangles off the window, which the renderer never rasterises.
  const auto most = sat_cast<std::int64_t>(std::floor((g.right - g.left) / 5)) + 2;
  const std::size_t slivers = sat_cast<std::size_t>(std::ceil(scale)) + 1;
  auto column = [&](double x, double height, Rgba color) {
    const std::size_t before = list.commands.size();
    if (height > 0) draw_crisp_column(list, x, yc, height, scale, color);
    for (std::size_t n = list.commands.size() - before; n < slivers; ++n)
      push_rect_fill(list, color, {-100, -100, -100, -100});
  };
  for (std::int64_t i = 0; i < most; ++i) {
    const double x = head - 5 * (double(i) + f);
    // Column whole - 1 starts at the head and slides left by 5 px as f goes from 0 to 1. Then
    // whole grows by one and each column moves to the next i, so there is no jump.
    const std::int64_t j = whole - 1 - i;
    const double v = std::clamp(live_level(view, j), 0.0, 1.0);
    const double full = 2 * std::round((v * g.height * 222 / 272 + 4) / 2);
    // Columns past the left edge draw nothing but still push their fillers, which keeps the
    // command count fixed.
    if (x < g.left) {
      column(x, 0, with_alpha8(TEXT, 0));
      continue;
    }
    if (j < 0 || full <= 3) {
      column(x, 2, with_alpha8(TEXT, 128));
      continue;
    }
    // Age runs from 0 to 1 in 0.22 s. The cubic gives 0 at age 0 and 1 at age 1, with a peak of
    // about 1.018 near age 0.73; without animations growth is linear.
    const double age = std::min((double(i) + f) / kColumnsPerSecond / 0.22, 1.0);
    const double growth =
        view.animations_off ? age : 1 + 1.7 * std::pow(age - 1, 3) + 0.7 * std::pow(age - 1, 2);
    // Columns shrink smoothly to 2 px over the last 40 px before the left edge.
    const double u = std::clamp((x - g.left) / 40, 0.0, 1.0);
    const double height = (full - 2) * growth * (3 - 2 * u) * u * u + 2;
    column(x, height, {TEXT.r, TEXT.g, TEXT.b, float(std::min(1.0, 1.6 * age))});
  }
}

void fill_playhead(DisplayList& list, const Rect& r) {
  push_rect_fill(list, RECORD_RED, r);
}

void draw_live_take(DisplayList& list, const PaneLayout& layout, const FrameView& view) {
  const TimelineGeometry g = timeline_geometry(layout);
  const double position = std::max(0.0, (view.take_elapsed_s - 0.1) * kColumnsPerSecond);
  const auto k = sat_cast<std::int64_t>(std::floor(position));
  const double f = position - std::trunc(position);
  const double head = 5.0 * double(g.columns) + g.left - 4;
  push_rect_fill(list, HAIRLINE, {g.left, g.wave_bottom - 1, head + 1, g.wave_bottom});
  // The clip ends above the baseline's row, so columns can't cover it. It has to be popped before
  // the head is drawn, which lies outside it.
  push_clip_layer(list, 1, {g.left - 2, 299, head + 6, g.wave_bottom - 1});
  draw_live_columns(list, layout, view, k, -5 * f);
  list.commands.emplace_back(PopLayer{});
  double half = 1;
  if (k > 0) {
    // The head glides from the level of the newest drawn column to that of the next one, so it
    // meets each column at its height. At 1.4 s the position is 15.6: 0.4 of column 14 plus 0.6 of
    // column 15. The height formula must stay equal to the one in draw_live_columns.
    const double v = std::clamp(
        live_level(view, k - 1) * (1 - f) + std::max(0.0, live_level(view, k)) * f, 0.0, 1.0);
    half = std::round((v * g.height * 222 / 272 + 4) / 2);
  }
  const double yc = 300 + g.height / 2;
  fill_playhead(list, {head, yc - half, head + 1, yc + half});
}

}  // namespace zib
