/*
 * Checks the hasher and the display list builders without drawing anything. The hash is held to
 * fixed values and to itself: splitting the input or writing typed values must give the same
 * result as hashing one string. The builders append to a DisplayList, and the tests take commands
 * back by index with std::get, which throws if another kind of command is stored there, so push
 * order matters.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "render/display_list.h"
#include "render/siphash.h"

namespace zib {
namespace {

TEST(SipHash, KnownVectorsAndChunking) {
  EXPECT_EQ(siphash13("abc"), 0xc03bc3a0042630f2ULL);
  // Six letters plus one byte above 0x7f, which would hash differently if a signed char were
  // sign-extended on its way into a word.
  EXPECT_EQ(siphash13(std::string_view("Search\xff", 7)), 0x1975608f4f8c11e1ULL);
  // Feeding the same bytes in pieces of any size gives the same hash.
  const std::string text = "the quick brown fox jumps over the lazy dog, twice over";
  // The text has 55 bytes: six 8-byte words and a tail of 7. Pieces of 1, 3, 7 and 13 leave part
  // of a word waiting between writes, while pieces of 8 start on a word boundary.
  for (std::size_t piece : {1u, 3u, 7u, 8u, 13u}) {
    SipHasher13 h;
    for (std::size_t i = 0; i < text.size(); i += piece)
      h.write(std::string_view(text).substr(i, piece));
    EXPECT_EQ(h.finish(), siphash13(text)) << piece;
  }
}

TEST(SipHash, TypedWritesEqualTheirLittleEndianBytes) {
  SipHasher13 typed;
  std::string bytes;
  auto le = [&](std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) bytes += char(v >> (8 * i));
  };
  // The string adds 0, 1, 2, 3 and 0 bytes to the 21 of the numbers, so the rounds start 0, 5, 3,
  // 2 and 2 bytes into an 8-byte word and typed writes have to straddle words.
  for (int round = 0; round < 5; ++round) {
    typed.write_u8(0xA0 + round);
    le(0xA0 + round, 1);
    typed.write_u32(0x01020304u * (round + 1));
    le(0x01020304u * (round + 1), 4);
    typed.write_u64(0x1122334455667788ULL + round);
    le(0x1122334455667788ULL + round, 8);
    typed.write_f64(1.5 * round);
    double d = 1.5 * round;
    std::uint64_t bits;
    std::memcpy(&bits, &d, 8);
    le(bits, 8);
    typed.write("xyz", round % 4);
    bytes.append("xyz", round % 4);
  }
  EXPECT_EQ(typed.finish(), siphash13(bytes));
}

int count(const Path& path, PathTag tag) {
  return static_cast<int>(
      std::count_if(path.begin(), path.end(), [&](auto& e) { return e.tag == tag; }));
}

TEST(DisplayList, RoundedRectOutlines) {
  struct Case {
    double radius;
    std::size_t elements;
    int curves;
  };
  // Nine elements are a move, three lines, four curves and a close; radius 200 takes eight curves,
  // giving 13. Zero and negative radii still keep four curves.
  for (const Case& c :
       {Case{0, 9, 4}, Case{24, 9, 4}, Case{183, 9, 4}, Case{200, 13, 8}, Case{-3, 9, 4}}) {
    DisplayList list;
    push_rounded_rect_fill(list, Affine::identity(), {1, 0, 0, 1},
                           RoundedRect::uniform({0, 0, 500, 500}, c.radius));
    const auto& fill = std::get<FillPath>(list.commands.at(0));
    EXPECT_EQ(fill.path.size(), c.elements) << c.radius;
    EXPECT_EQ(count(fill.path, PathTag::CurveTo), c.curves) << c.radius;
    EXPECT_EQ(count(fill.path, PathTag::LineTo), 3) << c.radius;
    EXPECT_EQ(fill.path.front().tag, PathTag::MoveTo);
    EXPECT_EQ(fill.path.back().tag, PathTag::ClosePath);
    EXPECT_EQ(fill.rule, FillRule::NonZero);
  }
  // The outline runs clockwise: start on the left edge, first line along the top.
  const Path p = rounded_rect_path({{10, 20, 110, 70}, 5, 6, 7, 8});
  // The radii go top left, top right, bottom right, bottom left: 20 + 5 = 25, 110 - 6 = 104, 70 -
  // 7 = 63 and 10 + 8 = 18.
  EXPECT_EQ(p[0].points[0], (Point{10, 25}));
  EXPECT_EQ(p[2].points[0], (Point{104, 20}));
  EXPECT_NEAR(p[1].points[2].x, 15, 1e-12);
  EXPECT_NEAR(p[1].points[2].y, 20, 1e-12);
  EXPECT_EQ(p[4].points[0], (Point{110, 63}));
  EXPECT_EQ(p[6].points[0], (Point{18, 70}));
}

TEST(DisplayList, CircleOutlines) {
  DisplayList list;
  push_circle(list, {0, 0, 0, 1}, {50, 40}, 7);
  const auto& path = std::get<FillPath>(list.commands[0]).path;
  ASSERT_EQ(path.size(), 6u);
  EXPECT_EQ(path[0].points[0], (Point{57, 40}));
  EXPECT_EQ(path[4].points[2], (Point{57, 40}));  // bit-exact end point
  EXPECT_NEAR(path[1].points[2].x, 50, 1e-12);
  EXPECT_NEAR(path[1].points[2].y, 47, 1e-12);  // y grows downwards: a quarter turn ends below
  EXPECT_NEAR(path[1].points[0].y, 40 + 7 * 0.551915024494, 1e-12);
  // Beyond about 255 px more segments are used.
  EXPECT_EQ(circle_path({0, 0}, 300).size(), 7u);
}

TEST(DisplayList, TransformsComposeWithCurrent) {
  DisplayList a, b;
  b.current = Affine::translate(5, 6) * Affine::scale(2);
  const Affine own = Affine::translate(1, 1);
  for (DisplayList* l : {&a, &b}) {
    push_rounded_rect_fill(*l, own, {1, 1, 1, 1}, RoundedRect::uniform({0, 0, 10, 10}, 2));
    push_rect_fill(*l, {1, 1, 1, 1}, {0, 0, 10, 10});
  }
  const auto& fa = std::get<FillPath>(a.commands[0]);
  const auto& fb = std::get<FillPath>(b.commands[0]);
  EXPECT_EQ(fa.path, fb.path);  // outlines are never transformed at push time
  EXPECT_EQ(fa.transform, own);
  EXPECT_EQ(fb.transform, b.current * own);
  // (0, 0) moves to (1, 1), doubles to (2, 2), then shifts by (5, 6) to (7, 8).
  EXPECT_EQ(fb.transform.apply({0, 0}), (Point{7, 8}));  // own first, then current
  EXPECT_EQ(std::get<FillPath>(b.commands[1]).transform, b.current);
  EXPECT_EQ(std::get<FillPath>(a.commands[1]).path, std::get<FillPath>(b.commands[1]).path);
}

TEST(DisplayList, GlyphRunsTakeTheThreadsOutlineWidth) {
  DisplayList list;
  const Glyph g{3, 0, 0};
  push_glyph_run(list, {&g, 1}, {}, Affine::identity(), {}, 16);
  {
    // The width is read at push time, so only the run pushed inside this block gets 0.2; the
    // guard's end restores 0.35 for the third.
    ScopedTextStrokeWidth thin(0.2);
    push_glyph_run(list, {&g, 1}, {}, Affine::identity(), {}, 16);
    double other_thread = 0;
    std::thread([&] { other_thread = text_stroke_width(); }).join();
    EXPECT_EQ(other_thread, 0.35);
  }
  push_glyph_run(list, {&g, 1}, {}, Affine::identity(), {}, 16);
  EXPECT_EQ(std::get<GlyphRun>(list.commands[0]).outline_width, 0.35);
  EXPECT_EQ(std::get<GlyphRun>(list.commands[1]).outline_width, 0.2);
  EXPECT_EQ(std::get<GlyphRun>(list.commands[2]).outline_width, 0.35);
}

TEST(DisplayList, StrokeStyleKeepsItsDashesAndClipLayerItsOpacity) {
  DisplayList list;
  StrokeStyle style;
  style.dashes = DashPattern{1, 2, 3, 4, 5};
  push_rounded_rect_stroke(list, style, Affine::identity(), {},
                           RoundedRect::uniform({0, 0, 4, 4}, 1));
  push_clip_layer(list, 1.0f, {1, 2, 3, 4});
  EXPECT_EQ(std::get<StrokePath>(list.commands[0]).stroke.dashes.size(), 5u);
  EXPECT_EQ(std::get<StrokePath>(list.commands[0]).stroke.dashes.lengths()[4], 5);
  const auto& layer = std::get<PushLayer>(list.commands[1]);
  EXPECT_EQ(layer.opacity, 1.0f);
  // The builder takes a rectangle but stores an outline, so the clip is compared as a path.
  EXPECT_EQ(layer.clip, rect_path({1, 2, 3, 4}));
}

}  // namespace
}  // namespace zib
