// Turning a display list into pixels with cairo, in this order:
//   Shadows      blurred rounded rectangles, rendered once and cached
//   Fonts        the FreeType faces behind the glyph runs
//   Glyph runs   text rendered once per run and scale, then cached
//   Drawing      paths, colours, strokes, the drawing context and its
//                commands, blocks of the frame, and the view transform
#include "render/rasterise.h"

#include <cairo-ft.h>
#include <cairo.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "base/numeric.h"
#include "render/argb32.h"
#include "render/blur.h"
#include "render/command_info.h"
#include "render/direct_fill.h"
#include "render/siphash.h"

namespace zib {

namespace {

constexpr std::size_t kShadowCacheLimit = 64;
constexpr std::size_t kFontFaceLimit = 64;
constexpr std::size_t kImageCacheLimit = 16;
constexpr double kShadowPixelLimit = 8192.0 * 8192.0;
constexpr int kShadowMarginLimit = 4096;
// Pixels are always rasterised in blocks of a fixed lattice of the window: cairo's
// coverage depends slightly on where a surface starts and ends, so a pixel must
// be computed the same way whichever rectangle asked for it, or a partly
// repainted frame would differ from a fully painted one.
constexpr int kBlock = kRasterBlock;

struct SurfaceDeleter {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
using SurfacePtr = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;
using SharedSurface = std::shared_ptr<cairo_surface_t>;

SharedSurface share(cairo_surface_t* s) {
  return SharedSurface(s, cairo_surface_destroy);
}

// ---- Shadows ---------------------------------------------------------------

struct ShadowKey {
  double width, height;
  std::array<std::uint8_t, 4> rgba;
  float radius, blur;
  double scale;
  friend bool operator==(const ShadowKey&, const ShadowKey&) = default;
};

std::uint8_t quantise(float c) {
  return static_cast<std::uint8_t>(std::trunc(std::clamp(double(c) * 255 + 0.5, 0.0, 255.0)));
}

thread_local std::vector<std::pair<ShadowKey, SharedSurface>> tls_shadow_cache;
thread_local std::uint64_t tls_glyph_layers = 0;
thread_local bool tls_direct_fills = true;
thread_local bool tls_block_candidates = true;

std::uint32_t premultiplied_argb(const std::array<std::uint8_t, 4>& rgba, float coverage) {
  const float a = rgba[3] / 255.0f * std::clamp(coverage, 0.0f, 1.0f);
  auto channel = [&](std::uint8_t v) { return static_cast<std::uint32_t>(std::lround(v * a)); };
  return (channel(255) << 24) | (channel(rgba[0]) << 16) | (channel(rgba[1]) << 8) |
         channel(rgba[2]);
}

SharedSurface render_shadow(const ShadowKey& key, int margin) {
  const auto side = [&](double logical) {
    const double px = std::ceil(key.scale * logical + 2.0 * margin);
    return static_cast<int>(std::clamp(std::isnan(px) ? 0.0 : px, 0.0, 65535.0));
  };
  int w = side(key.width), h = side(key.height);
  // A shadow far larger than any window is a painter's mistake; blurring it would
  // only exhaust memory, so it is not drawn.
  if (double(w) * h > kShadowPixelLimit) w = h = 0;
  // Coverage of the sharp rounded rectangle, then the blur, then the colour.
  SurfacePtr mask(cairo_image_surface_create(CAIRO_FORMAT_A8, w, h));
  if (w == 0 || h == 0 || cairo_surface_status(mask.get()) != CAIRO_STATUS_SUCCESS) {
    return share(mask.release());
  }
  cairo_t* cr = cairo_create(mask.get());
  cairo_translate(cr, margin, margin);
  cairo_scale(cr, key.scale, key.scale);
  const double r = std::clamp(double(key.radius), 0.0, std::min(key.width, key.height) / 2);
  const Path outline = rounded_rect_path(RoundedRect::uniform({0, 0, key.width, key.height}, r));
  for (const PathElement& el : outline) {
    const auto& p = el.points;
    if (el.tag == PathTag::MoveTo) cairo_move_to(cr, p[0].x, p[0].y);
    if (el.tag == PathTag::LineTo) cairo_line_to(cr, p[0].x, p[0].y);
    if (el.tag == PathTag::CurveTo)
      cairo_curve_to(cr, p[0].x, p[0].y, p[1].x, p[1].y, p[2].x, p[2].y);
    if (el.tag == PathTag::ClosePath) cairo_close_path(cr);
  }
  cairo_fill(cr);
  cairo_destroy(cr);
  cairo_surface_flush(mask.get());

  std::vector<float> plane(std::size_t(w) * h);
  const unsigned char* mdata = cairo_image_surface_get_data(mask.get());
  const int mstride = cairo_image_surface_get_stride(mask.get());
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) plane[std::size_t(y) * w + x] = mdata[y * mstride + x] / 255.0f;
  }
  gaussian_blur(plane, w, h, double(key.blur) * key.scale);

  cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_surface_flush(out);
  unsigned char* odata = cairo_image_surface_get_data(out);
  const int ostride = cairo_image_surface_get_stride(out);
  for (int y = 0; y < h && odata; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(odata + std::size_t(y) * ostride);
    for (int x = 0; x < w; ++x)
      row[x] = premultiplied_argb(key.rgba, plane[std::size_t(y) * w + x]);
  }
  cairo_surface_mark_dirty(out);
  return share(out);
}

SharedSurface cached_shadow(const ShadowKey& key, int margin) {
  for (const auto& [k, surface] : tls_shadow_cache) {
    if (k == key) return surface;
  }
  if (tls_shadow_cache.size() > kShadowCacheLimit) tls_shadow_cache.clear();
  SharedSurface surface = render_shadow(key, margin);
  tls_shadow_cache.emplace_back(key, surface);
  return surface;
}

// ---- Fonts -----------------------------------------------------------------

struct FaceOwner {
  FT_Face face = nullptr;
  std::shared_ptr<const FontData> data;
};

const cairo_user_data_key_t kFaceOwnerKey{};

void release_face_owner(void* p) {
  auto* owner = static_cast<FaceOwner*>(p);
  FT_Done_Face(owner->face);
  delete owner;
}

struct FontFaces {
  FT_Library library = nullptr;
  std::unordered_map<std::uint64_t, cairo_font_face_t*> faces;
  cairo_font_options_t* options = nullptr;

  FontFaces() {
    FT_Init_FreeType(&library);
    options = cairo_font_options_create();
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
  }
  ~FontFaces() {
    clear();
    cairo_font_options_destroy(options);
    // The library stays: faces still held by cairo's caches are released through it.
  }
  void clear() {
    for (auto& [id, face] : faces) cairo_font_face_destroy(face);
    faces.clear();
  }

