/*
 * Lays out strings with Pango and pushes them as positioned glyph runs into a DisplayList.
 * make_layout builds a Pango layout from text and options, extract copies it into a plain
 * TextLayout in logical pixels, and push_layout moves those runs to the caller's origin. Unwrapped
 * text goes through the cache in layout_text, while wrapped text and line counts are laid out anew
 * on each call. The cache and the font table change during layout and have no lock, so calls on
 * one engine must not overlap.
 */
#include "text/text.h"

#include <fontconfig/fontconfig.h>
#include <hb.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <cmath>

#include "base/numeric.h"
#include "text/embedded_font.h"

namespace zib {

namespace {

// Tested with > before an insert, so the cache can hold 401 layouts; the next miss then empties it
// and leaves one.
constexpr std::size_t kLayoutCacheLimit = 400;
// Registered as an extra file, so hermetic_text_engine fails on a machine where fontconfig cannot
// load this path.
constexpr const char* kFallbackFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// Pango takes the families as one comma-separated list, in order of preference.
constexpr std::string_view kFamilies =
    "Uncut Sans,Helvetica Neue,Hiragino Sans,Lucida Grande,Apple Symbols,Segoe UI Symbol";
constexpr std::string_view kFeatures = R"("ss02", "ss05", "ss06")";
// "tnum" asks for digits of equal width, so a changing number does not shift the text around it.
constexpr std::string_view kFeaturesTabular = R"("ss02", "ss05", "ss06", "tnum")";

// A font file's bytes as HarfBuzz holds them for Pango.
class BlobFontData final : public FontData {
 public:
  // Takes its own references, so the bytes stay readable after Pango has let go of the font.
  explicit BlobFontData(hb_face_t* face)
      : face_(hb_face_reference(face)), blob_(hb_face_reference_blob(face)) {}
  ~BlobFontData() override {
    hb_blob_destroy(blob_);
    hb_face_destroy(face_);
  }
  std::span<const std::uint8_t> bytes() const override {
    unsigned int length = 0;
    const char* data = hb_blob_get_data(blob_, &length);
    // The span points into the blob and is valid only while this object lives.
    return {reinterpret_cast<const std::uint8_t*>(data), length};
  }

 private:
  hb_face_t* face_;
  hb_blob_t* blob_;
};

// Size and spacing are held in hundredths of a pixel, as layout_text truncates them, so equality
// is exact and requests within the same hundredth share an entry.
struct CacheKey {
  std::string text;
  std::uint32_t size;
  std::int32_t spacing;
  bool tabular;
  friend bool operator==(const CacheKey&, const CacheKey&) = default;
};

struct CacheKeyHash {
  std::size_t operator()(const CacheKey& k) const {
    std::size_t h = std::hash<std::string>()(k.text);
    // With a 64-bit size_t, tabular takes bit 0, size bits 1 to 32 and spacing the bits from 33
    // up. Spacing is made unsigned first so that a negative value does not carry its sign into the
    // upper bits.
    h ^= (std::size_t(k.size) << 1) ^ (std::size_t(std::uint32_t(k.spacing)) << 33) ^
         std::size_t(k.tabular);
    return h;
  }
};

template <class T, void (*Free)(T*)>
struct GFree {
  void operator()(T* p) const { Free(p); }
};

// A real function taking void*, so it can be GFree's template argument; a PangoLayout* converts to
// void* when the deleter runs.
void unref_object(void* p) {
  g_object_unref(p);
}
using LayoutPtr = std::unique_ptr<PangoLayout, GFree<void, unref_object>>;

}  // namespace

// The pointers start null and the destructor tests each one, so create can return early at any
// step and what was made so far is released.
struct TextEngine::Impl {
  FcConfig* config = nullptr;
  PangoFontMap* font_map = nullptr;
  PangoContext* context = nullptr;
  std::unordered_map<CacheKey, SharedLayout, CacheKeyHash> cache;
  // Each entry's BlobFontData keeps a reference to its face, so the address used as key cannot
  // pass to another face while the entry exists.
  std::unordered_map<hb_face_t*, FontRef> fonts;  // one identity per loaded font blob

  ~Impl() {
    cache.clear();
    fonts.clear();
    if (context) g_object_unref(context);
    if (font_map) g_object_unref(font_map);
    if (config) FcConfigDestroy(config);
  }

