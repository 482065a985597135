// Text of the user interface: laid out by Pango (HarfBuzz shaping, fontconfig
// fonts, FreeType outlines) in one font stack headed by the embedded font, and
// drawn as glyph runs into a DisplayList. Sizes and positions are logical pixels.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "render/display_list.h"

namespace zib {

struct TextStyle {
  double line_height = 20;
  float size = 16;
  float tracking = 0;  // letter spacing as a fraction of the size
  bool tabular = false;
};

// The fixed styles of the interface.
namespace text_styles {
inline constexpr TextStyle counter{72, 72, -0.015f, true};
inline constexpr TextStyle title{38, 40, -0.015f, false};
inline constexpr TextStyle large{24, 20, 0, false};
inline constexpr TextStyle menu{22, 18, 0, false};
inline constexpr TextStyle body{20, 16, 0, false};
inline constexpr TextStyle body_tabular{20, 16, 0, true};
inline constexpr TextStyle small{17, 14, 0, false};
inline constexpr TextStyle small_tabular{17, 14, 0, true};
}  // namespace text_styles

// One glyph run of a laid-out line; glyph positions are relative to the
// layout's top-left corner, y on the line's baseline.
struct LayoutRun {
  FontRef font;
  float font_size = 0;
  std::vector<Glyph> glyphs;
};

struct LayoutLine {
  double baseline = 0;  // from the layout's top
  double height = 0;
  std::vector<LayoutRun> runs;
};

struct TextLayout {
  std::vector<LayoutLine> lines;
  double width = 0, height = 0;
};

// Layouts stay valid for as long as a caller holds them, even after the cache
// that made them has been emptied.
using SharedLayout = std::shared_ptr<const TextLayout>;

// Where the fonts come from.
struct FontSources {
  bool system_fonts = true;                        // the machine's fontconfig set
  std::vector<std::filesystem::path> extra_files;  // added as application fonts
};

// The layout engine, its font set and the layout cache; one per UI thread.
class TextEngine {
 public:
  static Result<std::unique_ptr<TextEngine>> create(const FontSources& sources);
  ~TextEngine();
  TextEngine(const TextEngine&) = delete;
  TextEngine& operator=(const TextEngine&) = delete;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  explicit TextEngine(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The program's start-up: the embedded font written into `private_dir` and
// registered beside the system fonts.
Result<std::unique_ptr<TextEngine>> start_text_engine(const std::filesystem::path& private_dir);

// Tests: only the embedded font and one fallback font, whatever the machine has.
Result<std::unique_ptr<TextEngine>> hermetic_text_engine(const std::filesystem::path& private_dir);

// The family list and feature lists handed to the engine.
std::string_view ui_font_families();
std::string_view ui_font_features(bool tabular);

SharedLayout layout_text(TextEngine& engine, std::string_view text, float size, float spacing,
                         bool tabular);
std::size_t text_layout_cache_size(TextEngine& engine);

std::uint32_t count_text_lines(TextEngine& engine, std::string_view text, float size, double width);

double draw_wrapped_text(TextEngine& engine, DisplayList& list, std::string_view text, double x,
                         double y, double width, float size, double line_height, Rgba color);

void draw_text(TextEngine& engine, DisplayList& list, std::string_view text, double x, double y,
               float size, float spacing, bool tabular, Rgba color);

double draw_label(DisplayList& list, TextEngine& engine, std::string_view text, double x, double y,
                  const TextStyle& style, Rgba color, bool bold);

double draw_text_line(DisplayList& list, TextEngine& engine, std::string_view text, double x,
                      double y, const TextStyle& style, Rgba color, bool bold);

}  // namespace zib
