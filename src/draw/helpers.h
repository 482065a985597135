// Drawing helpers every pane painter shares: the 8-bit colour mix, the text
// shortener, the pill button with its hover fade, press dimming and region,
// centred text, popovers with their opening animation, filled ellipses and
// device-pixel-exact columns. All push onto the list with its current transform.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "draw/frame_view.h"
#include "draw/palette.h"
#include "render/display_list.h"
#include "text/text.h"
#include "ui/ui_element.h"

namespace zib {

// Mixes a to b by t in 8-bit steps; t <= 0 and t >= 1 give a and b exactly.
Rgba lerp_color(Rgba a, Rgba b, double t);

// The text, or its longest prefix followed by "…" (no white space before it)
// that fits max_width; "…" alone when nothing fits.
std::string ellipsize_text(TextEngine& text, std::string_view s, const TextStyle& style,
                           double max_width);

// The width of a text in a style (its size, tracking and figures).
double text_width(TextEngine& text, std::string_view s, const TextStyle& style);

// How far the pointer has hovered `element`: its quick (0.12 s) or slow (0.18 s)
// hover fade, else 1 when it is the hovered element and 0 otherwise.
double hover_quick(const FrameView& view, const UiElement& element);
double hover_slow(const FrameView& view, const UiElement& element);

enum class ButtonStyle : std::uint8_t { Light = 0, Dark = 1, Disabled = 2 };

// A 48-px pill button with a bold label and an optional hint; x is its right
// edge when right_aligned. Pushes its region unless disabled. NaN min_width is
// ignored.
Rect draw_button(DisplayList& list, TextEngine& text, std::vector<HitRegion>& regions,
                 const FrameView& view, const UiElement& element, double x, double y,
                 bool right_aligned, std::string_view label, std::optional<std::string_view> hint,
                 ButtonStyle style, double hint_gap, double min_width);

// A single line centred in the style's line height, drawn with the lighter
// glyph outline (0.2); returns its layout.
SharedLayout draw_text_centered(DisplayList& list, TextEngine& text, std::string_view s, double x,
                                double y, const TextStyle& style, Rgba color);

struct PopoverAnimation {
  double scale = 1, lift_px = 0, opacity = 1;
};

// Runs `draw` scaled about the anchor and lifted (upward: the card starts
// higher and settles down), faded by a layer while opacity < 0.999.
void draw_popover(const PopoverAnimation& animation, DisplayList& list, double anchor_x,
                  double anchor_y, bool upward, const std::function<void(DisplayList&)>& draw);

// A layer that only fades: its clip is far larger than any window.
void push_fade_layer(DisplayList& list, double opacity);

// The unit circle under x' = a x + c y + cx, y' = b x + d y + cy, filled.
void push_ellipse_fill(DisplayList& list, Rgba color, double a, double b, double c, double d,
                       double cx, double cy);

// A one-logical-pixel-wide bar at x of `height` centred on centre_y, drawn as
// opaque device-pixel slivers mixed over the panel colour, so 1-px lines stay
// sharp at fractional scale factors.
void draw_crisp_column(DisplayList& list, double x, double centre_y, double height, double scale,
                       Rgba color);

}  // namespace zib