  cairo_font_face_t* face_for(const FontRef& font) {
    if (auto it = faces.find(font.identity); it != faces.end()) return it->second;
    if (!font.data || !library) return nullptr;
    if (faces.size() >= kFontFaceLimit) clear();
    const auto bytes = font.data->bytes();
    FT_Face face = nullptr;
    if (FT_New_Memory_Face(library, bytes.data(), static_cast<FT_Long>(bytes.size()),
                           static_cast<FT_Long>(font.face_index), &face) != 0) {
      faces.emplace(font.identity, nullptr);
      return nullptr;
    }
    cairo_font_face_t* cf = cairo_ft_font_face_create_for_ft_face(face, FT_LOAD_NO_HINTING);
    auto* owner = new FaceOwner{face, font.data};
    if (cairo_font_face_set_user_data(cf, &kFaceOwnerKey, owner, release_face_owner) !=
        CAIRO_STATUS_SUCCESS) {
      cairo_font_face_destroy(cf);
      release_face_owner(owner);
      faces.emplace(font.identity, nullptr);
      return nullptr;
    }
    faces.emplace(font.identity, cf);
    return cf;
  }
};

FontFaces& font_faces() {
  thread_local FontFaces faces;
  return faces;
}

// ---- Glyph runs -------------------------------------------------------------

// A glyph run rasterised once on its own, anchored at a whole window pixel, and
// afterwards only copied: unchanged labels cost a copy per frame, and the run's
// pixels do not depend on which block draws them.
struct RunPixels {
  SharedSurface coverage;  // A8: the union of fill and outline
  double x = 0, y = 0;     // top-left in window device pixels
};

// Bounded by count and by bytes: a running counter makes a new large run every
// frame, and those must not pile up.
constexpr std::size_t kRunCacheLimit = 1024;
constexpr std::size_t kRunCacheBytes = 16u << 20;
constexpr double kRunSideLimit = 4096;

struct RunKey {
  std::uint64_t hash;
  double scale;
  friend bool operator==(const RunKey&, const RunKey&) = default;
};
struct RunKeyHash {
  std::size_t operator()(const RunKey& k) const {
    return std::size_t(k.hash) ^ std::hash<double>()(k.scale);
  }
};

thread_local std::unordered_map<RunKey, RunPixels, RunKeyHash> tls_run_cache;
thread_local std::size_t tls_run_cache_bytes = 0;

void set_matrix(cairo_t* cr, const Affine& m);

// The run's coverage cut to where it is not zero: the box it was drawn in is a
// guess from the font size, mostly empty, and every frame masks all of it.
// Pixels outside the cut had no coverage, which leaves a block as it was.
RunPixels cropped_to_ink(SurfacePtr coverage, double x, double y) {
  const unsigned char* data = cairo_image_surface_get_data(coverage.get());
  const int w = cairo_image_surface_get_width(coverage.get());
  const int h = cairo_image_surface_get_height(coverage.get());
  const int stride = cairo_image_surface_get_stride(coverage.get());
  int x0 = w, y0 = h, x1 = 0, y1 = 0;
  for (int row = 0; row < h && data; ++row) {
    const unsigned char* line = data + std::size_t(row) * stride;
    int first = 0, last = w;
    while (first < w && line[first] == 0) ++first;
    if (first == w) continue;
    while (line[last - 1] == 0) --last;
    x0 = std::min(x0, first), x1 = std::max(x1, last);
    y0 = std::min(y0, row), y1 = row + 1;
  }
  if (x0 == 0 && y0 == 0 && x1 == w && y1 == h) return {share(coverage.release()), x, y};
  if (x1 <= x0) x0 = x1 = y0 = y1 = 0;
  SurfacePtr ink(cairo_image_surface_create(CAIRO_FORMAT_A8, x1 - x0, y1 - y0));
  unsigned char* out = cairo_image_surface_get_data(ink.get());
  const int out_stride = cairo_image_surface_get_stride(ink.get());
  for (int row = y0; row < y1 && out; ++row)
    std::memcpy(out + std::size_t(row - y0) * out_stride, data + std::size_t(row) * stride + x0,
                std::size_t(x1 - x0));
  cairo_surface_mark_dirty(ink.get());
  return {share(ink.release()), x + x0, y + y0};
}

std::optional<RunPixels> render_run(const GlyphRun& c, double s) {
  if (c.glyphs.empty()) return std::nullopt;
  cairo_font_face_t* face = font_faces().face_for(c.font);
  if (!face) return std::nullopt;
  const double w = c.outline_width;
  const Affine to_window = Affine::scale(s) * c.transform;
  const Rect box = glyph_run_box(c);
  double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
  for (Point p : {Point{box.x0, box.y0}, Point{box.x1, box.y0}, Point{box.x1, box.y1},
                  Point{box.x0, box.y1}}) {
    const Point q = to_window.apply(p);
    x0 = std::min(x0, q.x), y0 = std::min(y0, q.y), x1 = std::max(x1, q.x), y1 = std::max(y1, q.y);
  }
  const double grow = std::max({1.0, std::abs(to_window.a), std::abs(to_window.d)}) * w + 1;
  x0 = std::floor(x0 - grow), y0 = std::floor(y0 - grow), x1 = std::ceil(x1 + grow),
  y1 = std::ceil(y1 + grow);
  if (!(x1 - x0 <= kRunSideLimit && y1 - y0 <= kRunSideLimit && x1 > x0 && y1 > y0))
    return std::nullopt;

  SurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_A8, int(x1 - x0), int(y1 - y0)));
  cairo_surface_mark_dirty(surface.get());
  cairo_t* cr = cairo_create(surface.get());
  cairo_set_font_options(cr, font_faces().options);
  set_matrix(cr, Affine::translate(-x0, -y0) * to_window);
  cairo_set_font_face(cr, face);
  cairo_set_font_size(cr, c.font_size);
  std::vector<cairo_glyph_t> glyphs(c.glyphs.size());
  for (std::size_t i = 0; i < c.glyphs.size(); ++i)
    glyphs[i] = {c.glyphs[i].id, c.glyphs[i].x, c.glyphs[i].y};
  // Fill and outline overlap along every stem: their coverage is drawn opaque and
  // the colour applied once through it, so translucent text keeps its alpha.
  cairo_set_source_rgba(cr, 0, 0, 0, 1);
  cairo_glyph_path(cr, glyphs.data(), static_cast<int>(glyphs.size()));
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
  if (w > 0) {
    cairo_fill_preserve(cr);
    cairo_set_line_width(cr, w);
    cairo_set_miter_limit(cr, 4);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_stroke(cr);
  } else {
    cairo_fill(cr);
  }
  cairo_destroy(cr);
  cairo_surface_flush(surface.get());
  return cropped_to_ink(std::move(surface), x0, y0);
}

// `known_hash`: the run's glyph_run_hash when the caller has it already (0: not yet).
const RunPixels* cached_run(const GlyphRun& c, double s, std::uint64_t known_hash = 0) {
  const RunKey key{known_hash ? known_hash : glyph_run_hash(c), s};
  if (auto it = tls_run_cache.find(key); it != tls_run_cache.end()) return &it->second;
  auto pixels = render_run(c, s);
  if (!pixels) return nullptr;
  const std::size_t bytes = std::size_t(cairo_image_surface_get_stride(pixels->coverage.get())) *
                            cairo_image_surface_get_height(pixels->coverage.get());
  if (tls_run_cache.size() >= kRunCacheLimit || tls_run_cache_bytes + bytes > kRunCacheBytes) {
    tls_run_cache.clear();
    tls_run_cache_bytes = 0;
  }
  tls_run_cache_bytes += bytes;
  return &tls_run_cache.emplace(key, std::move(*pixels)).first->second;
}

// ---- Drawing ---------------------------------------------------------------

void set_matrix(cairo_t* cr, const Affine& m) {
  cairo_matrix_t cm;
  cairo_matrix_init(&cm, m.a, m.b, m.c, m.d, m.e, m.f);
  cairo_set_matrix(cr, &cm);
}

void set_color(cairo_t* cr, const Rgba& c) {
  cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a);
}

void append_path(cairo_t* cr, const Path& path) {
  cairo_new_path(cr);
  Point current{}, start{};
  for (const PathElement& el : path) {
    const auto& p = el.points;
    switch (el.tag) {
      case PathTag::MoveTo:
        cairo_move_to(cr, p[0].x, p[0].y);
        current = start = p[0];
        break;
      case PathTag::LineTo:
        cairo_line_to(cr, p[0].x, p[0].y);
        current = p[0];
        break;
      case PathTag::QuadTo: {
        // The same curve as a cubic: control points two thirds towards the quad's.
        const Point c1{current.x + 2.0 / 3 * (p[0].x - current.x),
                       current.y + 2.0 / 3 * (p[0].y - current.y)};
        const Point c2{p[1].x + 2.0 / 3 * (p[0].x - p[1].x), p[1].y + 2.0 / 3 * (p[0].y - p[1].y)};
        cairo_curve_to(cr, c1.x, c1.y, c2.x, c2.y, p[1].x, p[1].y);
        current = p[1];
        break;
      }
      case PathTag::CurveTo:
        cairo_curve_to(cr, p[0].x, p[0].y, p[1].x, p[1].y, p[2].x, p[2].y);
        current = p[2];
        break;
      case PathTag::ClosePath:
        cairo_close_path(cr);
        current = start;
        break;
    }
  }
}

// Our enumerations in cairo's terms, by their values (0, 1, 2); anything else
// falls back to the first.
template <class To, std::size_t N, class From>
To mapped(From value, const std::array<To, N>& table) {
  const auto i = static_cast<std::size_t>(value);
  return i < N ? table[i] : table[0];
}

