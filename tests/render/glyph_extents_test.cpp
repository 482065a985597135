// A glyph run's box comes from its outlines: it must hold every pixel the run
// draws (a pixel past it would be left stale by a repaint of what changed) and
// fall back to the size-based guess when the outlines cannot be read.
#include "render/glyph_extents.h"

#include <gtest/gtest.h>

#include <cmath>

#include "render/command_info.h"
#include "render/rasterise.h"
#include "text/hermetic_engine.h"

namespace zib {
namespace {

GlyphRun run_of(std::string_view text, float size, const Affine& at, double outline = 0) {
  const SharedLayout layout =
      layout_text(testing_support::hermetic_engine(), text, size, 0, /*tabular=*/false);
  const LayoutRun& run = layout->lines.at(0).runs.at(0);
  return GlyphRun{run.glyphs, run.font, at, {0.1f, 0.2f, 0.3f, 1}, outline, run.font_size};
}

// The logical box of the pixels the run alone draws at `scale`, every command drawn.
std::optional<Rect> drawn_box(const GlyphRun& run, double scale) {
  DisplayList list;
  list.commands.emplace_back(run);
  const int side = int(std::lround(400 * scale));
  const Pixmap p = rasterise_region(list.commands, std::nullopt, 0, 0, std::uint16_t(side),
                                    std::uint16_t(side), scale);
  std::optional<Rect> box;
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      if (p.pixels()[(std::size_t(y) * side + x) * 4 + 3] == 0) continue;
      const Rect px{x / scale, y / scale, (x + 1) / scale, (y + 1) / scale};
      box = box ? Rect{std::min(box->x0, px.x0), std::min(box->y0, px.y0), std::max(box->x1, px.x1),
                       std::max(box->y1, px.y1)}
                : px;
    }
  }
  return box;
}

TEST(GlyphExtents, RunBoundsHoldEveryPixelDrawnAndHugTheInk) {
  struct Case {
    const char* text;
    float size;
    Affine at;
    double outline;
  };
  const Case cases[] = {
      {"0:00.4", 72, Affine::translate(40.3, 120.6), 0},       // the counter's digits
      {"Ag \u00c5j\u00e7", 20, Affine::translate(10, 60), 0},  // accents above, descenders below
      {"Record", 17, Affine::translate(200.25, 30.5), 0.35},   // outlined
      {"B\u266d min", 24, Affine{0.8, 0.6, -0.6, 0.8, 150, 100}, 0},  // turned; a fallback glyph
      {"Wy", 30, Affine::translate(100, 200) * Affine::scale(2, 1.5), 1.5},
  };
  for (const Case& c : cases) {
    const GlyphRun run = run_of(c.text, c.size, c.at, c.outline);
    const Rect bounds = command_bounds(run);
    for (double scale : {1.0, 1.5, 2.0}) {
      const auto drawn = drawn_box(run, scale);
      ASSERT_TRUE(drawn) << c.text;
      EXPECT_LE(bounds.x0, drawn->x0) << c.text << " at scale " << scale;
      EXPECT_LE(bounds.y0, drawn->y0) << c.text << " at scale " << scale;
      EXPECT_GE(bounds.x1, drawn->x1) << c.text << " at scale " << scale;
      EXPECT_GE(bounds.y1, drawn->y1) << c.text << " at scale " << scale;
    }
    // Tight: the ink box is the drawn one but for the outline and a pixel of blur
    // all round, far inside the guess from the font size.
    const auto ink = glyph_run_ink_box(run);
    ASSERT_TRUE(ink) << c.text;
    const Rect guess = glyph_run_box(run);
    EXPECT_LT((ink->x1 - ink->x0) * (ink->y1 - ink->y0),
              0.6 * (guess.x1 - guess.x0) * (guess.y1 - guess.y0))
        << c.text;
    if (c.at.b != 0) continue;  // a turned box is larger than the turned ink's
    const auto drawn = drawn_box(run, 1);
    const double slack = 2 * (c.outline * std::abs(c.at.a) + 1) + 2;
    EXPECT_LE(bounds.x1 - bounds.x0, drawn->x1 - drawn->x0 + slack) << c.text;
    EXPECT_LE(bounds.y1 - bounds.y0, drawn->y1 - drawn->y0 + slack) << c.text;
  }
}

TEST(GlyphExtents, UnreadableOutlinesFallBackToTheGuess) {
  GlyphRun run = run_of("Take", 20, Affine::translate(10, 40));
  const Rect guess_bounds = [&] {
    GlyphRun no_face = run;
    no_face.font.data.reset();
    no_face.font.identity = new_font_identity();
    EXPECT_FALSE(glyph_run_ink_box(no_face));
    return command_bounds(no_face);
  }();
  // The same guess the font size gives, grown by the outline and a pixel.
  const Rect guess = glyph_run_box(run);
  EXPECT_DOUBLE_EQ(guess_bounds.x0, 10 + guess.x0 - 1);
  EXPECT_DOUBLE_EQ(guess_bounds.y1, 40 + guess.y1 + 1);

  GlyphRun missing_glyph = run;
  missing_glyph.glyphs.back().id = 0x7fffffff;  // past the font's glyphs
  EXPECT_FALSE(glyph_run_ink_box(missing_glyph));

  // Spaces have no outline: an empty box, and nothing drawn.
  const GlyphRun spaces = run_of("   ", 20, Affine::translate(10, 40));
  const auto none = glyph_run_ink_box(spaces);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->x1 - none->x0, 0);
  EXPECT_FALSE(drawn_box(spaces, 1));
}

}  // namespace
}  // namespace zib
