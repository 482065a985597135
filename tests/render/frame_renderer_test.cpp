#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "render/command_info.h"
#include "render/direct_fill.h"
#include "render/frame_renderer.h"
#include "render/rasterise.h"
#include "text/hermetic_engine.h"

namespace zib {
namespace {

struct Window {
  MemoryPresenter presenter;
  RenderTarget target;
  Window(std::uint32_t w, std::uint32_t h, double s = 1, PixelLayout layout = PixelLayout::argb32)
      : presenter(w, h, layout) {
    target = {new_window_id(), s, w, h, true, &presenter};
  }
  ~Window() { forget_window(target.window_id); }
  std::vector<DirtyRect> render(const DisplayList& list) {
    const int before = presenter.frames_presented();
    render_window(target, list);
    if (presenter.frames_presented() == before) return {};
    return presenter.last_rects();
  }
  bool full(const std::vector<DirtyRect>& rects) const {
    return rects ==
           std::vector<DirtyRect>{{0, 0, std::int32_t(target.width), std::int32_t(target.height)}};
  }
};

DisplayList rect_list(Rgba color, Rect r = {10, 10, 20, 20}) {
  DisplayList list;
  push_rect_fill(list, {1, 1, 1, 1}, {0, 0, 200, 100});
  push_rect_fill(list, color, r);
  return list;
}

TEST(FrameRenderer, RepaintsOnlyWhatChanged) {
  Window w(200, 100);
  EXPECT_TRUE(w.full(w.render(rect_list({1, 0, 0, 1}))));
  EXPECT_TRUE(w.render(rect_list({1, 0, 0, 1})).empty());  // unchanged: nothing drawn
  EXPECT_EQ(w.render(rect_list({0, 1, 0, 1})), (std::vector<DirtyRect>{{0, 0, 32, 32}}));
  // Removing the last command repaints under its old bounds; appending under its new ones.
  DisplayList shorter = rect_list({0, 1, 0, 1});
  shorter.commands.pop_back();
  EXPECT_EQ(w.render(shorter), (std::vector<DirtyRect>{{0, 0, 32, 32}}));
  DisplayList longer = shorter;
  push_rect_fill(longer, {0, 0, 1, 1}, {100, 40, 110, 50});
  EXPECT_EQ(w.render(longer), (std::vector<DirtyRect>{{96, 32, 32, 32}}));
  EXPECT_EQ(w.presenter.pixels()[(45 * 200 + 105) * 4 + 2], 255);
}

// The same picture painted whole in a window of its own.
std::vector<std::uint8_t> full_frame(const DisplayList& list, std::uint32_t w, std::uint32_t h,
                                     double s = 1) {
  Window fresh(w, h, s);
  fresh.render(list);
  return fresh.presenter.pixels();
}

// A layer that comes, goes or changes repaints where what it holds draws, and
// the commands after it are compared at their new places.
TEST(FrameRenderer, LayersRepaintWhatTheyHold) {
  Window w(200, 100);
  DisplayList a = rect_list({1, 0, 0, 1});
  w.render(a);
  DisplayList appended = a;
  push_clip_layer(appended, 0.5f, {150, 60, 160, 70});
  push_rect_fill(appended, {0, 0, 0, 1}, {150, 60, 160, 70});
  appended.commands.emplace_back(PopLayer{});
  EXPECT_EQ(w.render(appended), (std::vector<DirtyRect>{{128, 32, 64, 64}}));
  // An empty layer in place of the red square: only the square's tile.
  w.render(a);
  DisplayList replaced = a;
  replaced.commands[1] = PushLayer{rect_path({0, 0, 5, 5}), Affine::identity(), 1};
  replaced.commands.emplace_back(PopLayer{});
  EXPECT_EQ(w.render(replaced), (std::vector<DirtyRect>{{0, 0, 32, 32}}));
  EXPECT_EQ(w.presenter.pixels(), full_frame(replaced, 200, 100));

  // A fade over the whole window around one square, stepping, coming and going,
  // while a square after it changes colour: neither repaints the other's tiles.
  auto faded = [](std::optional<float> opacity, float blue) {
    DisplayList l = rect_list({1, 0, 0, 1});
    if (opacity)
      l.commands.emplace_back(PushLayer{rect_path({-1e5, -1e5, 1e5, 1e5}), {}, *opacity});
    push_rect_fill(l, {0, 1, 0, 1}, {100, 40, 110, 50});
    if (opacity) l.commands.emplace_back(PopLayer{});
    push_rect_fill(l, {0, 0, blue, 1}, {170, 70, 180, 80});
    return l;
  };
  Window f(200, 100);
  f.render(faded(std::nullopt, 1));
  const std::vector<DirtyRect> square{{96, 32, 32, 32}}, corner{{160, 64, 32, 32}};
  const std::optional<float> steps[] = {0.5f, 0.75f, std::nullopt, 0.25f, std::nullopt};
  float blue = 1;
  for (const auto& opacity : steps) {
    EXPECT_EQ(f.render(faded(opacity, blue)), square);
    EXPECT_EQ(f.presenter.pixels(), full_frame(faded(opacity, blue), 200, 100));
    blue = blue > 0.3f ? blue - 0.25f : 1;
    EXPECT_EQ(f.render(faded(opacity, blue)), corner);
    EXPECT_EQ(f.presenter.pixels(), full_frame(faded(opacity, blue), 200, 100));
  }
}

TEST(FrameRenderer, HashesCoverEveryFieldThatChangesPixels) {
  // The kept hash and the one frames are compared by see the same fields.
  for (auto hash : {&command_hash, &command_change_hash}) {
    StrokePath stroke{rect_path({0, 0, 10, 10}), {}, Affine::identity(), {0, 0, 0, 1}};
    const std::uint64_t plain = hash(stroke);
    for (auto change : std::initializer_list<void (*)(StrokeStyle&)>{
             [](StrokeStyle& s) {
               s.dashes = DashPattern{2, 2};
             },
             [](StrokeStyle& s) { s.dash_offset = 1; }, [](StrokeStyle& s) { s.miter_limit = 10; },
             [](StrokeStyle& s) { s.join = LineJoin::Round; },
             [](StrokeStyle& s) { s.start_cap = s.end_cap = LineCap::Round; }}) {
      StrokePath changed = stroke;
      change(changed.stroke);
      EXPECT_NE(hash(changed), plain);
    }
    // A new pixmap is a new image even when it lands at the address of a freed one.
    Image image{std::make_shared<const Pixmap>(2, 2), {}, {0, 0, 2, 2}, Affine::identity()};
    const std::uint64_t first = hash(image);
    image.image = std::make_shared<const Pixmap>(2, 2);
    EXPECT_NE(hash(image), first);
    const std::uint64_t second = hash(image);
    image.sampler.quality = ImageQuality::Low;
    EXPECT_NE(hash(image), second);
    image.sampler.quality = ImageQuality::Medium;
    image.rect.x0 = 1;
    EXPECT_NE(hash(image), second);
  }
}

// Frames are compared by the ARGB32 word a solid colour becomes: two colours
// of one word must draw the same pixels through cairo (else a frame would keep
// stale ones), and colours of different words must tell frames apart.
TEST(FrameRenderer, ColoursOfOneCairoWordDrawTheSameAndHashTheSame) {
  auto& engine = testing_support::hermetic_engine();
  const SharedLayout text = layout_text(engine, "Rec 0:04", 22, 0, false);
  const auto& run = text->lines.at(0).runs.at(0);
  auto scene = [&](int kind, Rgba color) {
    DisplayList list;
    for (int i = 0; i < 8; ++i)  // something varied underneath
      push_rect_fill(list, {float(i) / 8, 0.5f, 0.3f, 0.2f + 0.1f * float(i)},
                     {i * 12.5, 0.5, i * 12.5 + 20, 59.5});
    if (kind == 0)
      list.commands.emplace_back(
          FillPath{circle_path({50.3, 30.2}, 26), Affine::identity(), color, FillRule::NonZero});
    if (kind == 1) {
      StrokeStyle style;
      style.width = 2.5;
      list.commands.emplace_back(
          StrokePath{circle_path({50, 30}, 20), style, Affine::identity(), color});
    }
    if (kind == 2)
      list.commands.emplace_back(GlyphRun{run.glyphs, run.font, Affine::translate(4.5, 40.25),
                                          color, 0.35, run.font_size});
    return list;
  };
  std::mt19937 random(16);
  std::uniform_real_distribution<float> unit(0, 1);
  int same_word = 0;
  for (int pair = 0; pair < 240; ++pair) {
    const int kind = pair % 3;
    const float alpha = pair % 4 == 0 ? 1.0f : pair % 4 == 1 ? 0.018f * unit(random) : unit(random);
    const Rgba a{unit(random), unit(random), unit(random), alpha};
    // A neighbour within a step of a byte, or the same colour nudged in alpha alone.
    const float step = pair % 2 ? 0.5f / 255 : 0.002f;
    const Rgba b{std::clamp(a.r + step * (unit(random) - 0.5f), 0.0f, 1.0f), a.g,
                 std::clamp(a.b + step * (unit(random) - 0.5f), 0.0f, 1.0f),
                 std::clamp(a.a + step * (unit(random) - 0.5f), 0.0f, 1.0f)};
    const DisplayList la = scene(kind, a), lb = scene(kind, b);
    const bool one_word = cairo_solid_argb32(a) == cairo_solid_argb32(b);
    EXPECT_EQ(command_change_hash(la.commands.back()) == command_change_hash(lb.commands.back()),
              one_word)
        << "pair " << pair;
    if (!one_word) continue;
    ++same_word;
    const Pixmap pa = rasterise_region(la.commands, std::nullopt, 0, 0, 100, 60, 1.5);
    const Pixmap pb = rasterise_region(lb.commands, std::nullopt, 0, 0, 100, 60, 1.5);
    ASSERT_TRUE(std::ranges::equal(pa.pixels(), pb.pixels()))
        << "pair " << pair << " kind " << kind;
  }
  EXPECT_GT(same_word, 40);
  // A shadow's colour is quantised its own way: any change of it is a change.
  Shadow shadow{{0, 0, 20, 20}, Affine::identity(), {0, 0, 0, 0.3f}, 4, 2};
  const std::uint64_t before = command_change_hash(shadow);
  shadow.color.a = 0.3f + 0.5f / 255;
  EXPECT_NE(command_change_hash(shadow), before);
}

TEST(FrameRenderer, TilesJoinIntoRectangles) {
  // A 33-pixel-wide window has a second tile column one pixel wide.
  TileGrid narrow(33, 40, 1);
  narrow.mark({32.5, 1, 33, 2});
  EXPECT_EQ(narrow.rectangles(), (std::vector<DirtyRect>{{32, 0, 1, 32}}));
  TileGrid stacked(128, 128, 1);
  stacked.mark({40, 10, 50, 50});
  EXPECT_EQ(stacked.rectangles(), (std::vector<DirtyRect>{{32, 0, 32, 64}}));
  TileGrid wider(128, 128, 1);
  wider.mark({40, 10, 50, 20});
  wider.mark({40, 40, 70, 50});
  EXPECT_EQ(wider.rectangles(), (std::vector<DirtyRect>{{32, 0, 32, 32}, {32, 32, 64, 32}}));
  // Scale, clamping, and boxes with no area.
  TileGrid scaled(100, 100, 1.5);
  scaled.mark({-50, -50, 21.5, 10});  // right edge ceil(32.25) = 33: two columns
  scaled.mark({60, 60, 60, 90});      // zero width: ignored
  scaled.mark({200, 0, 300, 10});     // beyond the window
  EXPECT_EQ(scaled.rectangles(), (std::vector<DirtyRect>{{0, 0, 64, 32}}));
}

TEST(FrameRenderer, HistoryEpochAndSkippedWindows) {
  Window a(64, 64), b(64, 64), c(64, 64), d(64, 64);
  const DisplayList list = rect_list({1, 0, 0, 1});
  for (Window* w : {&a, &b, &c, &d}) EXPECT_TRUE(w->full(w->render(list)));
  EXPECT_TRUE(a.full(a.render(list)));  // its record was dropped by the other three
  EXPECT_TRUE(d.render(list).empty());
  // A bumped epoch makes the next frame of every window full.
  bump_repaint_epoch();
  EXPECT_TRUE(d.full(d.render(list)));
  EXPECT_TRUE(a.full(a.render(list)));
  // A minimised window is skipped and keeps its record.
  a.target.width = 0;
  EXPECT_TRUE(a.render(list).empty());
  a.target.width = 64;
  EXPECT_TRUE(a.render(list).empty());
  // Another thread rasterises but presents nothing; the next owned frame is full.
  a.target.on_owner_thread = false;
  EXPECT_TRUE(a.render(rect_list({0, 0, 1, 1})).empty());
  a.target.on_owner_thread = true;
  EXPECT_TRUE(a.full(a.render(rect_list({0, 0, 1, 1}))));
  // A new scale repaints fully.
  a.target.scale = 1.5;
  EXPECT_TRUE(a.full(a.render(rect_list({0, 0, 1, 1}))));
}

// Random pictures for the equivalence property: coordinates on a quarter-pixel
// grid, every command kind, nested layers.
class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  DisplayList list() {
    DisplayList l;
    const int n = int_in(1, 24);
    int open = 0;
    for (int i = 0; i < n; ++i) {
      const int kind = int_in(0, 9);
      if (kind == 8 && open < 3) {
        l.commands.emplace_back(PushLayer{rect_path(rect()), transform(), float(int_in(2, 4)) / 4});
        ++open;
      } else if (kind == 9 && open > 0) {
        l.commands.emplace_back(PopLayer{});
        --open;
      } else {
        l.commands.push_back(drawing());
      }
    }
    while (open-- > 0) l.commands.emplace_back(PopLayer{});
    return l;
  }