cairo_line_cap_t to_cairo(LineCap cap) {
  return mapped(cap, std::array{CAIRO_LINE_CAP_BUTT, CAIRO_LINE_CAP_SQUARE, CAIRO_LINE_CAP_ROUND});
}
cairo_line_join_t to_cairo(LineJoin join) {
  return mapped(join,
                std::array{CAIRO_LINE_JOIN_BEVEL, CAIRO_LINE_JOIN_MITER, CAIRO_LINE_JOIN_ROUND});
}
cairo_extend_t to_cairo(Extend e) {
  return mapped(e, std::array{CAIRO_EXTEND_PAD, CAIRO_EXTEND_REPEAT, CAIRO_EXTEND_REFLECT});
}
cairo_filter_t to_cairo(ImageQuality q) {
  return mapped(q, std::array{CAIRO_FILTER_NEAREST, CAIRO_FILTER_BILINEAR, CAIRO_FILTER_GOOD});
}

void apply_stroke_style(cairo_t* cr, const StrokeStyle& s) {
  cairo_set_line_width(cr, s.width);
  cairo_set_miter_limit(cr, s.miter_limit);
  const auto dashes = s.dashes.lengths();
  cairo_set_dash(cr, dashes.data(), static_cast<int>(dashes.size()), s.dash_offset);
  cairo_set_line_join(cr, to_cairo(s.join));
  // cairo has one cap for both ends; painters always give equal ones.
  cairo_set_line_cap(cr, to_cairo(s.start_cap));
}

// ---- Fill coverage ---------------------------------------------------------

// The coverage cairo's scan converter gives a filled path on one block's
// surface, kept by the path, its device transform and its fill rule: a fill that
// comes back frame after frame at the same place (the recording glow's ellipses,
// whose colour alone changes) is composited from it instead of being converted
// again, in frames that redraw what changed. A fill is kept only when seen a
// second time, a few per list, and none
// once the budget is spent, until the kept ones stop being used: a full repaint
// of a busy window then costs little more than cairo alone.
struct Coverage {
  PixelRect box;                     // where it is not zero, in the surface
  std::vector<std::uint8_t> values;  // box-sized rows
};

constexpr std::size_t kCoverageBytes = 4u << 20;
constexpr std::size_t kCoverageSeenLimit = 4096;
// At most this many fills are converted for keeping per rasterised list.
constexpr int kCoverageCapturesPerList = 64;
// While full, every this many lookups: the kept ones are dropped when fewer
// than an eighth of them hit (the window has moved on to other pictures).
constexpr std::size_t kCoverageCheckEvery = 4096;
thread_local std::unordered_map<std::uint64_t, Coverage> tls_coverage;
thread_local std::size_t tls_coverage_bytes = 0;
thread_local std::size_t tls_coverage_lookups = 0, tls_coverage_hits = 0;
thread_local int tls_coverage_captures_left = kCoverageCapturesPerList;
// Kept coverage pays where a few fills animate over a still picture; a full
// repaint composites big fills more cheaply through cairo's spans.
thread_local bool tls_coverage_in_use = false;
thread_local std::unordered_set<std::uint64_t> tls_coverage_seen;

// The device pixels a path's points reach through `m` (its curves stay within
// their control points), one more all round, within the surface; nothing when
// a point is not a number.
std::optional<PixelRect> path_pixels(const Path& path, const Affine& m, int width, int height) {
  double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
  for (const PathElement& el : path) {
    for (int i = 0; i < el.point_count(); ++i) {
      const Point p = m.apply(el.points[std::size_t(i)]);
      if (!std::isfinite(p.x) || !std::isfinite(p.y)) return std::nullopt;
      x0 = std::min(x0, p.x), y0 = std::min(y0, p.y), x1 = std::max(x1, p.x),
      y1 = std::max(y1, p.y);
    }
  }
  if (!(x0 <= x1 && y0 <= y1)) return PixelRect{};
  auto clamp = [](double v, int limit) { return int(std::clamp(v, 0.0, double(limit))); };
  return PixelRect{clamp(std::floor(x0) - 1, width), clamp(std::floor(y0) - 1, height),
                   clamp(std::ceil(x1) + 1, width), clamp(std::ceil(y1) + 1, height)};
}

std::uint64_t coverage_key(const FillPath& c, const Affine& m, int width, int height) {
  SipHasher13 h;
  h.write_u8(static_cast<std::uint8_t>(c.rule));
  for (double v : {m.a, m.b, m.c, m.d, m.e, m.f}) h.write_f64(v);
  h.write_u32(std::uint32_t(width));
  h.write_u32(std::uint32_t(height));
  for (const PathElement& el : c.path) {
    h.write_u8(static_cast<std::uint8_t>(el.tag));
    for (int i = 0; i < el.point_count(); ++i) {
      h.write_f64(el.points[std::size_t(i)].x);
      h.write_f64(el.points[std::size_t(i)].y);
    }
  }
  return h.finish();
}

// Whether the next lookup may drop every kept coverage.
bool coverage_may_drop() {
  return tls_coverage_bytes >= kCoverageBytes && tls_coverage_lookups + 1 >= kCoverageCheckEvery;
}

// The path's coverage on a width × height surface through `m`, once it is worth keeping.
const Coverage* fill_coverage(const FillPath& c, const Affine& m, int width, int height) {
  const std::uint64_t key = coverage_key(c, m, width, height);
  const bool full = tls_coverage_bytes >= kCoverageBytes;
  if (full && ++tls_coverage_lookups >= kCoverageCheckEvery) {
    if (tls_coverage_hits < tls_coverage_lookups / 8) {
      tls_coverage.clear();
      tls_coverage_bytes = 0;
    }
    tls_coverage_lookups = tls_coverage_hits = 0;
  }
  if (auto it = tls_coverage.find(key); it != tls_coverage.end()) {
    if (full) ++tls_coverage_hits;
    return &it->second;
  }
  if (full || tls_coverage_captures_left <= 0) return nullptr;
  if (tls_coverage_seen.size() >= kCoverageSeenLimit) tls_coverage_seen.clear();
  if (tls_coverage_seen.insert(key).second) return nullptr;
  --tls_coverage_captures_left;
  const auto pixels = path_pixels(c.path, m, width, height);
  if (!pixels) return nullptr;
  const PixelRect reach = *pixels;
  if (reach.empty()) return &tls_coverage.emplace(key, Coverage{}).first->second;

  thread_local SurfacePtr mask;
  if (!mask || cairo_image_surface_get_width(mask.get()) != width ||
      cairo_image_surface_get_height(mask.get()) != height)
    mask.reset(cairo_image_surface_create(CAIRO_FORMAT_A8, width, height));
  cairo_surface_flush(mask.get());
  unsigned char* data = cairo_image_surface_get_data(mask.get());
  if (!data) return nullptr;
  const int stride = cairo_image_surface_get_stride(mask.get());
  for (int y = reach.y0; y < reach.y1; ++y)
    std::memset(data + std::size_t(y) * stride + reach.x0, 0, std::size_t(reach.x1 - reach.x0));
  // Not known-clear, as the block is not: cairo then converts the path the same way.
  cairo_surface_mark_dirty(mask.get());
  cairo_t* cr = cairo_create(mask.get());
  set_matrix(cr, m);
  cairo_set_fill_rule(
      cr, c.rule == FillRule::EvenOdd ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING);
  cairo_set_source_rgba(cr, 0, 0, 0, 1);
  append_path(cr, c.path);
  cairo_fill(cr);
  cairo_destroy(cr);
  cairo_surface_flush(mask.get());

  PixelRect box{width, height, 0, 0};
  for (int y = reach.y0; y < reach.y1; ++y) {
    const unsigned char* row = data + std::size_t(y) * stride;
    for (int x = reach.x0; x < reach.x1; ++x) {
      if (row[x] == 0) continue;
      box = {std::min(box.x0, x), std::min(box.y0, y), std::max(box.x1, x + 1),
             std::max(box.y1, y + 1)};
    }
  }
  Coverage coverage;
  if (!box.empty()) {
    coverage.box = box;
    const std::size_t w = std::size_t(box.x1 - box.x0);
    coverage.values.resize(w * std::size_t(box.y1 - box.y0));
    for (int y = box.y0; y < box.y1; ++y)
      std::memcpy(coverage.values.data() + std::size_t(y - box.y0) * w,
                  data + std::size_t(y) * stride + std::size_t(box.x0), w);
  }
  tls_coverage_bytes += coverage.values.size();
  return &tls_coverage.emplace(key, std::move(coverage)).first->second;
}

bool path_covers(const Path& path, const Affine& transform, FillRule rule, double scale,
                 const Rect& box);

constexpr std::size_t kNoIndex = SIZE_MAX;