  // Gives runs that share a face the same identity and font data. A font without a HarfBuzz face
  // gives an empty FontRef, and extract then drops the run.
  FontRef font_ref(PangoFont* font) {
    hb_font_t* hb = pango_font_get_hb_font(font);
    hb_face_t* face = hb ? hb_font_get_face(hb) : nullptr;
    if (!face) return {};
    auto [it, fresh] = fonts.try_emplace(face);
    if (fresh) {
      it->second = FontRef{std::make_shared<BlobFontData>(face), new_font_identity(),
                           hb_face_get_index(face)};
    }
    return it->second;
  }

  // Callers fill this by position, as in {size, spacing, tabular, -1, -1}, so the order of the
  // fields matters.
  struct Options {
    float size = 16;
    float spacing = 0;
    bool tabular = false;
    double wrap_width = -1;   // < 0: no width limit
    double line_height = -1;  // < 0: the font's own
  };

  LayoutPtr make_layout(std::string_view text, const Options& o) {
    LayoutPtr layout(pango_layout_new(context));
    PangoFontDescription* desc = pango_font_description_new();
    pango_font_description_set_family(desc, std::string(kFamilies).c_str());
    // A zero, negative or non-finite size becomes 0 before it reaches Pango.
    const double size = std::isfinite(o.size) && o.size > 0 ? o.size : 0.0;
    // Absolute sizes are in pixels times PANGO_SCALE (1024), so 16 becomes 16384 and the font
    // map's resolution plays no part.
    pango_font_description_set_absolute_size(desc, size * PANGO_SCALE);
    pango_layout_set_font_description(layout.get(), desc);
    pango_font_description_free(desc);

    PangoAttrList* attrs = pango_attr_list_new();
    const std::string features(o.tabular ? kFeaturesTabular : kFeatures);
    // The list takes ownership of each inserted attribute, and an attribute covers the whole text
    // unless given a range.
    pango_attr_list_insert(attrs, pango_attr_font_features_new(features.c_str()));
    // The counter style's spacing of -1.08 px comes to about -1106 Pango units. Zero or non-finite
    // spacing adds no attribute.
    if (o.spacing != 0 && std::isfinite(o.spacing)) {
      pango_attr_list_insert(
          attrs, pango_attr_letter_spacing_new(sat_round<int>(double(o.spacing) * PANGO_SCALE)));
    }
    if (o.line_height >= 0) {
      pango_attr_list_insert(
          attrs, pango_attr_line_height_new_absolute(sat_round<int>(o.line_height * PANGO_SCALE)));
    }
    // The layout keeps its own reference to the list, so ours is dropped next.
    pango_layout_set_attributes(layout.get(), attrs);
    pango_attr_list_unref(attrs);
    if (o.wrap_width >= 0) {
      pango_layout_set_width(layout.get(), sat_round<int>(o.wrap_width * PANGO_SCALE));
      // Break inside a word only when the word alone is too long (paths, ids).
      pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
    }
    // The length is passed because a string_view need not end in a zero byte.
    pango_layout_set_text(layout.get(), text.data(), sat_cast<int>(double(text.size())));
    return layout;
  }

