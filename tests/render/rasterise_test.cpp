#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "render/command_info.h"
#include "render/rasterise.h"
#include "text/hermetic_engine.h"
#include "text/text.h"

namespace zib {
namespace {

using testing_support::hermetic_engine;

std::vector<Rect> bounds_of(const DisplayList& list) {
  std::vector<Rect> b;
  for (const auto& c : list.commands) b.push_back(command_bounds(c));
  return b;
}

Pixmap draw(const DisplayList& list, std::uint32_t x, std::uint32_t y, std::uint16_t w,
            std::uint16_t h, double s, bool cull = true) {
  const auto b = bounds_of(list);
  return rasterise_region(
      list.commands, cull ? std::optional<std::span<const Rect>>(b) : std::nullopt, x, y, w, h, s);
}

std::array<int, 4> px(const Pixmap& p, int x, int y) {
  const auto* q = p.at(x, y);
  return {q[0], q[1], q[2], q[3]};
}

bool all_zero(const Pixmap& p) {
  return std::all_of(p.pixels().begin(), p.pixels().end(), [](std::uint8_t v) { return v == 0; });
}

int max_alpha(const Pixmap& p) {
  int m = 0;
  for (std::size_t i = 3; i < p.pixels().size(); i += 4) m = std::max<int>(m, p.pixels()[i]);
  return m;
}

const Rgba kRed{1, 0, 0, 1};

TEST(Rasterise, OpaqueRectAtTwoScales) {
  DisplayList list;
  push_rect_fill(list, kRed, {10, 10, 20, 20});
  const Pixmap s1 = draw(list, 0, 0, 64, 64, 1);
  EXPECT_EQ(px(s1, 15, 15), (std::array<int, 4>{255, 0, 0, 255}));
  EXPECT_EQ(px(s1, 5, 5), (std::array<int, 4>{0, 0, 0, 0}));
  EXPECT_EQ(px(s1, 20, 15)[3], 0);  // the right edge is exclusive
  const Pixmap s2 = draw(list, 0, 0, 64, 64, 2);
  EXPECT_EQ(px(s2, 39, 39), (std::array<int, 4>{255, 0, 0, 255}));
  EXPECT_EQ(px(s2, 40, 40)[3], 0);
  // A region no command touches is fully transparent.
  EXPECT_TRUE(all_zero(draw(list, 64, 64, 32, 32, 1)));
}

TEST(Rasterise, LayerOpacityAppliesOncePerGroup) {
  for (float opacity : {0.5f, 1.0f}) {
    DisplayList list;
    push_clip_layer(list, opacity, {0, 0, 40, 40});
    push_rect_fill(list, kRed, {0, 0, 20, 20});
    push_rect_fill(list, kRed, {10, 10, 30, 30});
    push_rect_fill(list, kRed, {35, 35, 60, 60});  // the clip ends at 40
    list.commands.emplace_back(PopLayer{});
    const Pixmap p = draw(list, 0, 0, 64, 64, 1);
    if (opacity < 1) {
      EXPECT_NEAR(px(p, 15, 15)[3], 128, 1);  // not about 191
      EXPECT_NEAR(px(p, 5, 5)[3], 128, 1);
    } else {
      EXPECT_EQ(px(p, 15, 15)[3], 255);
    }
    EXPECT_EQ(px(p, 45, 45)[3], 0);
  }
}

TEST(Rasterise, TranslucentOutlinedTextKeepsItsAlpha) {
  auto& engine = hermetic_engine();
  for (double outline : {0.35, 0.0}) {
    DisplayList list;
    ScopedTextStrokeWidth width(outline);
    draw_text(engine, list, "Hillo MW", 2, 2, 24, 0, false, {0, 0, 0, 0.5f});
    const auto layers_before = glyph_layers_pushed();
    const Pixmap p = draw(list, 0, 0, 160, 40, 1);
    EXPECT_GT(max_alpha(p), 100) << outline;
    EXPECT_LE(max_alpha(p), 129) << outline;
    EXPECT_EQ(glyph_layers_pushed() > layers_before, outline > 0);
  }
}

TEST(Rasterise, ShadowCacheKeysIgnorePositionButNotScale) {
  clear_shadow_cache();
  auto shadow = [](double x, double w) {
    DisplayList list;
    list.commands.emplace_back(
        Shadow{{x, 10, x + w, 40}, Affine::identity(), {0, 0, 0, 0.3f}, 6, 4});
    return list;
  };
  const Pixmap a = draw(shadow(10, 30), 0, 0, 128, 64, 1);
  const Pixmap b = draw(shadow(42, 30), 0, 0, 128, 64, 1);
  EXPECT_EQ(shadow_cache_size(), 1u);
  // The moved copy is the same pixels, shifted by whole pixels.
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 80; ++x) ASSERT_EQ(px(a, x, y), px(b, x + 32, y)) << x << "," << y;
  }
  EXPECT_GT(px(a, 25, 25)[3], 60);
  EXPECT_GT(px(a, 8, 25)[3], 0);  // blurred beyond the rectangle
  draw(shadow(10, 30), 0, 0, 128, 64, 1.5);
  EXPECT_EQ(shadow_cache_size(), 2u);
  for (int i = 0; i < 63; ++i) draw(shadow(0, 100 + i), 0, 0, 8, 8, 1);
  EXPECT_EQ(shadow_cache_size(), 65u);
  draw(shadow(0, 300), 0, 0, 8, 8, 1);
  EXPECT_EQ(shadow_cache_size(), 1u);
}