class Context {
 public:
  // Draws into `surface`, cleared first unless the caller knows its first
  // command paints every pixel opaquely, or (where it holds pixels) as `start`
  // kept them.
  Context(cairo_surface_t* surface, Affine view, bool clear = true,
          const BlockCache::Block* start = nullptr)
      : surface_(surface), view_(view) {
    cairo_surface_flush(surface_);
    unsigned char* data = cairo_image_surface_get_data(surface_);
    const int stride = cairo_image_surface_get_stride(surface_);
    if (data && start) {
      const std::size_t w = start->x1 - start->x0;
      for (std::uint32_t row = start->y0; row < start->y1; ++row) {
        std::memcpy(data + std::size_t(row - start->y) * stride + (start->x0 - start->x) * 4,
                    start->argb.data() + (row - start->y0) * w, w * 4);
      }
    } else if (clear && data) {
      // A block drawn in place has the rows of a wider image.
      const int width = cairo_image_surface_get_width(surface_);
      const int height = cairo_image_surface_get_height(surface_);
      if (stride == width * 4) {
        std::memset(data, 0, std::size_t(stride) * height);
      } else {
        for (int row = 0; row < height; ++row)
          std::memset(data + std::size_t(row) * stride, 0, std::size_t(width) * 4);
      }
    }
    // cairo treats a fresh surface as known-clear and then composites its first
    // drawing differently (in the last bit); what a pixel becomes must not depend
    // on whether something else was drawn into the block before.
    cairo_surface_mark_dirty(surface_);
    if (data && tls_direct_fills) {
      pixels_ = reinterpret_cast<std::uint32_t*>(data);
      stride_px_ = std::size_t(stride) / 4;
      bounds_ = {0, 0, cairo_image_surface_get_width(surface_),
                 cairo_image_surface_get_height(surface_)};
    }
  }
  ~Context() {
    if (cr_) cairo_destroy(cr_);
  }

  // Glyph-run hashes by command index, shared by every block of one list, so
  // each run is hashed once a list however many blocks it reaches (0: not yet).
  void share_run_hashes(std::vector<std::uint64_t>* hashes) { run_hashes_ = hashes; }

  // Layers are opened lazily, when the first command inside them is drawn: a
  // layer with nothing to draw in this block changes no pixel, so it costs nothing.
  // `index` is the command's place in its list, when it has one.
  void draw(const DrawCommand& command, std::size_t index = kNoIndex) {
    index_ = index;
    if (const auto* push = std::get_if<PushLayer>(&command)) {
      pending_.push_back(push);
      return;
    }
    if (std::holds_alternative<PopLayer>(command) && !pending_.empty()) {
      pending_.pop_back();
      return;
    }
    if (const auto* fill = std::get_if<FillPath>(&command);
        fill && (fill_directly(*fill) || fill_through_coverage(*fill)))
      return;
    flush_fills();
    if (std::holds_alternative<PopLayer>(command)) {
      draw_one(PopLayer{});
      return;
    }
    if (const auto* run = std::get_if<GlyphRun>(&command); run && run_directly(*run)) return;
    // The drawing context is made when cairo first has something to draw: a
    // block drawn only by the direct paths needs none.
    if (!cr_) {
      cr_ = cairo_create(surface_);
      cairo_set_font_options(cr_, font_faces().options);
    }
    for (const PushLayer* layer : pending_)
      push_layer(layer->transform, layer->clip, layer->opacity);
    pending_.clear();
    if (written_directly_) {
      cairo_surface_mark_dirty(surface_);
      written_directly_ = false;
    }
    std::visit([&](const auto& c) { draw_one(c); }, command);
  }

  // Keeps the pixels of `kept`'s box as they are; only between commands outside every layer.
  void snapshot(BlockCache::Block& kept) {
    flush_fills();
    cairo_surface_flush(surface_);
    const unsigned char* data = cairo_image_surface_get_data(surface_);
    const int stride = cairo_image_surface_get_stride(surface_);
    const std::size_t w = kept.x1 - kept.x0;
    kept.argb.resize(data ? w * (kept.y1 - kept.y0) : 0);
    for (std::uint32_t row = kept.y0; row < kept.y1 && data; ++row) {
      std::memcpy(kept.argb.data() + (row - kept.y0) * w,
                  data + std::size_t(row - kept.y) * stride + (kept.x0 - kept.x) * 4, w * 4);
    }
  }

  // Opens `layer` before the next command drawn, as if it had just been pushed.
  void open_later(const PushLayer& layer) { pending_.push_back(&layer); }

  void close_layers() {
    flush_fills();
    while (!layers_.empty()) draw_one(PopLayer{});
  }

  // Closes open layers and copies the w × h pixels at (sx, sy) to (dx, dy) of `out`.
  void copy_into(Pixmap& out, int sx, int sy, int dx, int dy, int w, int h,
                 PixelLayout layout = PixelLayout::rgba) {
    close_layers();
    cairo_surface_flush(surface_);
    const unsigned char* data = cairo_image_surface_get_data(surface_);
    if (!data) return;
    const int stride = cairo_image_surface_get_stride(surface_);
    for (int row = 0; row < h; ++row) {
      const unsigned char* src = data + std::size_t(sy + row) * stride + std::size_t(sx) * 4;
      std::uint8_t* dst = out.pixels().data() + (std::size_t(dy + row) * out.width() + dx) * 4;
      if (layout == PixelLayout::argb32) {
        std::memcpy(dst, src, std::size_t(w) * 4);
      } else {
        argb32_row_to_rgba(src, dst, w);
      }
    }
  }

 private:
  // Where every open or pending layer only clips, to whole pixels: the pixels they
  // let through. Nothing while a layer fades (its drawing goes to a group) or clips otherwise.
  std::optional<PixelRect> direct_clip() const {
    PixelRect clip = bounds_;
    for (const Layer& layer : layers_) {
      if (!layer.clip) return std::nullopt;
      clip = intersect(clip, *layer.clip);
    }
    for (const PushLayer* layer : pending_) {
      const auto box = layer_clip_box(layer->transform, layer->clip, layer->opacity);
      if (!box) return std::nullopt;
      clip = intersect(clip, *box);
    }
    return clip;
  }

  std::optional<PixelRect> layer_clip_box(const Affine& transform, const Path& clip,
                                          float opacity) const {
    if (opacity < 1) return std::nullopt;
    return whole_pixel_rect(clip, view_ * transform);
  }

  bool cairo_ok() const { return !cr_ || cairo_status(cr_) == CAIRO_STATUS_SUCCESS; }

  const RunPixels* run_pixels(const GlyphRun& c) {
    if (!run_hashes_ || index_ >= run_hashes_->size()) return cached_run(c, view_.a);
    std::uint64_t& hash = (*run_hashes_)[index_];
    if (!hash) hash = glyph_run_hash(c);
    return cached_run(c, view_.a, hash);
  }

  // Whether cairo would take `m` as the drawing matrix (else it stops drawing).
  static bool invertible(const Affine& m) {
    const double det = m.a * m.d - m.b * m.c;
    return std::isfinite(det) && det != 0;
  }

  // A fill of whole pixels, or one whose outline holds all the pixels it can
  // reach here, written straight into the block as cairo would have composited
  // it; false (nothing drawn) for every other fill.
  bool fill_directly(const FillPath& c) {
    if (!pixels_) return false;
    const Affine m = view_ * c.transform;
    if (!invertible(m)) return false;
    auto box = whole_pixel_rect(c.path, m);
    const auto clip = box ? direct_clip() : holding_clip(c, m);
    if (!clip) return false;
    if (!box) box = clip;
    if (!cairo_ok()) return true;  // cairo draws nothing more
    const auto pixel = cairo_solid_argb32(c.color);
    if (!pixel) return false;
    const PixelRect target = intersect(*box, *clip);
    if (target.empty() || *pixel == 0) return true;
    composite({target}, *pixel);
    return true;
  }

  // The pixels drawing can reach here, when the fill's outline (through `m`)
  // holds all of them: cairo gives each its whole area, as it does inside a
  // rectangle of whole pixels, so a card's corners cost cairo only in the
  // blocks they fall in.
  std::optional<PixelRect> holding_clip(const FillPath& c, const Affine& m) const {
    const auto clip = direct_clip();
    if (!clip || clip->empty() ||
        !path_covers(c.path, m, c.rule, 1,
                     {double(clip->x0), double(clip->y0), double(clip->x1), double(clip->y1)}))
      return std::nullopt;
    return clip;
  }

