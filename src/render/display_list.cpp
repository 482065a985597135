/*
 * Turns shapes into paths and records them as drawing commands, which carry everything needed to
 * draw them later. Each push operation builds or copies its geometry, takes the list's current
 * transform at that moment and appends one command, so changing the transform afterwards affects
 * only later commands. Curves become cubic segments whose number grows with the radius. The glyph
 * outline width comes from per-thread state that a scoped object overrides and restores, while
 * fonts and pixmaps draw their identities from process-wide atomic counters.
 */
#include "render/display_list.h"

#include <cmath>
#include <numbers>

namespace zib {

namespace {

constexpr double kTextStrokeDefault = 0.35;
// Compared with radii in path units, before any transform, so scaling a command does not change
// its number of segments.
constexpr double kTolerance = 0.05;

thread_local double tls_text_stroke_width = kTextStrokeDefault;

// Both counters start at 1, so 0, the default in FontRef, is never handed out as a fresh identity.
std::atomic<std::uint64_t> next_font_identity{1};
std::atomic<std::uint64_t> next_pixmap_identity{1};

Point arc_point(Point c, double r, double theta) {
  return {c.x + r * std::cos(theta), c.y + r * std::sin(theta)};
}

// One quarter arc as n cubics (n from the flattening tolerance, at least 1).
void append_quarter_arc(Path& path, Point c, double r, double start) {
  // The 3.999999 floor keeps n at 1 for small or zero radii, since 3.999999 / 4 rounds up to 1.
  // For r = 1000 the sixth root is about 5.3, and 5.3 / 4 rounds up to 2. Adds no move or line:
  // the path must already stand at the arc's start.
  const double n_real =
      std::ceil(std::fmax(std::pow(1.1163 * r / kTolerance, 1.0 / 6.0), 3.999999) / 4);
  const int n = static_cast<int>(n_real);
  const double step = (std::numbers::pi / 2) / n;
  // Handle length as a fraction of the radius, laid along the tangent at each end; about 0.5523
  // for an undivided quarter.
  const double k = 4.0 / 3.0 * std::tan(step / 4);
  for (int i = 0; i < n; ++i) {
    const double t0 = start + i * step, t1 = t0 + step;
    const Point p0 = arc_point(c, r, t0), p1 = arc_point(c, r, t1);
    const Point c1{p0.x + k * r * -std::sin(t0), p0.y + k * r * std::cos(t0)};
    const Point c2{p1.x - k * r * -std::sin(t1), p1.y - k * r * std::cos(t1)};
    path.push_back(PathElement::curve_to(c1, c2, p1));
  }
}

Path copy_path(std::span<const PathElement> elements) {
  Path path;
  path.reserve(std::max<std::size_t>(4, elements.size()));
  path.assign(elements.begin(), elements.end());
  return path;
}

}  // namespace

int PathElement::point_count() const {
  switch (tag) {
    case PathTag::MoveTo:
    case PathTag::LineTo:
      return 1;
    case PathTag::QuadTo:
      return 2;
    case PathTag::CurveTo:
      return 3;
    case PathTag::ClosePath:
      return 0;
  }
  // Reached only when the tag holds none of the listed values.
  return 0;
}

// The count alone tells lengths() which store to read: four lengths stay inline, five go to the
// heap. Both sides must keep using the same limit.
void DashPattern::assign(std::span<const double> lengths) {
  count_ = lengths.size();
  if (count_ <= inline_.size()) {
    std::copy(lengths.begin(), lengths.end(), inline_.begin());
  } else {
    heap_.assign(lengths.begin(), lengths.end());
  }
}

std::uint64_t new_font_identity() {
  return next_font_identity.fetch_add(1);
}

Pixmap::Pixmap(std::uint16_t width, std::uint16_t height)
    : width_(width),
      height_(height),
      identity_(next_pixmap_identity.fetch_add(1)),
      pixels_(std::size_t(width) * height * 4, 0) {}

Pixmap::Pixmap(std::uint16_t width, std::uint16_t height, std::vector<std::uint8_t> rgba)
    : width_(width),
      height_(height),
      identity_(next_pixmap_identity.fetch_add(1)),
      pixels_(std::move(rgba)) {
  // Makes the buffer fit whatever length was passed in: a longer one is cut, a shorter one gets
  // zero bytes at its end, and existing bytes stay as they were. Widening to size_t first matters
  // because 65535 × 65535 × 4 overflows an int.
  pixels_.resize(std::size_t(width) * height * 4, 0);
}

double text_stroke_width() {
  return tls_text_stroke_width;
}

// The old value is saved before the override, so nested scopes unwind correctly when destroyed in
// reverse order on the same thread.
ScopedTextStrokeWidth::ScopedTextStrokeWidth(double width) : previous_(tls_text_stroke_width) {
  tls_text_stroke_width = width;
}

ScopedTextStrokeWidth::~ScopedTextStrokeWidth() {
  tls_text_stroke_width = previous_;
}

Path rounded_rect_path(const RoundedRect& rr) {
  const auto& [x0, y0, x1, y1] = rr.rect;
  const double tl = rr.top_left, tr = rr.top_right, br = rr.bottom_right, bl = rr.bottom_left;
  const double pi = std::numbers::pi;
  Path path;
  path.reserve(16);
  path.push_back(PathElement::move_to({x0, y0 + tl}));
  // Angles grow from the x axis towards positive y, so pi starts at the left edge and the arc ends
  // on the top edge. Each following line leads to the next arc's start, and close() supplies the
  // left edge.
  append_quarter_arc(path, {x0 + tl, y0 + tl}, tl, pi);
  path.push_back(PathElement::line_to({x1 - tr, y0}));
  append_quarter_arc(path, {x1 - tr, y0 + tr}, tr, 3 * pi / 2);
  path.push_back(PathElement::line_to({x1, y1 - br}));
  append_quarter_arc(path, {x1 - br, y1 - br}, br, 0);
  path.push_back(PathElement::line_to({x0 + bl, y1}));
  append_quarter_arc(path, {x0 + bl, y1 - bl}, bl, pi / 2);
  path.push_back(PathElement::close());
  return path;
}

Path circle_path(Point centre, double radius) {
  const double s = std::abs(radius) / kTolerance;
  int n = 4;
  double k = 0.551915024494;
  // Four cubics serve radii up to almost 255. Beyond that the count follows the radius: 1000 gives
  // s = 20000, a sixth root of about 5.3 and so 6 segments.
  if (!(s < 5099.959200326397)) {
    n = static_cast<int>(std::ceil(std::pow(1.1163 * s, 1.0 / 6.0)));
    k = 4.0 / 3.0 * std::tan(std::numbers::pi / (2 * n));
  }
  const double step = 2 * std::numbers::pi / n;
  const double cx = centre.x, cy = centre.y, r = radius;
  Path path;
  path.reserve(n + 2);
  path.push_back(PathElement::move_to({cx + r, cy}));
  for (int i = 1; i <= n; ++i) {
    const double t0 = (i - 1) * step, t1 = i * step;
    const double cos0 = std::cos(t0), sin0 = std::sin(t0);
    // The last segment uses exact values instead of cos and sin of a full turn, so it ends
    // precisely on the starting point without rounding error.
    const double cos1 = i == n ? 1.0 : std::cos(t1), sin1 = i == n ? 0.0 : std::sin(t1);
    path.push_back(PathElement::curve_to({cx + r * (cos0 - k * sin0), cy + r * (sin0 + k * cos0)},
                                         {cx + r * (cos1 + k * sin1), cy + r * (sin1 - k * cos1)},
                                         {cx + r * cos1, cy + r * sin1}));
  }
  path.push_back(PathElement::close());
  return path;
}

Path rect_path(const Rect& r) {
  Path path;
  path.reserve(5);
  path.push_back(PathElement::move_to({r.x0, r.y0}));
  path.push_back(PathElement::line_to({r.x1, r.y0}));
  path.push_back(PathElement::line_to({r.x1, r.y1}));
  path.push_back(PathElement::line_to({r.x0, r.y1}));
  path.push_back(PathElement::close());
  return path;
}

void push_rounded_rect_fill(DisplayList& list, const Affine& transform, Rgba color,
                            const RoundedRect& rr) {
  // The shape's own transform applies first, then the list's: with a current scale of 2 and a
  // translation by 10, x = 1 becomes 11, then 22.
  list.commands.emplace_back(
      FillPath{rounded_rect_path(rr), list.current * transform, color, FillRule::NonZero});
}

void push_rounded_rect_stroke(DisplayList& list, const StrokeStyle& stroke, const Affine& transform,
                              Rgba color, const RoundedRect& rr) {
  list.commands.emplace_back(
      StrokePath{rounded_rect_path(rr), stroke, list.current * transform, color});
}

void push_rect_fill(DisplayList& list, Rgba color, const Rect& r) {
  list.commands.emplace_back(FillPath{rect_path(r), list.current, color, FillRule::NonZero});
}

void push_circle(DisplayList& list, Rgba color, Point centre, double radius) {
  list.commands.emplace_back(
      FillPath{circle_path(centre, radius), list.current, color, FillRule::NonZero});
}

void push_stroke_path(DisplayList& list, const StrokeStyle& stroke, Rgba color,
                      std::span<const PathElement> path) {
  list.commands.emplace_back(StrokePath{copy_path(path), stroke, list.current, color});
}

// Commands recorded after this belong to the layer until its PopLayer.
void push_clip_layer(DisplayList& list, float opacity, const Rect& r) {
  list.commands.emplace_back(PushLayer{rect_path(r), list.current, opacity});
}

void push_fill_path(DisplayList& list, FillRule rule, Rgba color,
                    std::span<const PathElement> path) {
  list.commands.emplace_back(FillPath{copy_path(path), list.current, color, rule});
}

// The outline width is read here, at recording time, so a ScopedTextStrokeWidth must be alive
// during this call, not when the list is rendered.
void push_glyph_run(DisplayList& list, std::span<const Glyph> glyphs, const FontRef& font,
                    const Affine& run_transform, Rgba color, float font_size) {
  list.commands.emplace_back(GlyphRun{std::vector<Glyph>(glyphs.begin(), glyphs.end()), font,
                                      list.current * run_transform, color, text_stroke_width(),
                                      font_size});
}

}  // namespace zib
