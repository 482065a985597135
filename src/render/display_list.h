// The drawing vocabulary of every picture the program shows: geometry, colours,
// paths, fonts, images, the seven command kinds and the push operations painters
// use to record a frame. A DisplayList is built by a painter, handed to the frame
// renderer (or straight to the region rasteriser) and dropped after one frame.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

namespace zib {

struct Point {
  double x = 0, y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Rect {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// Maps (x, y) to (a·x + c·y + e, b·x + d·y + f). M * N applies N first.
struct Affine {
  double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;

  static constexpr Affine identity() { return {}; }
  static constexpr Affine translate(double x, double y) { return {1, 0, 0, 1, x, y}; }
  static constexpr Affine scale(double sx, double sy) { return {sx, 0, 0, sy, 0, 0}; }
  static constexpr Affine scale(double s) { return {s, 0, 0, s, 0, 0}; }

  constexpr Point apply(Point p) const { return {a * p.x + c * p.y + e, b * p.x + d * p.y + f}; }
  friend constexpr Affine operator*(const Affine& m, const Affine& n) {
    return {m.a * n.a + m.c * n.b, m.b * n.a + m.d * n.b,       m.a * n.c + m.c * n.d,
            m.b * n.c + m.d * n.d, m.a * n.e + m.c * n.f + m.e, m.b * n.e + m.d * n.f + m.f};
  }
  friend bool operator==(const Affine&, const Affine&) = default;
};

// Straight (not premultiplied) colour, each channel 0..1.
struct Rgba {
  float r = 0, g = 0, b = 0, a = 1;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

enum class PathTag : std::uint8_t {
  MoveTo = 0,
  LineTo = 1,
  QuadTo = 2,
  CurveTo = 3,
  ClosePath = 4
};

struct PathElement {
  PathTag tag = PathTag::MoveTo;
  std::array<Point, 3> points{};  // MoveTo/LineTo: [0]; QuadTo: control, end; CurveTo: c1, c2, end

  static PathElement move_to(Point p) { return {PathTag::MoveTo, {p}}; }
  static PathElement line_to(Point p) { return {PathTag::LineTo, {p}}; }
  static PathElement quad_to(Point c, Point p) { return {PathTag::QuadTo, {c, p}}; }
  static PathElement curve_to(Point c1, Point c2, Point p) {
    return {PathTag::CurveTo, {c1, c2, p}};
  }
  static PathElement close() { return {PathTag::ClosePath, {}}; }
  int point_count() const;
  friend bool operator==(const PathElement&, const PathElement&) = default;
};

using Path = std::vector<PathElement>;

enum class FillRule : std::uint8_t { NonZero = 0, EvenOdd = 1 };
enum class LineJoin : std::uint8_t { Bevel = 0, Miter = 1, Round = 2 };
enum class LineCap : std::uint8_t { Butt = 0, Square = 1, Round = 2 };

// Dash lengths; up to four are held inline without an allocation of their own.
class DashPattern {
 public:
  DashPattern() = default;
  DashPattern(std::initializer_list<double> lengths) { assign(lengths); }
  explicit DashPattern(std::span<const double> lengths) { assign(lengths); }
  std::span<const double> lengths() const {
    return count_ <= inline_.size() ? std::span<const double>(inline_.data(), count_)
                                    : std::span<const double>(heap_);
  }
  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  friend bool operator==(const DashPattern& x, const DashPattern& y) {
    auto a = x.lengths(), b = y.lengths();
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  void assign(std::span<const double> lengths);
  std::array<double, 4> inline_{};
  std::vector<double> heap_;
  std::size_t count_ = 0;
};

struct StrokeStyle {
  double width = 1;
  double miter_limit = 4;
  DashPattern dashes;  // empty = solid
  double dash_offset = 0;
  LineJoin join = LineJoin::Miter;
  LineCap start_cap = LineCap::Butt;
  LineCap end_cap = LineCap::Butt;
  friend bool operator==(const StrokeStyle&, const StrokeStyle&) = default;
};

struct RoundedRect {
  Rect rect;
  double top_left = 0, top_right = 0, bottom_right = 0, bottom_left = 0;
  static RoundedRect uniform(Rect r, double radius) { return {r, radius, radius, radius, radius}; }
};

struct Glyph {
  std::uint32_t id = 0;
  float x = 0, y = 0;  // origin relative to the run origin, on the baseline
  friend bool operator==(const Glyph&, const Glyph&) = default;
};

// The bytes of a loaded font file; subclasses keep whatever owns the memory.
class FontData {
 public:
  virtual ~FontData() = default;
  virtual std::span<const std::uint8_t> bytes() const = 0;
};

// A font file held in memory by this object.
class OwnedFontData final : public FontData {
 public:
  explicit OwnedFontData(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::span<const std::uint8_t> bytes() const override { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// A fresh identity for a newly loaded font blob; never repeats within a process.
std::uint64_t new_font_identity();

struct FontRef {
  std::shared_ptr<const FontData> data;  // shared, never copied into commands
  std::uint64_t identity = 0;            // unique per loaded blob
  std::uint32_t face_index = 0;
};

// Premultiplied 8-bit RGBA (red byte first), top row first, rows without gaps.
// Every pixmap gets its own identity when made, so a changed image can never be
// mistaken for an unchanged one that happened to live at the same address.
class Pixmap {
 public:
  Pixmap() : Pixmap(0, 0) {}
  Pixmap(std::uint16_t width, std::uint16_t height);
  Pixmap(std::uint16_t width, std::uint16_t height, std::vector<std::uint8_t> rgba);

  std::uint16_t width() const { return width_; }
  std::uint16_t height() const { return height_; }
  std::uint64_t identity() const { return identity_; }
  std::span<const std::uint8_t> pixels() const { return pixels_; }
  // For filling a new pixmap; once drawn, a pixmap's pixels never change (the
  // renderer knows an image by its identity alone).
  std::span<std::uint8_t> pixels() { return pixels_; }
  // Hands the pixel storage over for reuse, leaving a 0 × 0 pixmap.
  std::vector<std::uint8_t> release_pixels() && {
    width_ = height_ = 0;
    return std::move(pixels_);
  }
  // The four bytes of pixel (x, y).
  const std::uint8_t* at(int x, int y) const {
    return pixels_.data() + (std::size_t(y) * width_ + x) * 4;
  }

 private:
  std::uint16_t width_, height_;
  std::uint64_t identity_;
  std::vector<std::uint8_t> pixels_;
};

using SharedPixmap = std::shared_ptr<const Pixmap>;

enum class Extend : std::uint8_t { Pad = 0, Repeat = 1, Reflect = 2 };
enum class ImageQuality : std::uint8_t { Low = 0, Medium = 1, High = 2 };

struct ImageSampler {
  float alpha = 1;
  Extend x_extend = Extend::Pad;
  Extend y_extend = Extend::Pad;
  ImageQuality quality = ImageQuality::Medium;
};

struct FillPath {
  Path path;
  Affine transform;
  Rgba color;
  FillRule rule = FillRule::NonZero;
};

struct StrokePath {
  Path path;
  StrokeStyle stroke;
  Affine transform;
  Rgba color;
};

struct PushLayer {
  Path clip;
  Affine transform;
  float opacity = 1;
};

struct PopLayer {};

struct GlyphRun {
  std::vector<Glyph> glyphs;
  FontRef font;
  Affine transform;
  Rgba color;
  double outline_width = 0;
  float font_size = 0;
};

struct Shadow {
  Rect rect;
  Affine transform;
  Rgba color;
  float corner_radius = 0;
  float blur = 0;  // Gaussian standard deviation, logical px
};

struct Image {
  SharedPixmap image;
  ImageSampler sampler;
  Rect rect;
  Affine transform;
};

// The alternatives' order is fixed: the renderer hashes index() + 1 as the kind.
using DrawCommand =
    std::variant<FillPath, StrokePath, PushLayer, PopLayer, GlyphRun, Shadow, Image>;

struct DisplayList {
  std::vector<DrawCommand> commands;
  Affine current;  // applies to commands pushed afterwards
};

// The outline width read by push_glyph_run on this thread (0.35 unless overridden).
double text_stroke_width();

// Overrides this thread's text_stroke_width for one drawing call.
class ScopedTextStrokeWidth {
 public:
  explicit ScopedTextStrokeWidth(double width);
  ~ScopedTextStrokeWidth();
  ScopedTextStrokeWidth(const ScopedTextStrokeWidth&) = delete;
  ScopedTextStrokeWidth& operator=(const ScopedTextStrokeWidth&) = delete;

 private:
  double previous_;
};

// Outline geometry, exactly as the push operations record it.
Path rounded_rect_path(const RoundedRect& rr);
Path circle_path(Point centre, double radius);
Path rect_path(const Rect& r);

void push_rounded_rect_fill(DisplayList& list, const Affine& transform, Rgba color,
                            const RoundedRect& rr);
void push_rounded_rect_stroke(DisplayList& list, const StrokeStyle& stroke, const Affine& transform,
                              Rgba color, const RoundedRect& rr);
void push_rect_fill(DisplayList& list, Rgba color, const Rect& r);
void push_circle(DisplayList& list, Rgba color, Point centre, double radius);
void push_stroke_path(DisplayList& list, const StrokeStyle& stroke, Rgba color,
                      std::span<const PathElement> path);
void push_clip_layer(DisplayList& list, float opacity, const Rect& r);
void push_fill_path(DisplayList& list, FillRule rule, Rgba color,
                    std::span<const PathElement> path);
void push_glyph_run(DisplayList& list, std::span<const Glyph> glyphs, const FontRef& font,
                    const Affine& run_transform, Rgba color, float font_size);

}  // namespace zib