  // A copy whose layers changed: one taken away around what it held, or a new
  // one around a run of drawing commands (which keep their order).
  DisplayList restructure(const DisplayList& a) {
    DisplayList b = a;
    auto& c = b.commands;
    std::vector<std::size_t> pushes, drawings;
    for (std::size_t i = 0; i < c.size(); ++i)
      (layer_class(c[i]) == 1 ? pushes : drawings).push_back(i);
    if (!pushes.empty() && int_in(0, 1) == 0) {
      const std::size_t push = pushes[std::size_t(int_in(0, int(pushes.size()) - 1))];
      int depth = 0;
      for (std::size_t i = push; i < c.size(); ++i) {
        depth += layer_class(c[i]) == 1 ? 1 : layer_class(c[i]) == 2 ? -1 : 0;
        if (depth > 0) continue;
        c.erase(c.begin() + std::ptrdiff_t(i));
        c.erase(c.begin() + std::ptrdiff_t(push));
        break;
      }
      return b;
    }
    if (c.empty()) return b;
    std::size_t from = std::size_t(int_in(0, int(c.size()) - 1)), to = from;
    while (to < c.size() && layer_class(c[to]) == 0 && int_in(0, 2) > 0) ++to;
    c.insert(c.begin() + std::ptrdiff_t(to), PopLayer{});
    c.insert(c.begin() + std::ptrdiff_t(from),
             PushLayer{rect_path(rect()), transform(), float(int_in(2, 4)) / 4});
    return b;
  }

