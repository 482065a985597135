/*
 * Checks text from the embedded font file through layout to the glyph runs put in a display list,
 * and in one case to pixels. The tests mostly lay out or draw a short string, then read back glyph
 * ids, widths, line counts or run transforms. They share one engine, and with it one layout cache,
 * so entries left by one test are still there for the next. The last tests leave the engine aside
 * and write the font file to temporary folders, once alone and once from several threads.
 */
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "render/rasterise.h"
#include "text/embedded_font.h"
#include "text/hermetic_engine.h"

namespace zib {
namespace {

using testing_support::hermetic_engine;

// Picks out the glyph runs in drawing order. The pointers reach into the list's own commands, so
// the list must outlive them and must not grow while they are in use.
std::vector<const GlyphRun*> runs(const DisplayList& list) {
  std::vector<const GlyphRun*> out;
  for (const auto& c : list.commands) {
    if (auto* r = std::get_if<GlyphRun>(&c)) out.push_back(r);
  }
  return out;
}

TEST(Text, EmbeddedFontIsTheHeadOfTheStack) {
  const auto bytes = embedded_font_bytes();
  ASSERT_GT(bytes.size(), 4u);
  // OTTO is the tag that opens an OpenType font with CFF outlines.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), 4), "OTTO");
  auto layout = layout_text(hermetic_engine(), "Ag", 16, 0, false);
  ASSERT_EQ(layout->lines.size(), 1u);
  ASSERT_EQ(layout->lines[0].runs.size(), 1u);
  const LayoutRun& run = layout->lines[0].runs[0];
  EXPECT_EQ(run.font.data->bytes().size(), bytes.size());  // the very same file
  EXPECT_FLOAT_EQ(run.font_size, 16);
  EXPECT_EQ(run.glyphs.size(), 2u);
  // The run rasterises to visible pixels.
  DisplayList list;
  draw_text(hermetic_engine(), list, "Ag", 0, 0, 16, 0, false, {0, 0, 0, 1});
  const Pixmap p = rasterise_region(list.commands, std::nullopt, 0, 0, 32, 24, 1);
  int inked = 0;
  // Steps through the alpha bytes, the fourth of each pixel, and counts those more than half
  // covered.
  for (std::size_t i = 3; i < p.pixels().size(); i += 4) inked += p.pixels()[i] > 128;
  EXPECT_GT(inked, 20);
}

TEST(Text, StylisticSetsAndTabularFigures) {
  // Glyph ids of the committed font: Y.ss02, one.ss05, exclam.ss06; zero and zero.tf.
  auto ids = [](const SharedLayout& layout) {
    std::vector<std::uint32_t> out;
    // The checked at() calls make a layout without lines or runs throw instead of reading past the
    // end.
    for (const Glyph& g : layout->lines.at(0).runs.at(0).glyphs) out.push_back(g.id);
    return out;
  };
  // These ids are glyph positions in the font file, so replacing the font means new numbers even
  // if the shapes look alike. With tabular figures on, the same zero moves from 364 to 397.
  EXPECT_EQ(ids(layout_text(hermetic_engine(), "Y1!", 16, 0, false)),
            (std::vector<std::uint32_t>{138, 395, 496}));
  EXPECT_EQ(ids(layout_text(hermetic_engine(), "0", 16, 0, false)),
            (std::vector<std::uint32_t>{364}));
  EXPECT_EQ(ids(layout_text(hermetic_engine(), "0", 16, 0, true)),
            (std::vector<std::uint32_t>{397}));
}

TEST(Text, LayoutCacheKeysAndClearing) {
  auto& engine = hermetic_engine();
  auto a = layout_text(engine, "cache probe", 16.004f, 0, false);
  auto b = layout_text(engine, "cache probe", 16.001f, 0, false);
  auto c = layout_text(engine, "cache probe", 16.01f, 0, false);
  EXPECT_EQ(a, b);  // agree to two decimals: one layout
  EXPECT_NE(a, c);
  EXPECT_NE(a, layout_text(engine, "cache probe", 16.004f, 0, true));
  EXPECT_NE(a, layout_text(engine, "cache probe", 16.004f, 0.5f, false));
  // Negative and NaN sizes share the zero key and lay out as nothing.
  EXPECT_EQ(layout_text(engine, "x", -3, 0, false), layout_text(engine, "x", NAN, 0, false));

  // Each new string adds an entry, so the loop tops the cache up to 401 from whatever earlier
  // layouts left there.
  for (int i = 0; text_layout_cache_size(engine) < 401; ++i)
    layout_text(engine, "fill " + std::to_string(i), 12, 0, false);
  EXPECT_EQ(text_layout_cache_size(engine), 401u);
  const SharedLayout held = layout_text(engine, "fill 0", 12, 0, false);  // a hit: no change
  EXPECT_EQ(text_layout_cache_size(engine), 401u);
  // A miss at 401 entries empties the cache before the new layout is stored, which leaves just
  // that one.
  layout_text(engine, "one too many", 12, 0, false);
  EXPECT_EQ(text_layout_cache_size(engine), 1u);
  // A layout obtained before the clear stays usable.
  ASSERT_EQ(held->lines.size(), 1u);
  EXPECT_GT(held->width, 10);
}

TEST(Text, WrappingBreaksAtWidthPlusOne) {
  auto& engine = hermetic_engine();
  EXPECT_EQ(count_text_lines(engine, "", 16, 100), 1u);
  const std::string text = "Hello there world";
  // The unwrapped width is the reference for the limits below.
  const double w = layout_text(engine, text, 16, 0, false)->width;
  EXPECT_EQ(count_text_lines(engine, text, 16, w), 1u);
  // One pixel of slack is allowed: a limit of w - 2 accepts lines up to w - 1, so the text no
  // longer fits on one. A limit of exactly w does fit, which keeps a measured width from wrapping
  // its own text.
  EXPECT_EQ(count_text_lines(engine, text, 16, w - 2), 2u);
  EXPECT_EQ(count_text_lines(engine, "one\ntwo", 16, 500), 2u);

  DisplayList list;
  // Two lines at a line height of 30 give 60, whatever the font size of 16 would suggest.
  const double height = draw_wrapped_text(engine, list, text, 10, 20, w - 2, 16, 30, {0, 0, 0, 1});
  EXPECT_DOUBLE_EQ(height, 60);
  const auto r = runs(list);
  ASSERT_GE(r.size(), 2u);
  EXPECT_EQ(r[0]->transform, Affine::translate(10, 20));
  // The line offset is carried by the glyphs' y, while the transform holds the position passed in.
  EXPECT_NEAR(r.back()->glyphs[0].y - r[0]->glyphs[0].y, 30, 1e-3);  // absolute line height
}

TEST(Text, FirstBaselineStaysPutWhenAGlyphFallsBack) {
  auto& engine = hermetic_engine();
  // The baseline of plain text, measured from the top of the box, is the reference for strings
  // that need the fallback font. With the top at 40, every glyph must land at 40 + b0, or a label
  // would jump when such a character appears in it.
  const double b0 = layout_text(engine, "Ag", 16, 0, false)->lines[0].baseline;
  for (const char* text : {"Ag", "B\u266d minor", "\u03a9 ohm"}) {
    DisplayList list;
    draw_text(engine, list, text, 5, 40, 16, 0, false, {0, 0, 0, 1});
    for (const GlyphRun* run : runs(list)) {
      for (const Glyph& g : run->glyphs) EXPECT_NEAR(run->transform.f + g.y, 40 + b0, 1e-3) << text;
    }
  }
  // The flat sign comes from the fallback font: two fonts, one baseline.
  DisplayList list;
  draw_text(engine, list, "B\u266d", 0, 0, 16, 0, false, {0, 0, 0, 1});
  const auto r = runs(list);
  // A run holds a single font, so the change of font splits the line in two.
  ASSERT_EQ(r.size(), 2u);
  EXPECT_NE(r[0]->font.identity, r[1]->font.identity);
}

TEST(Text, LabelsBoldAndLinePlacement) {
  auto& engine = hermetic_engine();
  // The second value is the font size: the width below is compared with a layout at 20.
  const TextStyle style{24, 20, 0, false};
  DisplayList plain, bold, line;
  const double w = draw_label(plain, engine, "Export", 10, 10, style, {0, 0, 0, 1}, false);
  const double wb = draw_label(bold, engine, "Export", 10, 10, style, {0, 0, 0, 1}, true);
  draw_text_line(line, engine, "Export", 10, 10, style, {0, 0, 0, 1}, false);
  // Bold must not change the measured width, so a label can switch weight without moving what
  // follows it.
  EXPECT_EQ(w, wb);
  EXPECT_DOUBLE_EQ(w, layout_text(engine, "Export", 20, 0, false)->width);
  const auto p = runs(plain), b = runs(bold), l = runs(line);
  // Bold is made by drawing each run twice, the copy 0.15 to the right with the same glyphs. The
  // two copies are neighbours in the list, hence b[0] and b[1].
  ASSERT_EQ(b.size(), 2 * p.size());
  EXPECT_NEAR(b[1]->transform.e - b[0]->transform.e, 0.15, 1e-12);
  EXPECT_EQ(b[0]->glyphs, b[1]->glyphs);
  EXPECT_NEAR(l[0]->transform.f - p[0]->transform.f, 0.3, 1e-9);  // 0.015 × 20
  // Tracking is a fraction of the size; a line break gives runs on two lines.
  DisplayList tracked;
  const double wt =
      draw_label(tracked, engine, "Export", 0, 0, {24, 20, 0.1f, false}, {0, 0, 0, 1}, false);
  // Tracking of 0.1 at size 20 adds 2 per letter. The five gaps in a six-letter word add 10, and
  // the half pixel taken off leaves room for rounding.
  EXPECT_GT(wt, w + 5 * 2 - 0.5);
  DisplayList two;
  draw_text(engine, two, "Top\nBottom", 0, 0, 16, 0, false, {0, 0, 0, 1});
  const auto t = runs(two);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_GT(t[1]->glyphs[0].y, t[0]->glyphs[0].y + 10);
}

TEST(Text, RunsTakeTheThreadsOutlineWidth) {
  DisplayList list;
  {
    // The width is in force until the end of this block. The second draw comes after it and gets
    // the thread's default of 0.35 back, while the first run keeps the 0.2 it was made with.
    ScopedTextStrokeWidth thin(0.2);
    draw_text(hermetic_engine(), list, "a", 0, 0, 16, 0, false, {0, 0, 0, 1});
  }
  draw_text(hermetic_engine(), list, "a", 0, 0, 16, 0, false, {0, 0, 0, 1});
  const auto r = runs(list);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0]->outline_width, 0.2);
  EXPECT_EQ(r[1]->outline_width, 0.35);
}