TEST(Rasterise, CullingSkipsWholeLayersAndCountsTouchingAsInside) {
  // Bounds given by hand, so the skip is visible: the layer's clip covers the
  // region, but its bounds say it lies elsewhere.
  const double B = kRasterBlock;
  const Rect all{0, 0, 2 * B, B};
  DisplayList list;
  push_clip_layer(list, 1, all);
  push_clip_layer(list, 1, all);
  push_rect_fill(list, kRed, all);
  list.commands.emplace_back(PopLayer{});
  list.commands.emplace_back(PopLayer{});
  push_rect_fill(list, {0, 0, 1, 1}, all);
  std::vector<Rect> bounds(list.commands.size(), all);
  bounds[0] = {3 * B, 3 * B, 4 * B, 4 * B};
  const Pixmap skipped = rasterise_region(list.commands, bounds, 0, 0, 32, 32, 1);
  EXPECT_EQ(px(skipped, 5, 5), (std::array<int, 4>{0, 0, 255, 255}));  // the red inside was skipped
  // Pixels are drawn in blocks of the window, culled by the block: the last
  // rect's bounds only touch the second block's left edge, so it is still drawn.
  bounds[0] = all;
  bounds[5] = {-10, 0, B, 32};
  const auto x = std::uint32_t(B);
  EXPECT_EQ(px(rasterise_region(list.commands, bounds, x, 0, 32, 32, 1), 5, 5),
            (std::array<int, 4>{0, 0, 255, 255}));
  bounds[5] = {-10, 0, B - 0.01, 32};
  EXPECT_EQ(px(rasterise_region(list.commands, bounds, x, 0, 32, 32, 1), 5, 5),
            (std::array<int, 4>{255, 0, 0, 255}));
  // Without bounds every command is drawn, and untouched pixels stay transparent.
  DisplayList icon;
  push_circle(icon, kRed, {8, 8}, 4);
  const Pixmap whole = rasterise_region(icon.commands, std::nullopt, 0, 0, 16, 16, 1);
  EXPECT_EQ(px(whole, 8, 8)[3], 255);
  EXPECT_EQ(px(whole, 0, 0)[3], 0);
}

TEST(Rasterise, NonsenseGeometryDrawsNothingAndNeverFails) {
  DisplayList list;
  list.commands.emplace_back(Shadow{{0, 0, 1e9, 1e9}, Affine::identity(), {0, 0, 0, 1}, 4, 4});
  list.commands.emplace_back(Shadow{{0, 0, 10, 10}, Affine::identity(), {0, 0, 0, 1}, 4, NAN});
  list.commands.emplace_back(Shadow{{0, 0, 10, 10}, Affine::identity(), {0, 0, 0, 1}, -4, -4});
  push_rect_fill(list, kRed, {NAN, 0, 5, 5});
  const Pixmap p = draw(list, 0, 0, 32, 32, 1);
  EXPECT_EQ(px(p, 20, 20)[3], 0);
}