  // A changed copy: some drawing commands replaced, maybe some appended.
  DisplayList mutate(const DisplayList& a) {
    DisplayList b = a;
    for (auto& c : b.commands) {
      if (layer_class(c) == 0 && int_in(0, 3) == 0) c = drawing();
    }
    if (int_in(0, 2) == 0) b.commands.push_back(drawing());
    if (int_in(0, 3) == 0 && !b.commands.empty() && layer_class(b.commands.back()) == 0)
      b.commands.pop_back();
    return b;
  }

 private:
  int int_in(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  double coord(int hi) { return int_in(-16, hi * 4) / 4.0; }
  Rect rect() {
    const double x = coord(100), y = coord(80);
    return {x, y, x + int_in(1, 200) / 4.0, y + int_in(1, 160) / 4.0};
  }
  Rgba color() {
    return {float(int_in(0, 255)) / 255, float(int_in(0, 255)) / 255, float(int_in(0, 255)) / 255,
            float(int_in(64, 255)) / 255};
  }
  Affine transform() {
    switch (int_in(0, 3)) {
      case 0:
        return Affine::translate(coord(20), coord(20));
      case 1:
        return Affine{0.8, 0.6, -0.6, 0.8, coord(40), coord(40)};  // rotated
      default:
        return Affine::identity();
    }
  }
  DrawCommand drawing() {
    auto& engine = testing_support::hermetic_engine();
    static const SharedPixmap image = [] {
      std::vector<std::uint8_t> rgba;
      for (int i = 0; i < 9; ++i)
        rgba.insert(rgba.end(), {std::uint8_t(i * 28), 90, std::uint8_t(250 - i * 20), 255});
      return std::make_shared<const Pixmap>(3, 3, rgba);
    }();
    switch (int_in(0, 6)) {
      case 0:
        return FillPath{rect_path(rect()), transform(), color(), FillRule::NonZero};
      case 1:
        return FillPath{rounded_rect_path(RoundedRect::uniform(rect(), int_in(0, 8))), transform(),
                        color(), FillRule::EvenOdd};
      case 2: {
        StrokeStyle style;
        style.width = int_in(1, 12) / 4.0;
        if (int_in(0, 1)) style.dashes = DashPattern{3, 2};
        style.join = LineJoin(int_in(0, 2));
        style.start_cap = style.end_cap = LineCap(int_in(0, 2));
        return StrokePath{circle_path({coord(100), coord(80)}, int_in(4, 120) / 4.0), style,
                          transform(), color()};
      }
      case 3: {
        const SharedLayout layout = layout_text(engine, int_in(0, 1) ? "Ag 12" : "B\u266d min",
                                                float(int_in(10, 24)), 0, false);
        const auto& run = layout->lines.at(0).runs.at(0);
        return GlyphRun{run.glyphs,
                        run.font,
                        Affine::translate(coord(100), coord(80)) * transform(),
                        color(),
                        int_in(0, 1) ? 0.35 : 0.0,
                        run.font_size};
      }
      case 4:
        return Shadow{rect(),
                      Affine::translate(coord(20), coord(20)),
                      {0, 0, 0, 0.3f},
                      float(int_in(0, 3) * 2),
                      float(int_in(1, 3) * 2)};
      case 5:
        return Image{
            image,
            {float(int_in(128, 255)) / 255, Extend::Pad, Extend::Pad, ImageQuality(int_in(0, 2))},
            {0, 0, 3, 3},
            Affine::translate(coord(100), coord(80)) * Affine::scale(int_in(2, 12))};
      default:
        return FillPath{circle_path({coord(100), coord(80)}, int_in(1, 80) / 4.0), transform(),
                        color(), FillRule::NonZero};
    }
  }

  std::mt19937 rng_;
};

TEST(FrameRenderer, IncrementalFramesEqualFullFrames) {
  Generator gen(20261219);
  int incremental = 0;
  for (int pair = 0; pair < 500; ++pair) {
    const double s = pair % 3 == 0 ? 1.5 : 1;
    const auto w = std::uint32_t(100 * s) + pair % 7, h = std::uint32_t(70 * s) + pair % 5;
    const DisplayList a = gen.list();
    const DisplayList b = pair % 4 == 3 ? gen.list() : gen.mutate(a);
    // The RGBA layout's window takes the same steps: both layouts show the same picture.
    Window stepwise(w, h, s), stepwise_rgba(w, h, s, PixelLayout::rgba), direct(w, h, s);
    stepwise.render(a);
    stepwise_rgba.render(a);
    const auto rects = stepwise.render(b);
    if (!rects.empty() && !stepwise.full(rects)) ++incremental;
    EXPECT_EQ(stepwise_rgba.render(b), rects);
    direct.render(b);
    ASSERT_EQ(stepwise.presenter.pixels(), direct.presenter.pixels()) << "pair " << pair;
    ASSERT_EQ(stepwise_rgba.presenter.pixels(), direct.presenter.pixels()) << "pair " << pair;
  }
  EXPECT_GT(incremental, 250);  // most pairs exercised the partial path
}

// Frames whose layers come and go while other commands change: what was kept of
// each block must follow its commands to their new places.
TEST(FrameRenderer, FramesWithLayersComingAndGoingEqualFullFrames) {
  Generator gen(20261220);
  int incremental = 0;
  for (int sequence = 0; sequence < 120; ++sequence) {
    const double s = sequence % 3 == 0 ? 1.5 : 1;
    const auto w = std::uint32_t(200 * s) + sequence % 7, h = std::uint32_t(150 * s);
    // The ARGB32 window draws the blocks wholly inside what it repaints in place;
    // the RGBA one draws every block aside and copies it: both show one picture.
    Window stepwise(w, h, s), stepwise_rgba(w, h, s, PixelLayout::rgba);
    DisplayList list = gen.list();
    stepwise.render(list);
    stepwise_rgba.render(list);
    for (int frame = 0; frame < 5; ++frame) {
      list = gen.restructure(list);
      if (frame % 2) list = gen.mutate(list);
      const auto rects = stepwise.render(list);
      if (!rects.empty() && !stepwise.full(rects)) ++incremental;
      stepwise_rgba.render(list);
      ASSERT_EQ(stepwise.presenter.pixels(), full_frame(list, w, h, s))
          << "sequence " << sequence << ", frame " << frame;
      ASSERT_EQ(stepwise_rgba.presenter.pixels(), stepwise.presenter.pixels())
          << "sequence " << sequence << ", frame " << frame;
    }
  }
  EXPECT_GT(incremental, 300);
}

}  // namespace
}  // namespace zib