  // A fill outside every layer composited through its kept coverage; false
  // (nothing drawn) when it has none kept.
  bool fill_through_coverage(const FillPath& c) {
    if (!pixels_ || !tls_coverage_in_use || !layers_.empty() || !pending_.empty()) return false;
    const Affine m = view_ * c.transform;
    if (!invertible(m) || !cairo_ok()) return false;
    const auto pixel = cairo_solid_argb32(c.color);
    if (!pixel) return false;
    if (*pixel == 0) return true;
    // Waiting fills point into the kept coverage, which a lookup may drop.
    if (coverage_may_drop()) flush_fills();
    const Coverage* coverage = fill_coverage(c, m, bounds_.x1, bounds_.y1);
    if (!coverage) return false;
    composite(
        {coverage->box, coverage->values.data(), std::size_t(coverage->box.x1 - coverage->box.x0)},
        *pixel);
    return true;
  }

  // Composites `fill` of `pixel` into the block: a translucent one waits to be
  // composited with the fills of the same colour right after it, in one pass
  // that gives each pixel the bytes the fills one by one would; anything else
  // drawn here first composites the waiting ones.
  void composite(const MaskedFill& fill, std::uint32_t pixel) {
    written_directly_ = true;
    if (waiting_count_ > 0 && (waiting_pixel_ != pixel || waiting_count_ == waiting_.size()))
      flush_fills();
    if (pixel >> 24 == 255) {
      over_solid_fills(pixels_, stride_px_, {&fill, 1}, pixel);
      return;
    }
    waiting_[waiting_count_++] = fill;
    waiting_pixel_ = pixel;
  }

  void flush_fills() {
    if (waiting_count_ == 0) return;
    over_solid_fills(pixels_, stride_px_, {waiting_.data(), waiting_count_}, waiting_pixel_);
    waiting_count_ = 0;
  }

  // A glyph run composited straight from its cached coverage where only clips of
  // whole pixels hold it, as cairo would mask its colour through that coverage;
  // false (nothing drawn) where cairo must.
  bool run_directly(const GlyphRun& c) {
    if (!pixels_) return false;
    const auto clip = direct_clip();
    if (!clip) return false;
    if (!cairo_ok()) return true;  // cairo draws nothing more
    const RunPixels* run = run_pixels(c);
    if (!run) return true;
    const auto pixel = cairo_solid_argb32(c.color);
    const double x = run->x + view_.e, y = run->y + view_.f;
    // Runs are anchored on whole pixels; anything else is cairo's to sample.
    if (!pixel || x != std::floor(x) || y != std::floor(y) || std::abs(x) > 1e6 ||
        std::abs(y) > 1e6)
      return false;
    if (c.outline_width > 0 && c.color.a < 1) ++tls_glyph_layers;
    cairo_surface_t* coverage = run->coverage.get();
    const int w = cairo_image_surface_get_width(coverage);
    const int h = cairo_image_surface_get_height(coverage);
    const unsigned char* values = cairo_image_surface_get_data(coverage);
    const PixelRect target = intersect({int(x), int(y), int(x) + w, int(y) + h}, *clip);
    if (target.empty() || *pixel == 0 || !values) return true;
    const std::size_t stride = std::size_t(cairo_image_surface_get_stride(coverage));
    over_solid_through_mask(
        pixels_, stride_px_, target,
        values + std::size_t(target.y0 - int(y)) * stride + std::size_t(target.x0 - int(x)), stride,
        *pixel);
    written_directly_ = true;
    return true;
  }

  void draw_one(const FillPath& c) {
    set_matrix(cr_, view_ * c.transform);
    cairo_set_fill_rule(
        cr_, c.rule == FillRule::EvenOdd ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING);
    set_color(cr_, c.color);
    append_path(cr_, c.path);
    cairo_fill(cr_);
  }

  void draw_one(const StrokePath& c) {
    set_matrix(cr_, view_ * c.transform);
    apply_stroke_style(cr_, c.stroke);
    set_color(cr_, c.color);
    append_path(cr_, c.path);
    cairo_stroke(cr_);
  }

  void push_layer(const Affine& transform, const Path& clip, float opacity) {
    cairo_save(cr_);
    set_matrix(cr_, view_ * transform);
    cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_WINDING);
    append_path(cr_, clip);
    cairo_clip(cr_);
    const bool group = opacity < 1;
    if (group) cairo_push_group(cr_);
    layers_.push_back({group ? opacity : -1.0f, layer_clip_box(transform, clip, opacity)});
  }

  void draw_one(const PushLayer& c) { push_layer(c.transform, c.clip, c.opacity); }

  void draw_one(const PopLayer&) {
    if (layers_.empty()) return;  // an unmatched pop has nothing to end
    const float opacity = layers_.back().opacity;
    layers_.pop_back();
    if (opacity >= 0) {
      cairo_pop_group_to_source(cr_);
      cairo_paint_with_alpha(cr_, opacity);
    }
    cairo_restore(cr_);
  }

  void draw_one(const GlyphRun& c) {
    const RunPixels* run = run_pixels(c);
    if (!run) return;
    if (c.outline_width > 0 && c.color.a < 1) ++tls_glyph_layers;
    // A run without ink (spaces only) has nothing to mask.
    if (cairo_image_surface_get_width(run->coverage.get()) == 0) return;
    cairo_identity_matrix(cr_);
    set_color(cr_, c.color);
    cairo_mask_surface(cr_, run->coverage.get(), run->x + view_.e, run->y + view_.f);
  }

  void draw_one(const Shadow& c) {
    const double s = view_.a;
    const int margin =
        std::clamp(sat_cast<int>(std::ceil(double(c.blur) * 3 * s)), 0, kShadowMarginLimit);
    const ShadowKey key{
        c.rect.x1 - c.rect.x0,
        c.rect.y1 - c.rect.y0,
        {quantise(c.color.r), quantise(c.color.g), quantise(c.color.b), quantise(c.color.a)},
        c.corner_radius,
        c.blur,
        s};
    SharedSurface pixels = cached_shadow(key, margin);
    const int pw = cairo_image_surface_get_width(pixels.get());
    const int ph = cairo_image_surface_get_height(pixels.get());
    if (pw == 0 || ph == 0) return;
    // Placed in whole window pixels, then moved into this region.
    const Point corner = (Affine::scale(s) * c.transform).apply({c.rect.x0, c.rect.y0});
    const double px = std::round(corner.x - margin) + view_.e;
    const double py = std::round(corner.y - margin) + view_.f;
    cairo_identity_matrix(cr_);
    cairo_set_source_surface(cr_, pixels.get(), px, py);
    cairo_pattern_set_filter(cairo_get_source(cr_), CAIRO_FILTER_NEAREST);
    cairo_new_path(cr_);
    cairo_rectangle(cr_, px, py, pw, ph);
    cairo_fill(cr_);
  }

  void draw_one(const Image& c) {
    if (!c.image || c.image->width() == 0 || c.image->height() == 0) return;
    const SharedSurface image = image_surface(*c.image);
    cairo_save(cr_);
    set_matrix(cr_, view_ * c.transform);
    cairo_set_source_surface(cr_, image.get(), 0, 0);
    cairo_pattern_t* pattern = cairo_get_source(cr_);
    cairo_pattern_set_extend(pattern, to_cairo(c.sampler.x_extend));
    cairo_pattern_set_filter(pattern, to_cairo(c.sampler.quality));
    cairo_new_path(cr_);
    cairo_rectangle(cr_, c.rect.x0, c.rect.y0, c.rect.x1 - c.rect.x0, c.rect.y1 - c.rect.y0);
    cairo_clip(cr_);
    cairo_paint_with_alpha(cr_, c.sampler.alpha);
    cairo_restore(cr_);
  }

  // Pixmaps never change, so each is converted once; the few kept are dropped
  // together when a new one does not fit.
  static SharedSurface image_surface(const Pixmap& pixmap) {
    thread_local std::vector<std::pair<std::uint64_t, SharedSurface>> converted;
    for (const auto& [id, surface] : converted) {
      if (id == pixmap.identity()) return surface;
    }
    if (converted.size() >= kImageCacheLimit) converted.clear();
    cairo_surface_t* s =
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pixmap.width(), pixmap.height());
    cairo_surface_flush(s);
    copy_pixmap_to_argb32(pixmap, cairo_image_surface_get_data(s),
                          cairo_image_surface_get_stride(s), 0, 0);
    cairo_surface_mark_dirty(s);
    converted.emplace_back(pixmap.identity(), share(s));
    return converted.back().second;
  }

  struct Layer {
    float opacity;                  // of an open group, or -1 for a clip only
    std::optional<PixelRect> clip;  // when it only clips, to whole pixels
  };

  cairo_surface_t* surface_;
  cairo_t* cr_ = nullptr;
  Affine view_;
  std::vector<Layer> layers_;
  std::vector<const PushLayer*> pending_;  // pushed but not opened yet, outermost first
  // The surface's pixels for fills written without cairo (null: none are).
  std::uint32_t* pixels_ = nullptr;
  std::size_t stride_px_ = 0;
  PixelRect bounds_;
  bool written_directly_ = false;  // since cairo last drew: cairo is told before it draws again
  // Translucent fills of one colour not composited yet, in drawing order.
  std::array<MaskedFill, 16> waiting_;
  std::size_t waiting_count_ = 0;
  std::uint32_t waiting_pixel_ = 0;
  std::vector<std::uint64_t>* run_hashes_ = nullptr;
  std::size_t index_ = kNoIndex;  // of the command being drawn
};

