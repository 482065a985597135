/*
 * Tests the small drawing helpers by calling them directly and reading back what they appended to
 * a DisplayList: colours, outlines, layers, transforms and, for buttons, hit regions. Expected
 * text widths are measured with the same hermetic engine that the helpers are given. Commands are
 * picked by position and type with std::get, which throws if another kind sits there, so a change
 * in drawing order can fail a test. Lists are emptied between steps because the helpers append.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "draw/helpers.h"
#include "render/command_info.h"
#include "text/hermetic_engine.h"

namespace zib {
namespace {

TextEngine& engine() {
  return testing_support::hermetic_engine();
}

// The box of a path's points (exact for rectangles).
Rect path_box(const Path& path) {
  // Starts inside out so that the first point sets all four sides; an empty path returns it
  // unchanged. Curve control points count too, so a curve's box may be larger than the curve.
  Rect b{1e300, 1e300, -1e300, -1e300};
  for (const PathElement& e : path)
    for (int i = 0; i < e.point_count(); ++i) {
      b.x0 = std::min(b.x0, e.points[i].x);
      b.y0 = std::min(b.y0, e.points[i].y);
      b.x1 = std::max(b.x1, e.points[i].x);
      b.y1 = std::max(b.y1, e.points[i].y);
    }
  return b;
}

int byte_of(float c) {
  return int(std::lround(c * 255));
}

TEST(LerpColor, MixesInEightBitStepsAndPassesTheEndsThrough) {
  const Rgba mid = lerp_color(SURFACE, SURFACE_HOVER, 0.5);
  EXPECT_EQ(byte_of(mid.r), 0x2B);
  EXPECT_EQ(byte_of(mid.g), 0x2B);
  EXPECT_EQ(mid.a, 1.0f);
  // Outside 0..1 the inputs come back exactly, with no 8-bit rounding.
  const Rgba odd{0.1234f, 0.5f, 0.987f, 0.3333f};
  EXPECT_EQ(lerp_color(odd, TEXT, -1), odd);
  EXPECT_EQ(lerp_color(TEXT, odd, 2), odd);
  // Half-way between 0 and 1 rounds half away from zero: 127.5 -> 128.
  EXPECT_EQ(byte_of(lerp_color({0, 0, 0, 1}, {1, 1, 1, 1}, 0.5).r), 128);
}

TEST(Ellipsize, KeepsFittingTextAndNeverEndsInSpace) {
  const std::string text = "Recorded on the long evening";
  const double full = text_width(engine(), text, STYLE_BODY);
  EXPECT_EQ(ellipsize_text(engine(), text, STYLE_BODY, full), text);
  // Narrowing by 7 at a time moves the cut through the words, and where it lands after a space,
  // that space must go too.
  for (double max = full - 1; max > 10; max -= 7) {
    const std::string cut = ellipsize_text(engine(), text, STYLE_BODY, max);
    ASSERT_TRUE(cut.ends_with("\u2026")) << cut;
    EXPECT_LE(text_width(engine(), cut, STYLE_BODY), max);
    const std::string before = cut.substr(0, cut.size() - 3);
    EXPECT_FALSE(!before.empty() && before.back() == ' ') << "\"" << cut << "\"";
  }
  // A limit too small for the ellipsis still returns it, so the result can be wider than the
  // limit.
  EXPECT_EQ(ellipsize_text(engine(), text, STYLE_BODY, 1), "\u2026");
  // Multi-byte characters are cut whole.
  const std::string cut = ellipsize_text(engine(), "F♯ F♯ F♯ F♯ F♯ F♯", STYLE_BODY, 50);
  EXPECT_TRUE(cut.ends_with("\u2026"));
  // The sharp sign is E2 99 AF in UTF-8; a cut by bytes could leave E2 99 in front of the
  // ellipsis.
  EXPECT_EQ(cut.find("\xE2\x99\u2026"), std::string::npos);
}

TEST(DrawButton, SizesPlacesAndRegistersByStyle) {
  FrameView view;
  DisplayList list;
  std::vector<HitRegion> regions;
  const UiElement source = UiElement::of(UiKind::Source);
  const double label_w = text_width(engine(), "Source", STYLE_BODY);
  const double hint_w = text_width(engine(), "All audio", STYLE_BODY);
  const Rect r = draw_button(list, engine(), regions, view, source, 500, 12, true, "Source",
                             std::string_view("All audio"), ButtonStyle::Dark, 12, NAN);
  // Padding is 20 at each side, and the hint adds its own width plus 12. NAN as the minimum leaves
  // this natural width alone, and the right edge stays at 500.
  EXPECT_NEAR(r.x1 - r.x0, label_w + 20 + hint_w + 12 + 20, 1e-9);
  EXPECT_EQ(r.x1, 500);
  EXPECT_EQ(r.y1 - r.y0, 48);
  ASSERT_EQ(regions.size(), 1u);
  EXPECT_EQ(regions[0].element, source);

  // Disabled: drawn, never pressed, no region.
  view.pressed = source;
  list = {};
  regions.clear();
  draw_button(list, engine(), regions, view, source, 500, 12, true, "Source", std::nullopt,
              ButtonStyle::Disabled, 12, NAN);
  EXPECT_TRUE(regions.empty());
  for (const DrawCommand& c : list.commands) EXPECT_NE(layer_class(c), 1);

  // Pressed: the whole button sits in one 0.7 layer.
  list = {};
  draw_button(list, engine(), regions, view, source, 500, 12, true, "Source", std::nullopt,
              ButtonStyle::Dark, 12, NAN);
  ASSERT_TRUE(std::holds_alternative<PushLayer>(list.commands.front()));
  EXPECT_FLOAT_EQ(std::get<PushLayer>(list.commands.front()).opacity, 0.7f);
  EXPECT_TRUE(std::holds_alternative<PopLayer>(list.commands.back()));

  // A wider minimum grows the button to the left and keeps the label centred.
  view.pressed.reset();
  list = {};
  const Rect wide = draw_button(list, engine(), regions, view, source, 500, 12, true, "Source",
                                std::nullopt, ButtonStyle::Light, 12, 300);
  // The right edge is fixed at 500, so a minimum of 300 puts the left edge at 200. The label then
  // starts after half of the spare width plus the 20 of padding.
  EXPECT_EQ(wide.x0, 200);
  const auto& first_run = std::get<GlyphRun>(list.commands[1]);
  const double natural = label_w + 40;
  EXPECT_NEAR(first_run.transform.e + first_run.glyphs.front().x, 200 + (300 - natural) / 2 + 20,
              2);
}

TEST(DrawButton, HoverFadeAndHighContrastPickTheColours) {
  FrameView view;
  const UiElement source = UiElement::of(UiKind::Source);
  // Each call draws into a new list. The background fill is the first command and the hint's text
  // the last, which the checks below depend on.
  auto fill_of = [&](const FrameView& v) {
    DisplayList list;
    std::vector<HitRegion> regions;
    draw_button(list, engine(), regions, v, source, 500, 12, true, "Source", std::string_view("x"),
                ButtonStyle::Dark, 12, NAN);
    return list;
  };
  EXPECT_EQ(std::get<FillPath>(fill_of(view).commands[0]).color, SURFACE);
  view.hovered = source;
  EXPECT_EQ(std::get<FillPath>(fill_of(view).commands[0]).color, SURFACE_HOVER);
  // Half-way through its quick fade the fill is the 8-bit mix.
  view.anim.element_hover.push_back({source, 0.2, 0.5});
  EXPECT_EQ(std::get<FillPath>(fill_of(view).commands[0]).color,
            lerp_color(SURFACE, SURFACE_HOVER, 0.5));
  view.high_contrast = true;
  const DisplayList hc = fill_of(view);
  view.high_contrast = false;
  EXPECT_EQ(std::get<GlyphRun>(hc.commands.back()).color, TEXT);
  EXPECT_EQ(std::get<GlyphRun>(fill_of(view).commands.back()).color, TEXT_SECONDARY);
}

TEST(Popover, ScalesAboutTheAnchorLiftsAndFades) {
  DisplayList list;
  // A transform already in place must survive: the popover's scale and lift are combined with it,
  // and it is restored afterwards. The anchor lands at 50 + 3 - 6 = 47, and x 200 at 100 + 98.5 =
  // 198.5.
  list.current = Affine::translate(0, 3);
  draw_popover({0.985, 6, 0.5}, list, 100, 50, true, [](DisplayList& l) {
    push_rect_fill(l, TEXT, {100, 50, 110, 60});
  });
  ASSERT_EQ(list.commands.size(), 3u);
  EXPECT_FLOAT_EQ(std::get<PushLayer>(list.commands[0]).opacity, 0.5f);
  const Affine t = std::get<FillPath>(list.commands[1]).transform;
  const Point anchor = t.apply({100, 50});
  EXPECT_NEAR(anchor.x, 100, 1e-9);
  EXPECT_NEAR(anchor.y, 50 + 3 - 6, 1e-9);  // upward: starts higher
  EXPECT_NEAR(t.apply({200, 50}).x, 100 + 100 * 0.985, 1e-9);
  EXPECT_EQ(list.current, Affine::translate(0, 3));
  // Opaque popovers need no layer.
  list = {};
  draw_popover({1, 0, 1}, list, 0, 0, false, [](DisplayList& l) {
    push_rect_fill(l, TEXT, {0, 0, 1, 1});
  });
  EXPECT_EQ(list.commands.size(), 1u);
}

TEST(Ellipse, FollowsTheRadiiWithEnoughSegments) {
  DisplayList list;
  push_ellipse_fill(list, RECORD_RED, 224, 0, 0, 126, 1120, 36);
  const Path& p = std::get<FillPath>(list.commands[0]).path;
  // The path also holds a move and a close, hence the 2. The count follows the sixth root of the
  // larger radius: 224 / 0.05 * 1.1163 is about 5001, whose root is 4.14, rounded up to 5.
  const std::size_t segments = p.size() - 2;
  EXPECT_EQ(segments, std::size_t(std::ceil(std::pow(224 / 0.05 * 1.1163, 1.0 / 6))));
  EXPECT_NEAR(p.front().points[0].x, 1120 + 224, 1e-9);
  // Every segment ends on the ellipse.
  for (const PathElement& e : p) {
    if (e.tag != PathTag::CurveTo) continue;
    const Point q = e.points[2];
    EXPECT_NEAR(std::pow((q.x - 1120) / 224, 2) + std::pow((q.y - 36) / 126, 2), 1, 1e-9);
  }
  // A tiny ellipse still has four segments.
  list = {};
  push_ellipse_fill(list, RECORD_RED, 0.01, 0, 0, 0.01, 0, 0);
  EXPECT_EQ(std::get<FillPath>(list.commands[0]).path.size(), 6u);
}

TEST(CrispColumn, CoversDevicePixelsExactly) {
  // Scale 1 at a whole pixel: one opaque sliver in the colour itself.
  DisplayList list;
  draw_crisp_column(list, 10, 50, 20, 1, TEXT);
  ASSERT_EQ(list.commands.size(), 1u);
  const auto& one = std::get<FillPath>(list.commands[0]);
  EXPECT_EQ(one.color.a, 1);
  EXPECT_NEAR(one.color.r, TEXT.r, 1e-5);
  EXPECT_EQ(path_box(one.path), (Rect{10, 40, 11, 60}));
  // Scale 1.5 at x 1: device span 1.5..3 -> half of pixel 1, all of pixel 2.
  list = {};
  draw_crisp_column(list, 1, 50, 20, 1.5, WHITE);
  ASSERT_EQ(list.commands.size(), 2u);
  const auto& half = std::get<FillPath>(list.commands[0]);
  const auto& full = std::get<FillPath>(list.commands[1]);
  EXPECT_NEAR(full.color.r, 1, 1e-5);
  // Half coverage mixes in linear light: brighter than the plain average.
  EXPECT_GT(half.color.r, (1 + 30 / 255.0) / 2);
  EXPECT_LT(half.color.r, 1);
  // The path spans all of device pixel 1, from 1 / 1.5 to 2 / 1.5; the half coverage is carried by
  // the colour, not by a narrower shape.
  const Rect hb = path_box(half.path);
  EXPECT_NEAR(hb.x0, 1 / 1.5, 1e-9);
  EXPECT_NEAR(hb.x1, 2 / 1.5, 1e-9);
  // A transparent colour is the panel itself.
  list = {};
  draw_crisp_column(list, 0, 10, 4, 1, {1, 1, 1, 0});
  // 30 / 255 is the panel's red channel: zero alpha still draws a column, but adds nothing to that
  // colour.
  EXPECT_NEAR(std::get<FillPath>(list.commands[0]).color.r, 30 / 255.0, 1e-5);
}

TEST(CenteredText, UsesTheLighterOutlineAndRestoresIt) {
  DisplayList list;
  draw_text_centered(list, engine(), "Ag", 0, 0, STYLE_BODY, TEXT);
  ASSERT_FALSE(list.commands.empty());
  // The run keeps 0.2 while the shared stroke width is back at 0.35 after the call; leaving it
  // changed would affect text drawn later.
  EXPECT_DOUBLE_EQ(std::get<GlyphRun>(list.commands[0]).outline_width, 0.2);
  EXPECT_DOUBLE_EQ(text_stroke_width(), 0.35);
}

}  // namespace
}  // namespace zib