TEST(Rasterise, UnbalancedLayersAreClosed) {
  DisplayList list;
  list.commands.emplace_back(PopLayer{});
  push_clip_layer(list, 0.5f, {0, 0, 16, 16});
  push_rect_fill(list, kRed, {0, 0, 16, 16});
  EXPECT_NEAR(px(draw(list, 0, 0, 16, 16, 1), 4, 4)[3], 128, 1);
}

TEST(Rasterise, ImagesAreSampledWithTheirSampler) {
  std::vector<std::uint8_t> rgba = {255, 0,   0, 255, 0,   0,   255, 255,
                                    0,   255, 0, 255, 128, 128, 128, 128};
  auto image = std::make_shared<const Pixmap>(2, 2, rgba);
  DisplayList list;
  list.commands.emplace_back(Image{image,
                                   {1, Extend::Pad, Extend::Pad, ImageQuality::Low},
                                   {0, 0, 2, 2},
                                   Affine::translate(4, 4) * Affine::scale(8)});
  const Pixmap p = draw(list, 0, 0, 32, 32, 1);
  EXPECT_EQ(px(p, 6, 6), (std::array<int, 4>{255, 0, 0, 255}));
  EXPECT_EQ(px(p, 14, 6), (std::array<int, 4>{0, 0, 255, 255}));
  EXPECT_EQ(px(p, 6, 14), (std::array<int, 4>{0, 255, 0, 255}));
  EXPECT_EQ(px(p, 14, 14), (std::array<int, 4>{128, 128, 128, 128}));
  EXPECT_EQ(px(p, 2, 2)[3], 0);  // only the rect is filled
}

// A block whose pixels an opaque rectangle replaces is drawn from it without
// being cleared: the rectangle must reach every pixel asked for, or what the
// thread's block held before shows through.
TEST(Rasterise, OnlyARectangleHoldingTheWholeRegionStandsInForClearing) {
  struct Case {
    Rect rect;  // logical pixels
    double scale;
    bool holds;  // every pixel of the 96 x 96 device-pixel region
  };
  const Case cases[] = {
      {{0, 0, 96, 96}, 1, true},      {{0, 0, 95, 96}, 1, false},    {{1, 0, 96, 96}, 1, false},
      {{0, 0, 96, 95}, 1, false},     {{-5, -5, 400, 400}, 1, true}, {{0, 0, 64, 64}, 1.5, true},
      {{0, 0, 64, 63.5}, 1.5, false}, {{0.5, 0, 96, 96}, 1, false},  // off whole pixels
  };
  for (const Case& c : cases) {
    DisplayList junk;  // leaves the thread's block surface full of red
    push_rect_fill(junk, {1, 0, 0, 1}, {0, 0, 200, 200});
    draw(junk, 0, 0, 96, 96, c.scale);
    DisplayList list;
    push_rect_fill(list, {0, 0, 1, 1}, c.rect);
    const Pixmap p = draw(list, 0, 0, 96, 96, c.scale);
    int red = 0, blue = 0;
    for (int y = 0; y < 96; ++y) {
      for (int x = 0; x < 96; ++x) {
        red += px(p, x, y)[0] > 0;
        blue += px(p, x, y) == std::array<int, 4>{0, 0, 255, 255};
      }
    }
    EXPECT_EQ(red, 0) << c.rect.x0 << " " << c.rect.y0 << " " << c.rect.x1 << " " << c.rect.y1;
    EXPECT_EQ(blue == 96 * 96, c.holds) << c.rect.x1 << " " << c.rect.y1 << " at " << c.scale;
  }
}