cairo_surface_t* block_surface() {
  thread_local SurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kBlock, kBlock));
  return surface.get();
}

bool touches(const Rect& b, double left, double top, double right, double bottom) {
  return b.x0 <= right && left <= b.x1 && b.y0 <= bottom && top <= b.y1;
}

// Whether every pixel of `box` (window device pixels) lies wholly inside the
// outline of `path` drawn through `transform` at `scale`, so that an opaque fill
// of it hides whatever was drawn there before, and a clip of it cuts nothing.
// True only when no edge of the outline, nor the hull of any curve, comes within
// a pixel of the box and the box's centre is inside: the outline's winding then
// equals that of its chords, and the scan converter gives each pixel of the box
// its whole area.
bool path_covers(const Path& path, const Affine& transform, FillRule rule, double scale,
                 const Rect& box) {
  const Affine m = Affine::scale(scale) * transform;
  const double left = box.x0 - 1, top = box.y0 - 1, right = box.x1 + 1, bottom = box.y1 + 1;
  const double cx = (box.x0 + box.x1) / 2, cy = (box.y0 + box.y1) / 2;
  int winding = 0;
  Point start{}, current{};
  bool open = false;
  // One edge from `current` through `controls` to `end`: false if its hull may
  // reach the box; otherwise its chord counts towards the winding at the centre.
  auto edge = [&](std::initializer_list<Point> controls, Point end) {
    double x0 = std::min(current.x, end.x), x1 = std::max(current.x, end.x);
    double y0 = std::min(current.y, end.y), y1 = std::max(current.y, end.y);
    for (Point c : controls) {
      x0 = std::min(x0, c.x), x1 = std::max(x1, c.x), y0 = std::min(y0, c.y),
      y1 = std::max(y1, c.y);
    }
    if (!(x1 < left || x0 > right || y1 < top || y0 > bottom)) return false;
    const double cross =
        (end.x - current.x) * (cy - current.y) - (cx - current.x) * (end.y - current.y);
    if (current.y <= cy && end.y > cy && cross > 0) ++winding;
    if (end.y <= cy && current.y > cy && cross < 0) --winding;
    current = end;
    return true;
  };
  for (const PathElement& el : path) {
    const auto& p = el.points;
    switch (el.tag) {
      case PathTag::MoveTo:
        if (open && !edge({}, start)) return false;
        start = current = m.apply(p[0]);
        open = true;
        break;
      case PathTag::LineTo:
        if (!open || !edge({}, m.apply(p[0]))) return false;
        break;
      case PathTag::QuadTo:
        if (!open || !edge({m.apply(p[0])}, m.apply(p[1]))) return false;
        break;
      case PathTag::CurveTo:
        if (!open || !edge({m.apply(p[0]), m.apply(p[1])}, m.apply(p[2]))) return false;
        break;
      case PathTag::ClosePath:
        if (open && !edge({}, start)) return false;
        break;
    }
  }
  if (open && !edge({}, start)) return false;
  return rule == FillRule::EvenOdd ? winding % 2 != 0 : winding != 0;
}

// The same, where a rectangle on whole pixels is taken as it is: it covers
// exactly the pixels inside it, also along its edges (the window's background
// at the window's border, which path_covers keeps a pixel away from).
bool holds_box(const Path& path, const Affine& transform, FillRule rule, double scale,
               const Rect& box) {
  if (const auto r = whole_pixel_rect(path, Affine::scale(scale) * transform))
    return r->x0 <= box.x0 && r->y0 <= box.y0 && r->x1 >= box.x1 && r->y1 >= box.y1;
  return path_covers(path, transform, rule, scale, box);
}

// What rasterise_regions needs to know of the list once: the opaque fills that
// can hide everything drawn before them (outside every layer, or inside clips
// that do not fade), and where no layer is open (where a block's drawing can
// stop and resume).
struct ListShape {
  struct Cover {
    std::size_t index;
    std::vector<std::size_t> layers;  // the clips open around it, outermost first
  };
  std::vector<Cover> covers;          // ascending
  std::vector<std::uint8_t> outside;  // outside[i]: no layer open before command i
  std::vector<std::uint32_t> pop_of;  // a push's matching pop, or the list's end
};

ListShape list_shape(std::span<const DrawCommand> commands) {
  ListShape shape;
  shape.outside.resize(commands.size() + 1);
  shape.pop_of.assign(commands.size(), std::uint32_t(commands.size()));
  std::vector<std::size_t> open;  // the layers open, outermost first
  std::size_t fading = 0;         // how many of them fade what they hold
  for (std::size_t i = 0; i < commands.size(); ++i) {
    shape.outside[i] = open.empty();
    if (const auto* push = std::get_if<PushLayer>(&commands[i])) {
      open.push_back(i);
      if (push->opacity < 1) ++fading;
    } else if (std::holds_alternative<PopLayer>(commands[i])) {
      if (!open.empty()) {
        if (std::get<PushLayer>(commands[open.back()]).opacity < 1) --fading;
        shape.pop_of[open.back()] = std::uint32_t(i);
        open.pop_back();
      }
    } else if (const auto* fill = std::get_if<FillPath>(&commands[i]);
               fill && fill->color.a >= 1 && fading == 0) {
      shape.covers.push_back({i, open});
    }
  }
  shape.outside[commands.size()] = open.empty();
  return shape;
}

// Device pixels of the window, and the logical box that culls commands for them.
struct PixelBox {
  double x0, y0, x1, y1;
  Rect logical(double scale) const { return {x0 / scale, y0 / scale, x1 / scale, y1 / scale}; }
};

bool touches(const Rect& b, const Rect& box) {
  return touches(b, box.x0, box.y0, box.x1, box.y1);
}

// The last opaque fill that paints all of `box` (within clips that hold all of
// it): drawing can start there, over pixels that need no clearing.
const ListShape::Cover* covering_fill(std::span<const DrawCommand> commands,
                                      std::span<const Rect> bounds, const ListShape& shape,
                                      const PixelBox& box, double scale) {
  const Rect logical = box.logical(scale);
  const Rect device{box.x0, box.y0, box.x1, box.y1};
  for (auto it = shape.covers.rbegin(); it != shape.covers.rend(); ++it) {
    const auto& fill = std::get<FillPath>(commands[it->index]);
    const Rect& b = bounds[it->index];
    // A fill can only cover a box its bounds hold.
    if (!(b.x0 <= logical.x0 && b.y0 <= logical.y0 && b.x1 >= logical.x1 && b.y1 >= logical.y1) ||
        !holds_box(fill.path, fill.transform, fill.rule, scale, device))
      continue;
    const bool clips_hold_box = std::all_of(it->layers.begin(), it->layers.end(), [&](auto i) {
      const auto& layer = std::get<PushLayer>(commands[i]);
      return holds_box(layer.clip, layer.transform, FillRule::NonZero, scale, device);
    });
    if (clips_hold_box) return &*it;
  }
  return nullptr;
}

// The commands that can reach one block, ascending: those whose bounds meet the
// block's cell, and every push and pop (a layer's contents are drawn only when
// its push reaches the block, so the layers decide as they would over the whole list).
using BlockReach = std::span<const std::uint32_t>;

