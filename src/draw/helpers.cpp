/*
 * Measures text, blends colours and appends drawing commands to the display list a painter passes
 * in. A button joins most of these parts: text_width sizes the pill, hover_quick gives the blend
 * factor, lerp_color turns that into the fill, and the hit region takes the same rectangle. The
 * only state this code itself keeps between calls is the per-thread table of curve results behind
 * draw_crisp_column. Layers have to be closed in reverse order of opening: push_fade_layer leaves
 * its layer open for the caller to pop, while draw_button and draw_popover pop their own, and
 * draw_popover also puts list.current back.
 */
#include "draw/helpers.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>

#include "base/numeric.h"

namespace zib {

namespace {

// Adding 0.5 before the conversion to int rounds to the nearest step, so 0.5 becomes 128; input
// outside 0 to 1 ends at 0 or 255.
int to_byte(float c) {
  return sat_cast<int>(std::clamp(double(c) * 255 + 0.5, 0.0, 255.0));
}

// Both ends are rounded to bytes before mixing and the result is rounded again, so it is a whole
// number of 255ths: bytes 30 and 60 at t = 0.25 give 37.5, which becomes 38/255.
float mix_channel(float a, float b, double t) {
  const int a8 = to_byte(a), b8 = to_byte(b);
  const double m = std::clamp(std::round(a8 + (b8 - a8) * t), 0.0, 255.0);
  return float(sat_cast<int>(m)) * (1.0f / 255.0f);
}

// Unicode white space (the characters a shortened text must not end in).
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Byte offsets where each code point of a UTF-8 text starts, with the text's end last.
std::vector<std::size_t> code_point_starts(std::string_view s) {
  // Continuation bytes (10xxxxxx) start nothing. A one-byte character followed by a two-byte one
  // gives {0, 1, 3}; the final entry lets callers take starts[i] to starts[i + 1] as character i,
  // and an empty text gives {0}.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) starts.push_back(i);
  starts.push_back(s.size());
  return starts;
}

// The length comes from the two offsets, not from the lead byte, and nothing is validated. E2 80
// A6 has three bytes, so the lead keeps 4 bits (2) and two 6-bit shifts make U+2026.
char32_t decode_at(std::string_view s, std::size_t begin, std::size_t end) {
  const auto b0 = static_cast<unsigned char>(s[begin]);
  const std::size_t len = end - begin;
  char32_t c = len == 1 ? b0 : len == 2 ? b0 & 0x1F : len == 3 ? b0 & 0x0F : b0 & 0x07;
  for (std::size_t i = begin + 1; i < end; ++i)
    c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return c;
}

constexpr std::string_view kEllipsis = "\u2026";

}  // namespace

Rgba lerp_color(Rgba a, Rgba b, double t) {
  if (t <= 0) return a;
  if (t >= 1) return b;
  return {mix_channel(a.r, b.r, t), mix_channel(a.g, b.g, t), mix_channel(a.b, b.b, t),
          mix_channel(a.a, b.a, t)};
}

double text_width(TextEngine& text, std::string_view s, const TextStyle& style) {
  return layout_text(text, s, style.size, style.tracking * style.size, style.tabular)->width;
}

// Drops one more code point per round and measures the candidate together with its ellipsis,
// because the ellipsis takes width too. The search starts at count - 1, as the full text has
// already failed to fit.
std::string ellipsize_text(TextEngine& text, std::string_view s, const TextStyle& style,
                           double max_width) {
  if (text_width(text, s, style) <= max_width) return std::string(s);
  const std::vector<std::size_t> starts = code_point_starts(s);
  const std::size_t count = starts.size() - 1;
  for (std::size_t n = count; n-- > 0;) {
    // White space left at the end of the prefix goes as well: cutting "ab cd" to three characters
    // leaves "ab ", which is tried as "ab" plus the ellipsis.
    std::size_t keep = n;
    while (keep > 0 && is_white_space(decode_at(s, starts[keep - 1], starts[keep]))) --keep;
    std::string candidate(s.substr(0, starts[keep]));
    candidate += kEllipsis;
    if (text_width(text, candidate, style) <= max_width) return candidate;
  }
  return std::string(kEllipsis);
}

namespace {

// A null result means no fade is held for the element. A fade that exists takes precedence over
// the pointer, so an element the pointer has left can still fade out; without one the value jumps
// between 0 and 1.
const HoverFade* find_fade(const FrameView& view, const UiElement& element) {
  for (const HoverFade& f : view.anim.element_hover)
    if (element_eq(f.element, element)) return &f;
  return nullptr;
}

double hovered_now(const FrameView& view, const UiElement& element) {
  return view.hovered && element_eq(*view.hovered, element) ? 1 : 0;
}

}  // namespace

double hover_quick(const FrameView& view, const UiElement& element) {
  const HoverFade* f = find_fade(view, element);
  return f ? f->quick : hovered_now(view, element);
}

double hover_slow(const FrameView& view, const UiElement& element) {
  const HoverFade* f = find_fade(view, element);
  return f ? f->slow : hovered_now(view, element);
}

Rect draw_button(DisplayList& list, TextEngine& text, std::vector<HitRegion>& regions,
                 const FrameView& view, const UiElement& element, double x, double y,
                 bool right_aligned, std::string_view label, std::optional<std::string_view> hint,
                 ButtonStyle style, double hint_gap, double min_width) {
  const double label_w = text_width(text, label, STYLE_BODY);
  const double hint_w = hint ? text_width(text, *hint, STYLE_BODY) : 0;
  // The natural width has 20 px of padding at each end. A label of 60 px without a hint gives 100.
  const double natural = label_w + 20 + (hint ? hint_w + hint_gap : 0) + 20;
  const double w = std::isnan(min_width) ? natural : std::max(natural, min_width);
  const double x0 = right_aligned ? x - w : x;
  const Rect rect{x0, y, x0 + w, y + 48};
  // Width added by min_width is split evenly, which keeps the label and hint centred as a group:
  // natural 100 and minimum 140 give extra 20, so the label starts 40 px in.
  const double extra = (w - natural) / 2;
  const double u = hover_quick(view, element);

  Rgba fill = SURFACE, label_color = FAINT, hint_color = FAINT;
  switch (style) {
    case ButtonStyle::Light:
      fill = lerp_color(TEXT, LIGHT_HOVER, u);
      label_color = INK_ON_LIGHT;
      hint_color = rgb8(0x7A, 0x76, 0x70);
      break;
    case ButtonStyle::Dark:
      fill = lerp_color(SURFACE, SURFACE_HOVER, u);
      label_color = TEXT;
      hint_color = secondary_text(view.high_contrast);
      break;
    case ButtonStyle::Disabled:
      break;
  }
  const bool pressed =
      style != ButtonStyle::Disabled && view.pressed && element_eq(*view.pressed, element);
  // Dims fill and texts together as one group. The clip reaches 1 px past the pill on every side,
  // leaving its edge uncut, and the layer must be popped after the last text under the same
  // condition.
  if (pressed) push_clip_layer(list, 0.7f, {rect.x0 - 1, rect.y0 - 1, rect.x1 + 1, rect.y1 + 1});
  push_rounded_rect_fill(list, Affine::identity(), fill,
                         RoundedRect::uniform(rect, std::min(w, 48.0) / 2));
  const double label_x = x0 + extra + 20;
  draw_label(list, text, label, label_x, y + 14, STYLE_BODY, label_color, true);
  if (hint)
    draw_label(list, text, *hint, label_x + label_w + hint_gap, y + 14, STYLE_BODY, hint_color,
               false);
  if (pressed) list.commands.emplace_back(PopLayer{});
  if (style != ButtonStyle::Disabled)
    regions.push_back({rect.x0, rect.y0, rect.x1, rect.y1, element});
  return rect;
}

SharedLayout draw_text_centered(DisplayList& list, TextEngine& text, std::string_view s, double x,
                                double y, const TextStyle& style, Rgba color) {
  // The narrower outline applies until this object goes out of scope, so the line has to be drawn
  // while it lives.
  ScopedTextStrokeWidth lighter(0.2);
  draw_text_line(list, text, s, x, y, style, color, false);
  return layout_text(text, s, style.size, style.tracking * style.size, style.tabular);
}

void push_fade_layer(DisplayList& list, double opacity) {
  list.commands.emplace_back(PushLayer{rect_path({-100000, -100000, 100000, 100000}),
                                       Affine::identity(), float(std::max(opacity, 0.0))});
}

void draw_popover(const PopoverAnimation& animation, DisplayList& list, double anchor_x,
                  double anchor_y, bool upward, const std::function<void(DisplayList&)>& draw) {
  const Affine previous = list.current;
  const double s = animation.scale;
  // A negative y offset moves the card up, so an upward popover starts above its resting place.
  const double lift = upward ? -animation.lift_px : animation.lift_px;
  // The offsets keep the anchor fixed while the rest scales: at scale 0.9 and anchor_x 100 the
  // offset is 10, and 100 maps to 90 + 10 = 100. The lift is added after scaling, so it isn't
  // scaled itself.
  list.current =
      previous * Affine{s, 0, 0, s, anchor_x - anchor_x * s, anchor_y - anchor_y * s + lift};
  const bool fade = animation.opacity < 0.999;
  if (fade) push_fade_layer(list, animation.opacity);
  draw(list);
  if (fade) list.commands.emplace_back(PopLayer{});
  list.current = previous;
}

void push_ellipse_fill(DisplayList& list, Rgba color, double a, double b, double c, double d,
                       double cx, double cy) {
  // Angle of the ellipse's main axis, from the matrix multiplied by its transpose. For an
  // equal-sided circle both arguments are 0 and the angle has no effect on the shape.
  const double theta = std::atan2(2 * (a * b + c * d), (a * a + c * c) - (b * b + d * d)) / 2;
  const double p = std::hypot(a + d, b - c), q = std::hypot(a - d, b + c);
  // The half-axes are the matrix's singular values, found without an iteration. With a = 3, d = 2
  // and b = c = 0, p is 5 and q is 1, which gives 3 and 2; abs covers mirrored matrices.
  const double r1 = (p + q) / 2, r2 = std::abs(p - q) / 2;
  // The count grows with the sixth root of the larger radius, so four curves serve up to a radius
  // of about 183, and 200 takes five. The floor just under 4 makes ceil return exactly 4.
  const double segments_f =
      std::ceil(std::max(std::pow(std::max(r1, r2) / 0.05 * 1.1163, 1.0 / 6), 3.999999));
  const int segments = std::clamp(sat_cast<int>(segments_f), 4, 1024);
  const double step = 2 * std::numbers::pi / segments;
  // Handle length that makes a cubic curve follow an arc of `step` radians; for a quarter turn it
  // is the familiar 0.5523. It scales the tangent, which is the derivative by angle and so already
  // carries the radii.
  const double k = 4.0 / 3.0 * std::tan(step / 4);
  const double ct = std::cos(theta), st = std::sin(theta);
  // Points and tangents of the ellipse in its own frame, rotated by theta.
  auto at = [&](double phi) {
    const double ex = r1 * std::cos(phi), ey = r2 * std::sin(phi);
    return Point{cx + ex * ct - ey * st, cy + ex * st + ey * ct};
  };
  auto tangent = [&](double phi) {
    const double tx = -r1 * std::sin(phi), ty = r2 * std::cos(phi);
    return Point{tx * ct - ty * st, tx * st + ty * ct};
  };
  Path path;
  path.reserve(std::size_t(segments) + 2);
  path.push_back(PathElement::move_to(at(0)));
  for (int i = 0; i < segments; ++i) {
    const double p0 = step * i, p1 = step * (i + 1);
    const Point a0 = at(p0), a1 = at(p1), t0 = tangent(p0), t1 = tangent(p1);
    path.push_back(PathElement::curve_to({a0.x + k * t0.x, a0.y + k * t0.y},
                                         {a1.x - k * t1.x, a1.y - k * t1.y}, a1));
  }
  path.push_back(PathElement::close());
  list.commands.emplace_back(FillPath{std::move(path), list.current, color, FillRule::NonZero});
}

namespace {

double to_linear(double c) {
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}
double to_srgb(double v) {
  return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
}

// pow is most of a column's cost, and the columns of a frame ask for the same
// few values: each curve keeps its recent results, found by the argument's bits.
template <double (*Curve)(double)>
double remembered(double x) {
  // `used` is needed because bits 0 is also a real argument, 0.0, which an untouched entry would
  // otherwise appear to hold.
  struct Entry {
    std::uint64_t bits = 0;
    double value = 0;
    bool used = false;
  };
  thread_local std::array<Entry, 256> entries{};
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  // The top 8 bits of the product choose one of 256 slots. Two arguments sharing a slot simply
  // overwrite each other, and the full bit comparison below keeps one from receiving the other's
  // result.
  Entry& entry = entries[(bits * 0x9e3779b97f4a7c15ull) >> 56];
  if (!entry.used || entry.bits != bits) entry = {bits, Curve(x), true};
  return entry.value;
}

}  // namespace

void draw_crisp_column(DisplayList& list, double x, double centre_y, double height, double scale,
                       Rgba color) {
  constexpr double background = 30.0 / 255.0;
  // This is to_linear(background) worked out beforehand; the two constants have to change
  // together.
  constexpr double background_linear = 0.012983031;
  const double d = scale;
  const double e = x * d, r = (x + 1) * d;
  const double top = std::round((centre_y - height / 2) * d);
  // At least one device row is kept, so a height of 0 still shows as a thin mark.
  const double bottom = std::max(std::round((centre_y + height / 2) * d), top + 1);
  const double alpha = color.a;
  // Alpha is resolved here against the panel colour, in sRGB values, and only then converted to
  // linear light. The slivers can therefore be opaque, but they match only on that background.
  auto over_background = [&](float c) {
    return remembered<to_linear>((c - background) * alpha + background);
  };
  const double lr = over_background(color.r), lg = over_background(color.g),
               lb = over_background(color.b);
  // Visits each device pixel the bar touches. At scale 1.25 and x = 3 the bar spans 3.75 to 5, so
  // pixel 3 gets coverage 0.25 and pixel 4 gets 1. The small margin stops rounding in r from
  // adding an empty pixel.
  for (double i = std::floor(e); i < r - 1e-9; ++i) {
    const double coverage = std::clamp(std::min(r, i + 1) - std::max(e, i), 0.0, 1.0);
    if (coverage <= 1e-6) continue;
    auto mix = [&](double linear) {
      return float(
          remembered<to_srgb>(background_linear + (linear - background_linear) * coverage));
    };
    // Dividing by the scale returns to logical pixels, as the display list expects, with edges
    // that fall on device pixels again.
    push_rect_fill(list, {mix(lr), mix(lg), mix(lb), 1}, {i / d, top / d, (i + 1) / d, bottom / d});
  }
}

}  // namespace zib