// A run's coverage is kept without its colour: the same text drawn in
// another colour reuses it and shows in that colour.
TEST(Rasterise, ARunKeptInOneColourDrawsInAnother) {
  const SharedLayout text = layout_text(hermetic_engine(), "Stop", 20, 0, false);
  const auto& run = text->lines.at(0).runs.at(0);
  GlyphRun red{run.glyphs, run.font, Affine::translate(5, 25), {1, 0, 0, 1}, 0, run.font_size};
  GlyphRun blue = red;
  blue.color = {0, 0, 1, 0.5f};
  EXPECT_EQ(glyph_run_hash(red), glyph_run_hash(blue));
  EXPECT_NE(command_change_hash(red), command_change_hash(blue));
  for (const GlyphRun& r : {red, blue, red}) {
    DisplayList list;
    list.commands.emplace_back(r);
    const Pixmap p = draw(list, 0, 0, 60, 40, 1);
    int wrong = 0, alpha = 0;
    for (int y = 0; y < 40; ++y) {
      for (int x = 0; x < 60; ++x) {
        const auto v = px(p, x, y);
        wrong += r.color.r > 0 ? v[2] != 0 : v[0] != 0;
        alpha = std::max(alpha, v[3]);
      }
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(alpha, r.color.a < 1 ? 128 : 255);
  }
}

}  // namespace
}  // namespace zib

namespace zib {
namespace {

struct EveryCommandLooked {
  EveryCommandLooked() { use_block_candidates(false); }
  ~EveryCommandLooked() { use_block_candidates(true); }
};

// Random nested layers (clips and fades, some left open or popped twice), fills,
// circles and text, with some bounds given by hand: inverted, not a number,
// boundless, or ending exactly on a block's edge at the scale drawn.
DisplayList random_scene(std::mt19937& rng, double scale, std::vector<Rect>& bounds) {
  auto u = [&](double lo, double hi) { return std::uniform_real_distribution(lo, hi)(rng); };
  DisplayList list;
  for (int k = 0; k < 60; ++k) {
    const double x = u(-20, 520), y = u(-20, 300);
    const Rgba colour{float(u(0, 1)), float(u(0, 1)), float(u(0, 1)), float(u(0.2, 1))};
    switch (rng() % 7) {
      case 0:
        push_clip_layer(list, rng() % 3 ? 1 : float(u(0.2, 0.9)),
                        {x, y, x + u(10, 250), y + u(10, 200)});
        break;
      case 1:
        list.commands.emplace_back(PopLayer{});
        break;
      case 2:
        push_circle(list, colour, {x, y}, u(1, 60));
        break;
      case 3:
        draw_text(hermetic_engine(), list, "Clip 12", x, y, 14, 0, false, colour);
        break;
      default:
        push_rect_fill(list, colour, {x, y, x + u(1, 150), y + u(1, 120)});
    }
  }
  bounds = bounds_of(list);
  const double edge = kRasterBlock / scale;
  for (Rect& b : bounds) {
    switch (rng() % 12) {
      case 0:
        std::swap(b.x0, b.x1);
        break;
      case 1:
        b.y0 = NAN;
        break;
      case 2:
        b.x1 = INFINITY, b.y0 = -INFINITY;
        break;
      case 3:
        b.x1 = edge * double(1 + rng() % 3);
        break;
      case 4:
        b.y0 = edge * double(1 + rng() % 2);
        break;
      default:
        break;
    }
  }
  return list;
}

TEST(Rasterise, BlocksDrawTheCommandsAFullScanWould) {
  std::mt19937 rng(7);
  for (int scene = 0; scene < 40; ++scene) {
    const double scale = std::array{1.0, 1.5, 2.0}[scene % 3];
    std::vector<Rect> bounds;
    const DisplayList list = random_scene(rng, scale, bounds);
    // Regions across block edges, drawn once, then again resuming kept blocks.
    auto frames = [&] {
      std::vector<std::uint8_t> bytes;
      BlockCache cache;
      std::vector<CommandChange> changes;
      const std::size_t late = bounds.size() * 2 / 3;
      for (std::size_t i = late; i < bounds.size(); ++i)
        changes.push_back({i, bounds[i], bounds[i]});
      for (int frame = 0; frame < 2; ++frame) {
        std::vector<RegionRequest> regions{
            {0, 0, 900, 500, {}}, {90, 100, 20, 200, {}}, {250, 7, 200, 80, {}}};
        for (const Pixmap& p :
             rasterise_regions(list.commands, bounds, regions, scale, {&cache, changes}))
          bytes.insert(bytes.end(), p.pixels().begin(), p.pixels().end());
      }
      return bytes;
    };
    const auto through_candidates = frames();
    EveryCommandLooked full_scan;
    EXPECT_EQ(through_candidates, frames()) << "scene " << scene;
  }
}

}  // namespace
}  // namespace zib