// Draws commands [first, last) that reach `cull` (logical pixels; every command without
// bounds), looking only at `reach`'s candidates when given. A group whose push misses
// `cull` is skipped through its matching pop (`pop_of`, as in ListShape).
void draw_commands(Context& context, std::span<const DrawCommand> commands,
                   std::optional<std::span<const Rect>> bounds,
                   std::span<const std::uint32_t> pop_of, std::size_t first, std::size_t last,
                   const Rect& cull, const BlockReach* reach = nullptr) {
  if (reach && bounds && tls_block_candidates) {
    const auto& c = *reach;
    std::size_t skip_through = 0;
    bool skipping = false;
    for (auto it = std::lower_bound(c.begin(), c.end(), first); it != c.end() && *it < last; ++it) {
      const std::size_t i = *it;
      if (skipping && i <= skip_through) continue;
      skipping = false;
      const DrawCommand& command = commands[i];
      const std::uint8_t kind = layer_class(command);
      if (kind != 2 && !touches((*bounds)[i], cull)) {
        // Skip the whole group, through its matching pop.
        if (kind == 1) skip_through = pop_of[i], skipping = true;
        continue;
      }
      context.draw(command, i);
    }
    return;
  }
  for (std::size_t i = first; i < last; ++i) {
    const DrawCommand& command = commands[i];
    const bool pop = std::holds_alternative<PopLayer>(command);
    if (bounds && !pop && !touches((*bounds)[i], cull)) {
      // Skip the whole group, through its matching pop.
      if (std::holds_alternative<PushLayer>(command)) i = pop_of[i];
      continue;
    }
    context.draw(command, i);
  }
}

constexpr std::size_t kBlocksWorthSorting = 32;

// The candidates of every block one list draws.
class ListReach {
 public:
  // `corners`: the blocks' corners in window device pixels, (y, x).
  ListReach(std::span<const DrawCommand> commands, std::span<const Rect> bounds,
            std::span<const std::pair<std::uint32_t, std::uint32_t>> corners, double scale)
      : offsets_(corners.size() + 1) {
    if (corners.empty()) return;
    std::uint32_t r0 = UINT32_MAX, r1 = 0, c0 = UINT32_MAX, c1 = 0;
    for (const auto& [y, x] : corners) {
      r0 = std::min(r0, y / kBlock), r1 = std::max(r1, y / kBlock);
      c0 = std::min(c0, x / kBlock), c1 = std::max(c1, x / kBlock);
    }
    const std::size_t columns = c1 - c0 + 1;
    std::vector<std::int32_t> slot((r1 - r0 + 1) * columns, -1);
    for (std::size_t k = 0; k < corners.size(); ++k)
      slot[(corners[k].first / kBlock - r0) * columns + corners[k].second / kBlock - c0] =
          std::int32_t(k);
    // A block's cull box lies within its cell, so a command that misses the cell
    // (by the same comparisons the cull makes) misses the block.
    auto each_block = [&](std::size_t i, auto&& add) {
      if (layer_class(commands[i]) != 0) {
        for (std::size_t k = 0; k < corners.size(); ++k) add(k);
        return;
      }
      const Rect& b = bounds[i];
      if (std::isnan(b.x0) || std::isnan(b.x1) || std::isnan(b.y0) || std::isnan(b.y1)) return;
      const double x_lo = std::min(b.x0, b.x1), x_hi = std::max(b.x0, b.x1);
      const double y_lo = std::min(b.y0, b.y1), y_hi = std::max(b.y0, b.y1);
      // The cells around the ones the box falls in, within the blocks asked for.
      auto cell = [&](double v, double step, std::uint32_t lo, std::uint32_t hi) {
        return std::uint32_t(
            std::clamp(std::floor(v * scale / kBlock) + step, double(lo), double(hi)));
      };
      const std::uint32_t ra = cell(y_lo, -1, r0, r1), rb = cell(y_hi, 1, r0, r1);
      const std::uint32_t ca = cell(x_lo, -1, c0, c1), cb = cell(x_hi, 1, c0, c1);
      for (std::uint32_t r = ra; r <= rb; ++r) {
        const double top = double(r * kBlock) / scale, bottom = double(r * kBlock + kBlock) / scale;
        if (!(y_hi >= top && y_lo <= bottom)) continue;
        for (std::uint32_t c = ca; c <= cb; ++c) {
          const std::int32_t k = slot[(r - r0) * columns + c - c0];
          if (k < 0) continue;
          const double left = double(c * kBlock) / scale,
                       right = double(c * kBlock + kBlock) / scale;
          if (x_hi >= left && x_lo <= right) add(std::size_t(k));
        }
      }
    };
    for (std::size_t i = 0; i < commands.size(); ++i)
      each_block(i, [&](std::size_t k) { ++offsets_[k + 1]; });
    for (std::size_t k = 0; k < corners.size(); ++k) offsets_[k + 1] += offsets_[k];
    candidates_.resize(offsets_.back());
    std::vector<std::uint32_t> next(offsets_.begin(), offsets_.end() - 1);
    for (std::size_t i = 0; i < commands.size(); ++i)
      each_block(i, [&](std::size_t k) { candidates_[next[k]++] = std::uint32_t(i); });
  }

  BlockReach block(std::size_t k) const {
    return std::span(candidates_).subspan(offsets_[k], offsets_[k + 1] - offsets_[k]);
  }

 private:
  std::vector<std::uint32_t> offsets_, candidates_;
};

// The first change that reaches `box` (logical pixels), or `none`.
std::size_t first_change(std::span<const CommandChange> changes, const Rect& box,
                         std::size_t none) {
  for (const CommandChange& c : changes) {
    if ((c.was && touches(*c.was, box)) || (c.now && touches(*c.now, box))) return c.index;
  }
  return none;
}

// At most this many blocks (36 KB each) are kept per window.
constexpr std::size_t kCachedBlockLimit = 128;

// A region's pixmap and its corner in window device pixels.
struct RegionTarget {
  Pixmap* out;
  std::uint32_t x, y;
};