  // Walks the layout run by run, opening a LayoutLine whenever the iterator reaches a new line.
  // Empty text still yields one line without runs, so its height and baseline can be read.
  TextLayout extract(PangoLayout* layout) {
    TextLayout out;
    PangoRectangle logical;
    pango_layout_get_extents(layout, nullptr, &logical);
    out.width = double(logical.width) / PANGO_SCALE;
    out.height = double(logical.height) / PANGO_SCALE;
    PangoLayoutIter* iter = pango_layout_get_iter(layout);
    PangoLayoutLine* current = nullptr;
    do {
      PangoLayoutLine* line = pango_layout_iter_get_line_readonly(iter);
      // The iterator stops several times on one line, so a changed pointer marks the start of the
      // next.
      if (line != current) {
        current = line;
        PangoRectangle line_rect;
        pango_layout_iter_get_line_extents(iter, nullptr, &line_rect);
        out.lines.push_back({double(pango_layout_iter_get_baseline(iter)) / PANGO_SCALE,
                             double(line_rect.height) / PANGO_SCALE,
                             {}});
      }
      PangoGlyphItem* run = pango_layout_iter_get_run_readonly(iter);
      // Pango ends each line with a null run. In a do-while, continue goes to the condition, so
      // the iterator still advances.
      if (!run) continue;
      PangoRectangle run_rect;
      pango_layout_iter_get_run_extents(iter, nullptr, &run_rect);
      const int baseline = pango_layout_iter_get_baseline(iter);
      LayoutRun lr;
      lr.font = font_ref(run->item->analysis.font);
      // The absolute variant reports pixels times PANGO_SCALE; the plain description could give
      // points instead.
      PangoFontDescription* d = pango_font_describe_with_absolute_size(run->item->analysis.font);
      lr.font_size = float(double(pango_font_description_get_size(d)) / PANGO_SCALE);
      pango_font_description_free(d);
      // The pen stays in integer Pango units and is converted per glyph, so no rounding error
      // builds up along the run.
      int x = run_rect.x;
      const PangoGlyphString* glyphs = run->glyphs;
      for (int i = 0; i < glyphs->num_glyphs; ++i) {
        const PangoGlyphInfo& g = glyphs->glyphs[i];
        // Empty glyphs and missing-glyph boxes have no outline to draw.
        if (g.glyph != PANGO_GLYPH_EMPTY && !(g.glyph & PANGO_GLYPH_UNKNOWN_FLAG)) {
          lr.glyphs.push_back({g.glyph, float(double(x + g.geometry.x_offset) / PANGO_SCALE),
                               float(double(baseline + g.geometry.y_offset) / PANGO_SCALE)});
        }
        // Skipped glyphs advance the pen too, which keeps the glyphs after them in place.
        x += g.geometry.width;
      }
      if (!lr.glyphs.empty() && lr.font.data) out.lines.back().runs.push_back(std::move(lr));
    } while (pango_layout_iter_next_run(iter));
    pango_layout_iter_free(iter);
    return out;
  }
};

TextEngine::TextEngine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
TextEngine::~TextEngine() = default;

// Builds the configuration, then the font map that searches it, then the context that shapes with
// the map. One extra file that cannot be loaded fails the whole engine.
Result<std::unique_ptr<TextEngine>> TextEngine::create(const FontSources& sources) {
  auto impl = std::make_unique<Impl>();
  // FcConfigCreate starts empty, so without system fonts the extra files are the whole font set.
  impl->config = sources.system_fonts ? FcInitLoadConfigAndFonts() : FcConfigCreate();
  if (!impl->config) return fail(Error::other("fontconfig could not be started"));
  for (const auto& file : sources.extra_files) {
    if (!FcConfigAppFontAddFile(impl->config, reinterpret_cast<const FcChar8*>(file.c_str()))) {
      return fail(Error::invalid("fontconfig could not load the font " + file.string()));
    }
  }
  impl->font_map = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
  if (!impl->font_map) return fail(Error::other("no FreeType font map"));
  // Without this the map would search fontconfig's default configuration and miss the extra files.
  pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(impl->font_map), impl->config);
  impl->context = pango_font_map_create_context(impl->font_map);
  cairo_font_options_t* options = cairo_font_options_create();
  // Hinting of outlines and metrics is off, so widths are not fitted to the pixel grid.
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
  pango_cairo_context_set_font_options(impl->context, options);
  cairo_font_options_destroy(options);
  // Pango otherwise rounds glyph positions to whole pixels, which would spoil fractional spacing
  // such as -1.08 px.
  pango_context_set_round_glyph_positions(impl->context, FALSE);
  // The constructor is private, so make_unique cannot call it.
  return std::unique_ptr<TextEngine>(new TextEngine(std::move(impl)));
}

Result<std::unique_ptr<TextEngine>> start_text_engine(const std::filesystem::path& private_dir) {
  auto font = write_embedded_font(private_dir);
  if (!font) return fail(font.error());
  return TextEngine::create({true, {*font}});
}

Result<std::unique_ptr<TextEngine>> hermetic_text_engine(const std::filesystem::path& private_dir) {
  auto font = write_embedded_font(private_dir);
  if (!font) return fail(font.error());
  return TextEngine::create({false, {*font, kFallbackFont}});
}

std::string_view ui_font_families() {
  return kFamilies;
}
std::string_view ui_font_features(bool tabular) {
  return tabular ? kFeaturesTabular : kFeatures;
}

