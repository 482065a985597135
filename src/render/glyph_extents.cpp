/*
 * Works out the box a glyph run's ink fills by joining the outline boxes of its glyphs, each
 * scaled by the font size and moved to its position. Each thread keeps its own FreeType library,
 * open faces and glyph boxes, so no locking is needed. A box is looked up first, and only a miss
 * opens the face and loads the outline. Boxes are kept in em units, so one entry serves every font
 * size.
 */
#include "render/glyph_extents.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <unordered_map>

namespace zib {

namespace {

// Reaching either limit empties that whole cache rather than evicting one entry; failed faces and
// unreadable glyphs count towards it too.
constexpr std::size_t kFaceLimit = 64;
constexpr std::size_t kGlyphBoxLimit = 1u << 16;

// A glyph's outline box in em units, y down; empty for a glyph without contours.
struct EmBox {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool empty = true;
};

struct GlyphKey {
  std::uint64_t font;
  std::uint32_t face_index, glyph;
  friend bool operator==(const GlyphKey&, const GlyphKey&) = default;
};
struct GlyphKeyHash {
  std::size_t operator()(const GlyphKey& k) const {
    return std::size_t(k.font * 0x9e3779b97f4a7c15ull ^ (std::uint64_t(k.face_index) << 32) ^
                       k.glyph);
  }
};

// Unscaled outlines only, so each face is opened once for every size. The
// faces are our own, not the ones cairo draws with, which it scales as it likes.
class GlyphBoxes {
 public:
  GlyphBoxes() { FT_Init_FreeType(&library_); }
  ~GlyphBoxes() {
    close_faces();
    if (library_) FT_Done_FreeType(library_);
  }

  const std::optional<EmBox>& box(const FontRef& font, std::uint32_t glyph) {
    const GlyphKey key{font.identity, font.face_index, glyph};
    if (auto it = boxes_.find(key); it != boxes_.end()) return it->second;
    // Clearing ends the life of references returned earlier, so a caller must finish with one box
    // before asking for another.
    if (boxes_.size() >= kGlyphBoxLimit) boxes_.clear();
    return boxes_.emplace(key, load(font, glyph)).first->second;
  }

  std::size_t size() const { return boxes_.size(); }

 private:
  struct Face {
    FT_Face face = nullptr;
    std::shared_ptr<const FontData> data;  // FreeType reads the bytes in place
  };

  void close_faces() {
    // Faces go before the library that made them, and before the font bytes they read, which the
    // clear below releases.
    for (auto& [key, f] : faces_) {
      if (f.face) FT_Done_Face(f.face);
    }
    faces_.clear();
  }

  FT_Face face_for(const FontRef& font) {
    const std::pair key{font.identity, font.face_index};
    if (auto it = faces_.find(key); it != faces_.end()) return it->second.face;
    if (!font.data || !library_) return nullptr;
    if (faces_.size() >= kFaceLimit) close_faces();
    const auto bytes = font.data->bytes();
    FT_Face face = nullptr;
    if (FT_New_Memory_Face(library_, bytes.data(), static_cast<FT_Long>(bytes.size()),
                           static_cast<FT_Long>(font.face_index), &face) != 0)
      face = nullptr;
    // A font that fails to open is kept as a null face, so it isn't parsed again for every glyph.
    faces_.emplace(key, Face{face, font.data});
    return face;
  }

  std::optional<EmBox> load(const FontRef& font, std::uint32_t glyph) {
    FT_Face face = face_for(font);
    if (!face || face->units_per_EM == 0 || FT_Load_Glyph(face, glyph, FT_LOAD_NO_SCALE) != 0 ||
        face->glyph->format != FT_GLYPH_FORMAT_OUTLINE)
      return std::nullopt;
    const FT_Outline& outline = face->glyph->outline;
    // No points means a readable glyph without ink, such as a space; the run goes on, whereas
    // nullopt gives up the whole run.
    if (outline.n_points == 0) return EmBox{};
    FT_BBox cbox;
    FT_Outline_Get_CBox(&outline, &cbox);
    const double em = face->units_per_EM;
    // Font units point y up, so the top comes from yMax negated: with 1000 units per em, yMax 700
    // and yMin -200 give y0 = -0.7 and y1 = 0.2.
    return EmBox{double(cbox.xMin) / em, -double(cbox.yMax) / em, double(cbox.xMax) / em,
                 -double(cbox.yMin) / em, false};
  }

  FT_Library library_ = nullptr;
  std::map<std::pair<std::uint64_t, std::uint32_t>, Face> faces_;
  std::unordered_map<GlyphKey, std::optional<EmBox>, GlyphKeyHash> boxes_;
};

GlyphBoxes& glyph_boxes() {
  thread_local GlyphBoxes boxes;
  return boxes;
}

}  // namespace

std::optional<Rect> glyph_run_ink_box(const GlyphRun& run) {
  GlyphBoxes& boxes = glyph_boxes();
  const double size = run.font_size;
  double x0 = std::numeric_limits<double>::infinity(), y0 = x0, x1 = -x0, y1 = -x0;
  for (const Glyph& g : run.glyphs) {
    const std::optional<EmBox>& box = boxes.box(run.font, g.id);
    if (!box) return std::nullopt;
    if (box->empty) continue;
    // A negative size mirrors the glyph: both corners are taken either way.
    for (double x : {g.x + box->x0 * size, g.x + box->x1 * size})
      x0 = std::min(x0, x), x1 = std::max(x1, x);
    for (double y : {g.y + box->y0 * size, g.y + box->y1 * size})
      y0 = std::min(y0, y), y1 = std::max(y1, y);
  }
  // The bounds start inverted at infinity, so they stay so when no glyph had an outline.
  if (!(x0 <= x1 && y0 <= y1)) return Rect{};
  if (!std::isfinite(x0 + y0 + x1 + y1)) return std::nullopt;
  return Rect{x0, y0, x1, y1};
}

std::size_t glyph_box_cache_size() {
  return glyph_boxes().size();
}

}  // namespace zib