// Draws the `needed` pixels of the block at (bx, by) and copies them into every
// target they fall in. Drawing starts at the last opaque fill covering them, or
// at the prefix kept by an earlier frame, whichever is later; with a cache, the
// pixels after the commands before the first change are kept for the next frame.
void draw_block(std::span<const DrawCommand> commands, std::span<const Rect> bounds,
                const ListShape& shape, const BlockReach* reach,
                std::vector<std::uint64_t>& run_hashes, const PixelBox& needed, double scale,
                const BlockReuse& reuse, std::uint32_t bx, std::uint32_t by,
                std::span<const RegionTarget> targets, PixelLayout layout) {
  const std::size_t n = commands.size();
  const Rect cull = needed.logical(scale);
  const ListShape::Cover* cover = covering_fill(commands, bounds, shape, needed, scale);
  std::size_t start = cover ? cover->index : 0;
  bool resume = false;

  BlockCache::Block* kept = nullptr;
  std::size_t keep_at = 0;  // 0: nothing to keep
  if (reuse.cache) {
    for (BlockCache::Block& b : reuse.cache->blocks()) {
      if (b.x == bx && b.y == by) kept = &b;
    }
    // Resume from the kept pixels when they hold all of `needed` and lie past the cover.
    if (kept && kept->prefix > start && kept->prefix <= n && kept->x0 <= needed.x0 &&
        kept->y0 <= needed.y0 && kept->x1 >= needed.x1 && kept->y1 >= needed.y1) {
      start = kept->prefix;
      resume = true;
    }
    // Keep the block as it is before the first change that reaches it, outside every layer.
    // A change can name a command past the end when the list has shrunk.
    std::size_t p = std::min(first_change(reuse.changes, cull, n), n);
    while (p > 0 && !shape.outside[p]) --p;
    if (p < n) keep_at = p;
  }

  // A block wholly inside an ARGB32 target is drawn in place, on a surface over
  // the target's own pixels: the surface has the block's size and corner, so
  // cairo draws the same pixels, and none need copying after.
  const RegionTarget* in_place = nullptr;
  SurfacePtr target_surface;
  if (layout == PixelLayout::argb32) {
    for (const RegionTarget& t : targets) {
      if (bx >= t.x && by >= t.y &&
          std::uint64_t(bx) + kBlock <= std::uint64_t(t.x) + t.out->width() &&
          std::uint64_t(by) + kBlock <= std::uint64_t(t.y) + t.out->height()) {
        in_place = &t;
        break;
      }
    }
  }
  if (in_place) {
    const std::size_t width = in_place->out->width();
    target_surface.reset(cairo_image_surface_create_for_data(
        in_place->out->pixels().data() +
            (std::size_t(by - in_place->y) * width + (bx - in_place->x)) * 4,
        CAIRO_FORMAT_ARGB32, kBlock, kBlock, int(width * 4)));
    if (cairo_surface_status(target_surface.get()) != CAIRO_STATUS_SUCCESS) {
      target_surface.reset();
      in_place = nullptr;
    }
  }
  Context context(target_surface ? target_surface.get() : block_surface(),
                  view_transform(bx, by, scale), !cover && !resume, resume ? kept : nullptr);
  context.share_run_hashes(&run_hashes);
  // Drawing from a cover inside clips opens them first.
  if (cover && !resume) {
    for (std::size_t layer : cover->layers)
      context.open_later(std::get<PushLayer>(commands[layer]));
  }
  if (keep_at > start) {
    draw_commands(context, commands, bounds, shape.pop_of, start, keep_at, cull, reach);
    if (!kept && reuse.cache->blocks().size() < kCachedBlockLimit)
      kept = &reuse.cache->blocks().emplace_back();
    if (kept) {
      kept->x = bx, kept->y = by, kept->prefix = keep_at;
      kept->x0 = std::uint32_t(needed.x0), kept->y0 = std::uint32_t(needed.y0);
      kept->x1 = std::uint32_t(needed.x1), kept->y1 = std::uint32_t(needed.y1);
      context.snapshot(*kept);
    }
    start = keep_at;
  }
  draw_commands(context, commands, bounds, shape.pop_of, start, n, cull, reach);
  context.close_layers();
  if (target_surface) cairo_surface_flush(target_surface.get());
  for (const RegionTarget& t : targets) {
    if (&t == in_place) continue;
    const auto x0 = std::max(bx, t.x), y0 = std::max(by, t.y);
    const auto x1 = std::min<std::uint64_t>(bx + kBlock, std::uint64_t(t.x) + t.out->width());
    const auto y1 = std::min<std::uint64_t>(by + kBlock, std::uint64_t(t.y) + t.out->height());
    if (x1 <= x0 || y1 <= y0) continue;
    context.copy_into(*t.out, int(x0 - bx), int(y0 - by), int(x0 - t.x), int(y0 - t.y),
                      int(x1 - x0), int(y1 - y0), layout);
  }
}

}  // namespace

void BlockCache::forget_changed(std::span<const CommandChange> changes, std::size_t command_count,
                                double scale) {
  std::erase_if(blocks_, [&](const Block& b) {
    const Rect box =
        PixelBox{double(b.x0), double(b.y0), double(b.x1), double(b.y1)}.logical(scale);
    return b.prefix > command_count || first_change(changes, box, b.prefix) < b.prefix;
  });
}

void BlockCache::realign(std::size_t front, std::size_t old_back, std::size_t new_back) {
  if (front == old_back && front == new_back) return;
  // A prefix that ends where the changed middle ends holds what the middle drew.
  std::erase_if(blocks_, [&](const Block& b) { return b.prefix > front && b.prefix <= old_back; });
  for (Block& b : blocks_) {
    if (b.prefix > old_back) b.prefix = b.prefix - old_back + new_back;
  }
}

Affine view_transform(std::uint32_t x, std::uint32_t y, double scale) {
  return {scale, 0, 0, scale, -double(x), -double(y)};
}

std::vector<Pixmap> rasterise_regions(std::span<const DrawCommand> commands,
                                      std::span<const Rect> bounds,
                                      std::span<RegionRequest> regions, double scale,
                                      const BlockReuse& reuse, PixelLayout layout) {
  std::vector<Pixmap> out;
  out.reserve(regions.size());
  // Every pixel of a region is written below, so reused storage is not cleared.
  for (RegionRequest& r : regions) out.emplace_back(r.width, r.height, std::move(r.storage));
  if (bounds.size() != commands.size()) return out;
  // Each block once, for the box around all it is asked for: only those pixels
  // matter, so commands that miss them are skipped.
  std::map<std::pair<std::uint32_t, std::uint32_t>, PixelBox> blocks;  // (by, bx), rows first
  for (const RegionRequest& r : regions) {
    if (r.width == 0 || r.height == 0) continue;
    const std::uint64_t x_end = std::uint64_t(r.x) + r.width, y_end = std::uint64_t(r.y) + r.height;
    for (std::uint64_t by = r.y / kBlock * kBlock; by < y_end; by += kBlock) {
      for (std::uint64_t bx = r.x / kBlock * kBlock; bx < x_end; bx += kBlock) {
        const PixelBox part{
            double(std::max<std::uint64_t>(bx, r.x)), double(std::max<std::uint64_t>(by, r.y)),
            double(std::min(bx + kBlock, x_end)), double(std::min(by + kBlock, y_end))};
        auto [it, fresh] = blocks.try_emplace({std::uint32_t(by), std::uint32_t(bx)}, part);
        if (!fresh) {
          PixelBox& box = it->second;
          box = {std::min(box.x0, part.x0), std::min(box.y0, part.y0), std::max(box.x1, part.x1),
                 std::max(box.y1, part.y1)};
        }
      }
    }
  }
  const ListShape shape = list_shape(commands);
  tls_coverage_captures_left = kCoverageCapturesPerList;
  tls_coverage_in_use = reuse.cache != nullptr;
  std::vector<RegionTarget> targets;
  for (std::size_t i = 0; i < regions.size(); ++i)
    targets.push_back({&out[i], regions[i].x, regions[i].y});
  // Sorting the commands into blocks costs a few looks at each: it pays only
  // where many blocks would each look at all of them.
  std::optional<ListReach> reach;
  if (blocks.size() >= kBlocksWorthSorting) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> corners;
    corners.reserve(blocks.size());
    for (const auto& entry : blocks) corners.push_back(entry.first);
    reach.emplace(commands, bounds, corners, scale);
  }
  std::vector<std::uint64_t> run_hashes(commands.size(), 0);
  std::size_t k = 0;
  for (const auto& [corner, needed] : blocks) {
    const std::optional<BlockReach> block_reach =
        reach ? std::optional(reach->block(k++)) : std::nullopt;
    draw_block(commands, bounds, shape, block_reach ? &*block_reach : nullptr, run_hashes, needed,
               scale, reuse, corner.second, corner.first, targets, layout);
  }
  return out;
}

Pixmap rasterise_region(std::span<const DrawCommand> commands,
                        std::optional<std::span<const Rect>> bounds, std::uint32_t x,
                        std::uint32_t y, std::uint16_t width, std::uint16_t height, double scale) {
  if (bounds && bounds->size() == commands.size()) {
    RegionRequest request{x, y, width, height, {}};
    return std::move(rasterise_regions(commands, *bounds, {&request, 1}, scale).front());
  }
  Pixmap out(width, height);
  const std::uint64_t x_end = std::uint64_t(x) + width, y_end = std::uint64_t(y) + height;
  for (std::uint64_t by = y / kBlock * kBlock; by < y_end; by += kBlock) {
    for (std::uint64_t bx = x / kBlock * kBlock; bx < x_end; bx += kBlock) {
      const std::uint64_t x0 = std::max<std::uint64_t>(bx, x), y0 = std::max<std::uint64_t>(by, y);
      const std::uint64_t x1 = std::min(bx + kBlock, x_end), y1 = std::min(by + kBlock, y_end);
      Context block(block_surface(), view_transform(std::uint32_t(bx), std::uint32_t(by), scale));
      draw_commands(block, commands, std::nullopt, {}, 0, commands.size(), {});
      block.copy_into(out, int(x0 - bx), int(y0 - by), int(x0 - x), int(y0 - y), int(x1 - x0),
                      int(y1 - y0));
    }
  }
  return out;
}

std::size_t shadow_cache_size() {
  return tls_shadow_cache.size();
}
void clear_shadow_cache() {
  tls_shadow_cache.clear();
}
std::uint64_t glyph_layers_pushed() {
  return tls_glyph_layers;
}
void use_block_candidates(bool on) {
  tls_block_candidates = on;
}
void use_direct_fills(bool on) {
  tls_direct_fills = on;
}

}  // namespace zib
