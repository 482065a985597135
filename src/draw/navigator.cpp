/*
 * Maps the visible part of the clip onto a strip that stands for its full length, then draws
 * ticks, a click preview and the window bar over it. The pointer's place decides the look: over
 * the bar or dragging brightens it, elsewhere on the strip shows the preview. Last, it registers
 * the strip as a hit region.
 */
#include "draw/navigator.h"

#include <algorithm>
#include <cmath>

#include "draw/palette.h"
#include "draw/timeline_geometry.h"

namespace zib {

namespace {

constexpr Rgba kWindowAtRest = rgb8(0xC9, 0xC5, 0xBD);

void pill(DisplayList& list, Rgba color, double cx, double cy, double w, double h) {
  push_rounded_rect_fill(
      list, Affine::identity(), color,
      RoundedRect::uniform({cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2}, std::min(h, w) / 2));
}

}  // namespace

NavigatorStrip navigator_strip(const PaneLayout& layout) {
  const double cl = layout.pane_left + 16, cr = layout.width - 16;
  return {cl + 80, (cr - cl) - 160, 632 + layout.height_offset};
}

void draw_navigator(DisplayList& list, std::vector<HitRegion>& regions, const FrameView& view,
                    const PaneLayout& layout, const Recording& clip) {
  const NavigatorStrip strip = navigator_strip(layout);
  const double xs = strip.left, w = strip.width, yc = strip.centre_y;
  const TimelineGeometry g = timeline_geometry(layout);
  const ClipViewMapping m = clip_mapping(clip, g, view.auto_trim);
  const double base_start = m.full.first, base_length = m.full.second - m.full.first;
  const double ws = m.offset, we = m.offset + 1 / m.scale;
  // Strip positions are relative to its left end, as the hover position is. For a clip from 0 to
  // 1, offset 0.25, scale 4 and a 600-px strip, the window runs from 150 to 300. An empty clip
  // gives 0 for both.
  const double wx0 = base_length > 0 ? w * (ws - base_start) / base_length : 0;
  const double wx1 = base_length > 0 ? w * (we - base_start) / base_length : 0;
  const double span = wx1 - wx0;

  const std::optional<double> px = view.navigator_hover_x;
  const bool over_window = px && *px >= wx0 - 4 && *px <= wx1 + 4;
  const bool preview = px && !over_window && !view.navigator_dragging;
  // The preview is centred on the pointer but kept inside the strip: with a span of 150 on 600 px,
  // a pointer at 580 gives 450, not 505. The inner max keeps the clamp's bounds in order.
  const double ps = preview ? std::clamp(*px - span / 2, 0.0, std::max(w - span, 0.0)) : 0;

  for (double i = 0; i < w; i += 10) {
    // A tick covers i to i + 2, so the skipping starts 2 px before the preview.
    if (preview && i > ps - 2 && i < ps + span) continue;
    const double p = base_start + (i + 1) / w * base_length;
    const bool in_trim = p >= clip.in_f && p <= clip.out_f;
    push_circle(list, {TEXT.r, TEXT.g, TEXT.b, in_trim ? 0.18f : 0.08f}, {xs + i + 1, yc}, 1);
  }
  if (preview)
    push_rounded_rect_fill(
        list, Affine::identity(), {TEXT.r, TEXT.g, TEXT.b, 0.35f},
        RoundedRect::uniform({xs + ps, yc - 1, xs + ps + span, yc + 1}, std::min(1.0, span / 2)));
  const double centre = xs + (wx0 + wx1) / 2;
  // The least widths keep the bar visible at deep zoom, still centred on the true window.
  if (over_window || view.navigator_dragging)
    pill(list, TEXT, centre, yc, std::max(span, 4.0), 4);
  else
    pill(list, kWindowAtRest, centre, yc, std::max(span, 2.0), 2);
  regions.push_back({xs, yc - 10, xs + w, yc + 10, UiElement::of(UiKind::Navigator)});
}

}  // namespace zib