// Returns the cached layout, or makes and stores one without a width limit. The stored copy is
// plain data; the Pango layout is freed on return.
SharedLayout layout_text(TextEngine& engine, std::string_view text, float size, float spacing,
                         bool tabular) {
  auto& impl = engine.impl();
  // Sizes 13.991 and 13.999 both give 1399, and the layout made for the first one serves both.
  CacheKey key{std::string(text), sat_cast<std::uint32_t>(std::trunc(double(size) * 100)),
               sat_cast<std::int32_t>(std::trunc(double(spacing) * 100)), tabular};
  if (auto it = impl.cache.find(key); it != impl.cache.end()) return it->second;
  if (impl.cache.size() > kLayoutCacheLimit) impl.cache.clear();
  LayoutPtr layout = impl.make_layout(text, {size, spacing, tabular, -1, -1});
  auto result = std::make_shared<const TextLayout>(impl.extract(layout.get()));
  impl.cache.emplace(std::move(key), result);
  return result;
}

std::size_t text_layout_cache_size(TextEngine& engine) {
  return engine.impl().cache.size();
}

std::uint32_t count_text_lines(TextEngine& engine, std::string_view text, float size,
                               double width) {
  LayoutPtr layout =
      engine.impl().make_layout(text, {size, 0, false, std::max(width + 1, 0.0), -1});
  const int lines = pango_layout_get_line_count(layout.get());
  return lines > 0 ? static_cast<std::uint32_t>(lines) : 1;
}

namespace {

void push_layout(DisplayList& list, const TextLayout& layout, double x, double y, Rgba color) {
  for (const LayoutLine& line : layout.lines) {
    for (const LayoutRun& run : line.runs) {
      push_glyph_run(list, run.glyphs, run.font, Affine::translate(x, y), color, run.font_size);
    }
  }
}

double first_baseline(const TextLayout& layout) {
  return layout.lines.empty() ? 0 : layout.lines.front().baseline;
}

// Centres the line box of "Ag" in the style's line height, so the result does not depend on the
// text drawn. With a height of 24 in a 20 px line the top lies 2 px above y.
double label_top(TextEngine& engine, double y, const TextStyle& style, double raise) {
  const SharedLayout reference = layout_text(engine, "Ag", style.size, 0, false);
  const double h = reference->lines.empty() ? 0 : reference->lines.front().height;
  return y + (style.line_height - h) * 0.5 - raise;
}

double draw_styled(DisplayList& list, TextEngine& engine, std::string_view text, double x,
                   double top, const TextStyle& style, Rgba color, bool bold) {
  const float spacing = style.tracking * style.size;
  draw_text(engine, list, text, x, top, style.size, spacing, style.tabular, color);
  // Faux bold: the same text again, a hair to the right.
  if (bold) draw_text(engine, list, text, x + 0.15, top, style.size, spacing, style.tabular, color);
  // Normally a cache hit, as draw_text has just asked for the same layout. The width leaves out
  // the 0.15 px shift of the bold copy.
  return layout_text(engine, text, style.size, spacing, style.tabular)->width;
}

}  // namespace

// Here y is the top of the layout, with no shift to the "Ag" baseline. The returned height lets a
// caller place what follows below.
double draw_wrapped_text(TextEngine& engine, DisplayList& list, std::string_view text, double x,
                         double y, double width, float size, double line_height, Rgba color) {
  auto& impl = engine.impl();
  LayoutPtr layout =
      impl.make_layout(text, {size, 0, false, std::max(width + 1, 0.0), line_height});
  const TextLayout extracted = impl.extract(layout.get());
  push_layout(list, extracted, x, y, color);
  return extracted.height;
}

void draw_text(TextEngine& engine, DisplayList& list, std::string_view text, double x, double y,
               float size, float spacing, bool tabular, Rgba color) {
  const double b0 = first_baseline(*layout_text(engine, "Ag", size, 0, false));
  const SharedLayout layout = layout_text(engine, text, size, spacing, tabular);
  if (layout->lines.empty()) return;
  // The first baseline sits where that of "Ag" would, whatever fonts the text falls back to.
  push_layout(list, *layout, x, y + (b0 - first_baseline(*layout)), color);
}

double draw_label(DisplayList& list, TextEngine& engine, std::string_view text, double x, double y,
                  const TextStyle& style, Rgba color, bool bold) {
  // The raise lifts the label by 1.5% of its size, 0.24 px at size 16; draw_text_line has none.
  return draw_styled(list, engine, text, x, label_top(engine, y, style, 0.015 * style.size), style,
                     color, bold);
}

double draw_text_line(DisplayList& list, TextEngine& engine, std::string_view text, double x,
                      double y, const TextStyle& style, Rgba color, bool bold) {
  return draw_styled(list, engine, text, x, label_top(engine, y, style, 0), style, color, bold);
}

}  // namespace zib
