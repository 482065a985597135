/*
 * Paints the layers above the panes from the state in the frame view; a painter whose state is
 * unset draws nothing. Menus share one popover frame and one set of animation values, while the
 * toast applies its own fade and offset. The focus ring looks up its target among the hit regions
 * already collected, so it has to run after the painters that add them.
 */
#include "draw/overlays.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "draw/context_menus.h"
#include "draw/export_menus.h"
#include "draw/helpers.h"
#include "draw/palette.h"
#include "draw/popover_card.h"
#include "draw/settings_panel.h"
#include "draw/source_picker.h"
#include "draw/toast_card.h"

namespace zib {

namespace {

constexpr TextStyle STYLE_DROP{36, 32, 0, false};

// Draws `content` through the popover frame at the anchor; `hangs_below`
// picks the side the card enters from.
void popover_at(PaneContext& pane, double x, double y, bool hangs_below,
                void (*content)(PaneContext&)) {
  const AnimationValues& a = pane.view.anim;
  // The content painter reaches the display list through the pane, so the lambda ignores its
  // argument.
  draw_popover({a.popover_scale, a.popover_lift, a.popover_opacity}, pane.list, x, y, hangs_below,
               [&](DisplayList&) { content(pane); });
}

}  // namespace

std::string drop_overlay_text(std::optional<std::size_t> audio_files) {
  // An unknown count, zero and one all get the plain text. The no-break spaces keep the last two
  // words on one line.
  if (!audio_files || *audio_files < 2) return "Drop to\u00A0analyze";
  if (*audio_files <= 50) return fmt::format("Drop to analyze {}\u00A0files", *audio_files);
  return fmt::format("Drop to analyze 50 of {}\u00A0files", *audio_files);
}

RoundedRect focus_ring_shape(const HitRegion& r) {
  const Rect ring{r.x0 - 3.5, r.y0 - 3.5, r.x1 + 3.5, r.y1 + 3.5};
  const double w = ring.x1 - ring.x0, h = ring.y1 - ring.y0;
  // The pill test uses the region's own height, not the ring's: a region 44 high gets a ring 51
  // high with radius 25.5. The last min limits narrow rings, so a region 4 wide gives a ring 11
  // wide with radius 5.5.
  const double radius = r.y1 - r.y0 >= 44 ? h / 2 : 6;
  return RoundedRect::uniform(ring, std::min(radius, std::min(w, h) / 2));
}

void draw_popovers_and_menus(PaneContext& pane) {
  const FrameView& v = pane.view;
  const double w = v.width, h = v.height;
  if (v.sources) popover_at(pane, w - 160, 72, true, draw_inputs_popover);
  if (v.export_menu_open) popover_at(pane, w - 100, h - 90, false, draw_export_menu);
  if (v.share_menu_open) popover_at(pane, w - 260, h - 90, false, draw_share_menu);
  // The clip menu also needs a selected index within the current clips, so a selection past the
  // end opens no menu.
  if (v.selected && *v.selected < v.clips.size() && v.clip_menu_at)
    popover_at(pane, v.clip_menu_at->first, v.clip_menu_at->second, true, draw_clip_menu);
  if (v.row_menu_at)
    popover_at(pane, v.row_menu_at->first, v.row_menu_at->second, true, draw_row_menu);
}

void draw_toast_card(PaneContext& pane) {
  const FrameView& v = pane.view;
  if (!v.toast_text) return;
  DisplayList& list = pane.list;
  const double opacity = v.anim.toast_opacity;
  // Decided once, so that the layer's push and pop always match; a nearly opaque toast needs no
  // layer.
  const bool fade = opacity < 0.999;
  if (fade) push_fade_layer(list, opacity);
  const Affine previous = list.current;
  // The offset is added to the transform already in force, which is restored afterwards so that
  // later painters aren't shifted.
  list.current = previous * Affine::translate(0, v.anim.toast_offset);
  draw_toast_card_content(pane, *v.toast_text);
  list.current = previous;
  if (fade) list.commands.emplace_back(PopLayer{});
}

void draw_settings_panel(PaneContext& pane) {
  if (pane.view.settings_panel) draw_settings_panel_card(pane, *pane.view.settings_panel);
}

void draw_focus_ring(PaneContext& pane) {
  const FrameView& v = pane.view;
  if (!v.focused) return;
  const auto& regions = pane.regions;
  // The search runs from the back, so when an element has several regions the ring goes round the
  // one added last. A focused element with no region this frame gets no ring.
  const auto found = std::find_if(regions.rbegin(), regions.rend(), [&](const HitRegion& r) {
    return element_eq(r.element, *v.focused);
  });
  if (found == regions.rend()) return;
  StrokeStyle stroke;
  stroke.width = 1;
  stroke.join = LineJoin::Round;
  stroke.start_cap = stroke.end_cap = LineCap::Round;
  push_rounded_rect_stroke(pane.list, stroke, Affine::identity(), TEXT, focus_ring_shape(*found));
}

void draw_drop_overlay(PaneContext& pane) {
  const FrameView& v = pane.view;
  if (!v.drop_files) return;
  push_rect_fill(pane.list, faded(WINDOW_BACKGROUND, 0.96f), {0, 0, v.width, v.height});
  const std::string text = drop_overlay_text(*v.drop_files);
  const double text_w = text_width(pane.text, text, STYLE_DROP);
  // Centred by the measured width and the 36-px line height, then rounded to whole pixels: 333 px
  // of text in a 1000-px window starts at 334.
  draw_label(pane.list, pane.text, text, std::round((v.width - text_w) / 2),
             std::round((v.height - 36) / 2), STYLE_DROP, TEXT, false);
}

}  // namespace zib