TEST(Text, EmbeddedFontIsWrittenPrivately) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("zib-font-" + std::to_string(std::random_device{}()));
  auto file = write_embedded_font(dir / "nested");
  ASSERT_TRUE(file.has_value()) << file.error().text;
  EXPECT_EQ(std::filesystem::file_size(*file), embedded_font_bytes().size());
  // The mask leaves only the permission bits; the folder must be open to its owner and to no one
  // else.
  EXPECT_EQ(std::filesystem::status(dir / "nested").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_TRUE(write_embedded_font(dir / "nested").has_value());  // the same file again
  std::filesystem::remove_all(dir);
  // A folder that cannot be made is a clear error, not a crash.
  auto bad = write_embedded_font("/proc/zib-no-such/fonts");
  // Ordinary folders cannot be created under /proc, not even by root, so this fails for any user.
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(bad.error().text.empty());
}

// Two programs starting at once (or tests run side by side) write the font into the
// same folder; each must get a whole file and no error.
TEST(Text, EmbeddedFontWrittenByManyAtOnceIsWholeForEach) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("zib-font-race-" + std::to_string(std::random_device{}()));
  // This must be the name the writer itself uses, since resize_file throws when the file does not
  // exist.
  const auto font = dir / "UncutSans-Regular.otf";
  const auto bytes = embedded_font_bytes();
  for (int round = 0; round < 20; ++round) {
    // A stale file, so that every writer writes.
    ASSERT_TRUE(write_embedded_font(dir).has_value());
    // Cut to 10 bytes, the file no longer matches the embedded font and has to be replaced.
    std::filesystem::resize_file(font, 10);
    // The threads spin on this flag until all six have been started, so that their writes overlap
    // as much as possible.
    std::atomic<bool> go{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 6; ++w)
      writers.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        auto file = write_embedded_font(dir);
        // Each thread looks at the size right after its own call, while others may still be
        // replacing the file, so a half-written file at the final path would be counted here.
        if (!file || std::filesystem::file_size(*file) != bytes.size()) ++failures;
      });
    go = true;
    // All writers must be done before the count is read and before the next round cuts the file
    // short again.
    for (auto& t : writers) t.join();
    EXPECT_EQ(failures.load(), 0) << "round " << round;
  }
  // Counted once after all 20 rounds, so a leftover from any of them would show.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 1u);  // no temporary file left behind
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zib
