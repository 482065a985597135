/*
 * Paints the bar in an order where each part depends on the one before: the Record button returns
 * its left edge, the Source button is placed against it, and the status text appears only if it
 * fits before Source. Hit regions are collected along the way. The glow is a separate pass that
 * needs only the view.
 */
#include "draw/top_bar.h"

#include <cmath>
#include <limits>

#include "draw/helpers.h"
#include "draw/palette.h"
#include "ui/theme.h"

namespace zib {

namespace {

constexpr std::string_view kProductName = "ZIB Audio Recorder";
constexpr double kRecordWidth = 128;

void draw_list_icon(DisplayList& list, std::vector<HitRegion>& regions, const FrameView& view,
                    bool list_shown) {
  if (view.hovered && view.hovered->kind == UiKind::ListIcon)
    push_rounded_rect_fill(list, Affine::identity(), SURFACE,
                           RoundedRect::uniform({16, 12, 64, 60}, 24));
  const RoundedRect outer = RoundedRect::uniform({30, 28, 50, 44}, 4.5);
  Path icon = rounded_rect_path(outer);
  const Path inner = rounded_rect_path(RoundedRect::uniform({31.5, 29.5, 48.5, 42.5}, 3));
  // Both outlines form one path, so the even-odd rule leaves the inside empty and fills a ring 1.5
  // px thick.
  icon.insert(icon.end(), inner.begin(), inner.end());
  push_fill_path(list, FillRule::EvenOdd, TEXT, icon);
  if (list_shown) {
    // The docked list shows as a filled left column inside the outline.
    list.commands.emplace_back(PushLayer{rounded_rect_path(outer), list.current, 1});
    push_rect_fill(list, TEXT, {30, 28, 38, 44});
    list.commands.emplace_back(PopLayer{});
  }
  regions.push_back({16, 12, 64, 60, UiElement::of(UiKind::ListIcon)});
}

// The Record button's press scale and downward shift.
RecordPress record_press_state(const FrameView& view) {
  // Each pair holds the downward shift and then the scale. A running press animation comes first,
  // then a held button, then a button that stays 1 px down while the status is not 2. On release
  // both ease back: at t = 0.5 the shift is 0.5 px and the scale 0.9925.
  if (view.anim.record_press) return *view.anim.record_press;
  const bool pressed = view.pressed && view.pressed->kind == UiKind::Record;
  if (pressed) return {1, 0.985};
  if (view.take_status != 2) return {1, 1};
  if (view.anim.record_release) {
    const double t = *view.anim.record_release;
    return {1 - t, 0.985 + 0.015 * t};
  }
  return {0, 1};
}

double draw_record_button(DisplayList& list, TextEngine& text, std::vector<HitRegion>& regions,
                          const FrameView& view, double w) {
  const double x0 = w - 16 - kRecordWidth, x1 = w - 16;
  const RecordPress press = record_press_state(view);
  const double s = press.scale, d = press.shift_px, cx = (x0 + x1) / 2;
  const Affine previous = list.current;
  // Scales about the button's centre, (cx, 36), and then adds the shift; without the offsets the
  // button would slide towards the window's origin.
  list.current = previous * Affine{s, 0, 0, s, cx - s * cx, 36 - s * 36 + d};

  const UiElement record = UiElement::of(UiKind::Record);
  const bool pressed = view.pressed && view.pressed->kind == UiKind::Record;
  const Rgba fill =
      pressed ? RECORD_PRESSED : lerp_color(RECORD_RED, RECORD_HOVER, hover_quick(view, record));
  push_rounded_rect_fill(
      list, Affine::identity(), fill,
      RoundedRect::uniform({x0, 12, x1, 60}, std::min(std::min(x1 - x0, 48.0) / 2, 24.0)));
  const std::string_view label = view.take_status == 2 ? "Record" : "Stop & keep";
  // Measured each time because the two labels differ in width while the button does not.
  const double label_w = text_width(text, label, STYLE_BODY);
  draw_label(list, text, label, x0 + (kRecordWidth - label_w) / 2, 26, STYLE_BODY, WHITE, true);

  list.current = previous;
  // Registered at the resting size, so a press near the rim stays inside the region while the
  // button is drawn smaller.
  regions.push_back({x0, 12, x1, 60, record});
  // This is the unscaled edge, so the Source button stays still during a press.
  return x0;
}

}  // namespace

void draw_top_bar(DisplayList& list, TextEngine& text, std::vector<HitRegion>& regions,
                  const FrameView& view, const PaneLayout& layout) {
  const double w = layout.width;
  // The divider is the bar's last row of pixels.
  push_rect_fill(list, view.high_contrast ? TEXT : HAIRLINE,
                 {0, theme::kTopBarHeightPx - 1, w, theme::kTopBarHeightPx});
  draw_list_icon(list, regions, view, layout.list_shown);
  draw_label(list, text, kProductName, 76, 24, STYLE_TITLE, TEXT, false);
  const double record_x0 = draw_record_button(list, text, regions, view, w);

  const std::string hint =
      ellipsize_text(text, view.source_label, STYLE_BODY, w >= 1000 ? 180 : 110);
  // The returned rectangle is needed below, as the button's left edge depends on its texts.
  const Rect source = draw_button(list, text, regions, view, UiElement::of(UiKind::Source),
                                  record_x0 - 8, 12, true, "Source", std::string_view(hint),
                                  view.take_status == 2 ? ButtonStyle::Dark : ButtonStyle::Disabled,
                                  12, std::numeric_limits<double>::quiet_NaN());

  if (w >= 950 && view.status_text) {
    // The status starts 24 px after the name and needs 16 px of air before Source. With a name 180
    // px wide, x is 280, and a status of 120 px is shown only if Source begins at 416 or later.
    const double x = 76 + text_width(text, kProductName, STYLE_TITLE) + 24;
    const double status_w = text_width(text, *view.status_text, STYLE_BODY);
    // A status that does not fit beside the Source button is left out, never cut.
    if (source.x0 >= x + status_w + 16)
      draw_label(list, text, *view.status_text, x, 26, STYLE_BODY,
                 secondary_text(view.high_contrast), false);
  }
}

void draw_record_glow(DisplayList& list, const FrameView& view) {
  if (!view.anim.record_glow) return;
  const double g = *view.anim.record_glow;
  const Rgba color = {RECORD_RED.r, RECORD_RED.g, RECORD_RED.b,
                      float(g * 0.009285714285714286) * 1.4f};
  // This is the Record button's centre: a 16 px margin plus half of its 128 px.
  const double cx = view.width - 80;
  // Fourteen nested ellipses build the falloff: the outermost is 224 by 126 and the last 16 by 9,
  // so the rim gets one layer and the centre all of them. At g = 1 each layer has an alpha of
  // 0.013, which adds up to roughly 0.17 in the middle. Changing the number of layers therefore
  // changes the brightness as well as the smoothness.
  for (int k = 0; k < 14; ++k) {
    const double f = 1 - k / 14.0;
    push_ellipse_fill(list, color, 224 * f, 0, 0, 125.99999999999999 * f, cx, 36);
  }
}

}  // namespace zib
