// Fills written straight into the blocks must give cairo's bytes exactly: each
// scene is rasterised twice, once with every fill through cairo, and compared.
#include "render/direct_fill.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <array>
#include <random>

#include "render/command_info.h"
#include "render/rasterise.h"
#include "text/hermetic_engine.h"

namespace zib {
namespace {

// Holds direct fills off for as long as it lives. The switch is shared by the whole program, and
// the destructor turns it on without restoring an earlier state, so guards must not be nested: the
// end of the inner one would already bring direct fills back for the rest of the outer one.
struct CairoOnly {
  CairoOnly() { use_direct_fills(false); }
  ~CairoOnly() { use_direct_fills(true); }
};

// Entry i belongs to command i. Both the bounds handed to the renderer and the change list in
// `draw` rely on that shared index, so no command may be left out here, not even one that draws
// nothing.
std::vector<Rect> bounds_of(const DisplayList& list) {
  std::vector<Rect> b;
  for (const auto& c : list.commands) b.push_back(command_bounds(c));
  return b;
}

// The region through the block lattice, with bounds, and without bounds; then
// three times as a frame that redraws what changed draws it, every command
// changed (where fills seen again are composited from their kept coverage).
std::vector<std::uint8_t> draw(const DisplayList& list, std::uint32_t x, std::uint32_t y,
                               std::uint16_t w, std::uint16_t h, double scale) {
  const auto bounds = bounds_of(list);
  std::vector<std::uint8_t> bytes;
  // Without bounds the renderer cannot tell in advance which commands miss the region, so this
  // pass shows whether leaving commands out by their bounds changes any byte.
  for (bool culled : {true, false}) {
    const Pixmap p = rasterise_region(
        list.commands, culled ? std::optional<std::span<const Rect>>(bounds) : std::nullopt, x, y,
        w, h, scale);
    bytes.insert(bytes.end(), p.pixels().begin(), p.pixels().end());
  }
  // One cache serves all three frames, so the second and third meet what the earlier ones kept. It
  // is new for each call of `draw`, which keeps the cairo-only drawing from picking up anything
  // the direct drawing left behind.
  BlockCache cache;
  std::vector<CommandChange> changes;
  // The bounds before and after are the same because nothing moves. Naming the command as changed
  // is what gets its area drawn again although the list is identical from frame to frame.
  for (std::size_t i = 0; i < bounds.size(); ++i) changes.push_back({i, bounds[i], bounds[i]});
  for (int frame = 0; frame < 3; ++frame) {
    RegionRequest request{x, y, w, h, {}};
    // The result is a temporary vector with one pixmap for the one request. Moving its front
    // element out takes the pixmap before the vector dies at the end of the statement.
    const Pixmap p = std::move(
        rasterise_regions(list.commands, bounds, {&request, 1}, scale, {&cache, changes}).front());
    bytes.insert(bytes.end(), p.pixels().begin(), p.pixels().end());
  }
  return bytes;
}

// Runs `draw` twice on the same list, directly and under `CairoOnly`, and reports only the first
// differing byte with the number of differences. Both runs append their five pictures in the same
// order, so equal indices mean the same byte of the same pixel in the same picture.
void expect_same_as_cairo(const DisplayList& list, std::uint32_t x, std::uint32_t y,
                          std::uint16_t w, std::uint16_t h, double scale, const std::string& what) {
  const auto direct = draw(list, x, y, w, h, scale);
  std::vector<std::uint8_t> cairo;
  {
    // The inner block ends the guard's life right after the drawing, so the scenes that follow are
    // drawn directly again.
    CairoOnly only;
    cairo = draw(list, x, y, w, h, scale);
  }
  // The loop below indexes both vectors by the size of the first, so a difference in length has to
  // end the function here.
  ASSERT_EQ(direct.size(), cairo.size());
  std::size_t differ = 0, first = 0;
  for (std::size_t i = 0; i < direct.size(); ++i) {
    // The count rises only when the bytes differ, because && stops before it otherwise, and
    // `first` is set only while the count is still zero.
    if (direct[i] != cairo[i] && differ++ == 0) first = i;
  }
  // Five pictures of w × h pixels lie one after another, four bytes a pixel. For 300 × 220, byte
  // 300010 belongs to pixel 75002 overall, which is pixel 9002 of picture 1 since one picture has
  // 66000: column 2, row 30, byte 2.
  const std::size_t pixel = first / 4 % (std::size_t(w) * h);
  EXPECT_EQ(differ, 0u) << what << " at scale " << scale << ": first at pixel (" << pixel % w
                        << ", " << pixel / w << ") of drawing " << first / 4 / (std::size_t(w) * h)
                        << " (0 culled, 1 unculled, 2-4 frames), byte " << first % 4 << " is "
                        << int(direct[first]) << " instead of " << int(cairo[first]);
}

// Something under the fills that varies from pixel to pixel: translucent
// bands, a circle and a line of text, none of them on whole pixels.
void busy_background(DisplayList& list, double w, double h) {
  // With a width of 300 the bands start 25 apart and are 33.3 wide, so neighbours overlap by about
  // 8 pixels. The alpha climbs from 0.15 to 0.92, which gives the fills many different old values
  // to blend with.
  for (int i = 0; i < 12; ++i) {
    const double x = i * w / 12 + 0.3;
    push_rect_fill(list, {float(i) / 12, 0.4f, 1 - float(i) / 12, 0.15f + 0.07f * float(i)},
                   {x, 0.7, x + w / 9, h - 0.4});
  }
  push_circle(list, {0.9f, 0.2f, 0.1f, 0.6f}, {w / 3, h / 2}, h / 3);
  draw_label(list, testing_support::hermetic_engine(), "Stop & keep", 7.5, 9.25, text_styles::body,
             {1, 1, 1, 0.8f}, true);
}

// The outline mirrored across the vertical line at `x`: traced the other way round.
Path mirrored(Path path, double x) {
  // Reflecting x while keeping the order of the elements reverses the winding. The hole used
  // further down spans x 90.5 to 200.5; mirrored at 144 it spans 87.5 to 197.5, so it stays in
  // nearly the same place and only its direction matters. The path is taken by value, so the
  // caller's outline is unchanged.
  for (PathElement& el : path) {
    for (int i = 0; i < el.point_count(); ++i)
      el.points[std::size_t(i)].x = 2 * x - el.points[std::size_t(i)].x;
  }
  return path;
}

// The painter is a plain function pointer, so the lambdas in the table cannot capture anything;
// what a scene needs, it builds inside or takes from globals.
struct Scene {
  std::string name;
  void (*paint)(DisplayList&);
};

const Rgba kColors[] = {
    {0.855f, 0.161f, 0.11f, 1},  // opaque
    {0.9f, 0.89f, 0.85f, 0.1f},  // translucent
    {1, 1, 1, 0.5f},
    {0.2f, 0.6f, 0.3f, 0.999f},  // just below opaque
    {0.3f, 0.3f, 0.3f, 0.0f},    // invisible
    {1.7f, -0.4f, 0.5f, 1.3f},   // out of range: clamped
    {0.0f, 0.0f, 0.0f, 0.002f},
};

// Scenes are laid out for a picture of 300 × 220 units. The test paints each list once and draws
// it at several scales, so an edge that is whole at one scale may fall between pixels at another.
const Scene kScenes[] = {
    {"whole-pixel rects of every colour, across block edges and the region's",
     [](DisplayList& l) {
       busy_background(l, 300, 220);
       int i = 0;
       for (const Rgba& c : kColors) {
         // Columns are 30 apart and the tall rects 40 wide, so neighbouring colours overlap by 10
         // and blend with each other. The small rect of the fourth colour spans x 90 to 107 and so
         // also crosses the vertical edge at 96.
         const double x = 30.0 * i++;
         push_rect_fill(l, c, {x + 80, 20, x + 120, 200});  // crosses x 96 and 192
         push_rect_fill(l, c, {x, 90, x + 17, 101});        // crosses y 96
       }
     }},
    {"rects reaching past the window's border on every side",
     [](DisplayList& l) {
       busy_background(l, 300, 220);
       push_rect_fill(l, {0.1f, 0.2f, 0.3f, 0.7f}, {-40, -40, 20, 30});
       push_rect_fill(l, {0.4f, 0.2f, 0.3f, 1}, {280, 200, 400, 400});
       // This reaches far outside the window on both sides yet stays well within cairo's
       // coordinate range, unlike the 1e7 that `whole_pixel_rect` turns down in a later test.
       push_rect_fill(l, {0.9f, 0.9f, 0.9f, 0.25f}, {-1e4, 150, 1e4, 160});
     }},
    {"rects off whole pixels, inverted, empty and drawn as other paths",
     [](DisplayList& l) {
       busy_background(l, 300, 220);
       const Rgba c{0.3f, 0.8f, 0.7f, 0.6f};
       // Which path this takes depends on the scale: 10.5 becomes 21 at scale 2, a whole pixel,
       // but 15.75 at scale 1.5. The next rect's 10.25 becomes 20.5 at scale 2 and stays off whole
       // pixels there too.
       push_rect_fill(l, c, {10.5, 10, 40, 40});
       push_rect_fill(l, c, {50, 10.25, 80, 40.75});
       // At scale 2 the left edge lands on 180.002, just over half of cairo's 1/256 step, so there
       // it rounds away from the whole pixel.
       push_rect_fill(l, c, {90.001, 10, 120.0009, 40});  // within 1/512 of whole: cairo rounds
       push_rect_fill(l, c, {160, 60, 130, 30});          // corners given backwards
       push_rect_fill(l, c, {170, 10, 170, 90});          // no width
       Path no_close = rect_path({200, 10, 230, 40});
       // A fill closes an open outline by itself, so the area is the same as with the closing
       // element.
       no_close.pop_back();
       push_fill_path(l, FillRule::EvenOdd, c, no_close);
       Path back_to_start = rect_path({240, 10, 270, 40});
       back_to_start.insert(back_to_start.end() - 1, PathElement::line_to({240, 10}));
       push_fill_path(l, FillRule::NonZero, c, back_to_start);
       // Four straight sides are not enough to make a rect: the left side runs from x 10 to x 20
       // on its way down, so filling the bounding box would paint too much.
       const Path parallelogram = {PathElement::move_to({10, 100}), PathElement::line_to({40, 100}),
                                   PathElement::line_to({50, 130}), PathElement::line_to({20, 130}),
                                   PathElement::close()};
       push_fill_path(l, FillRule::NonZero, c, parallelogram);
       push_rounded_rect_fill(l, Affine::identity(), c,
                              RoundedRect::uniform({60, 100, 90, 130}, 4));
     }},
    {"fills moved and scaled by their transforms",
     [](DisplayList& l) {
       busy_background(l, 300, 220);
       const Rgba c{0.8f, 0.5f, 0.1f, 0.45f};
       // The transform is state of the list, picked up by the pushes after it, so it has to be set
       // before each fill and put back at the end.
       l.current = Affine::translate(0, 3);
       push_rect_fill(l, c, {10, 10, 60, 60});
       l.current = Affine::translate(0.5, 0);
       push_rect_fill(l, c, {70, 10, 120, 60});
       l.current = Affine::scale(2);
       push_rect_fill(l, c, {65, 5, 80, 30});
       // A point (x, y) goes to (250 - y, 100 + x). The rect lands on x 210 to 240 and y 110 to
       // 160, upright and on whole pixels again although its corners have changed places.
       l.current = Affine{0, 1, -1, 0, 250, 100};  // a quarter turn
       push_rect_fill(l, c, {10, 10, 60, 40});
       l.current = Affine::identity();
     }},
    {"inside clips: whole-pixel, off whole pixels, rounded, nested, empty, fading",
     [](DisplayList& l) {
       busy_background(l, 300, 220);
       const Rgba c{0.95f, 0.9f, 0.8f, 1};
       const Rgba t{0.2f, 0.3f, 0.95f, 0.4f};
       push_clip_layer(l, 1, {20, 20, 100, 110});
       push_rect_fill(l, c, {0, 0, 60, 60});
       // The two clips meet in x 40 to 100 and y 30 to 110, and the fill that follows covers all
       // of that.
       push_clip_layer(l, 1, {40, 30, 150, 200});  // nested: the two intersect
       push_rect_fill(l, t, {30, 25, 140, 120});
       l.commands.emplace_back(PopLayer{});
       // The inner clip is gone and the outer one still holds, so only the square from (90, 100)
       // to (100, 110) of this fill shows. A pop that dropped both clips, or neither, would change
       // the bytes.
       push_rect_fill(l, t, {90, 100, 200, 200});
       l.commands.emplace_back(PopLayer{});
       push_clip_layer(l, 1, {120.5, 20, 180, 80.5});
       push_rect_fill(l, c, {110, 10, 200, 100});
       l.commands.emplace_back(PopLayer{});
       l.commands.emplace_back(
           PushLayer{rounded_rect_path(RoundedRect::uniform({190, 20, 280, 120}, 12)), {}, 1});
       push_rect_fill(l, t, {180, 0, 300, 140});
       l.commands.emplace_back(PopLayer{});
       // This clip has no width, so nothing of the fill inside it may appear.
       push_clip_layer(l, 1, {10, 150, 10, 200});
       push_rect_fill(l, c, {0, 140, 60, 210});
       l.commands.emplace_back(PopLayer{});
       // The layer fades as a group: where the two fills overlap, the second is blended over the
       // first at its own strength, and only the result is halved. Fading each fill separately
       // would give other bytes there.
       push_clip_layer(l, 0.5f, {100, 130, 250, 215});
       push_rect_fill(l, c, {90, 120, 200, 200});
       push_rect_fill(l, t, {150, 140, 260, 210});
       l.commands.emplace_back(PopLayer{});
       // Text inside a clip of whole pixels, one off them and a fading layer.
       auto& text = testing_support::hermetic_engine();
       push_clip_layer(l, 1, {20, 120, 110, 140});
       draw_label(l, text, "Record", 15, 118, text_styles::body, {1, 1, 1, 1}, true);
       l.commands.emplace_back(PopLayer{});
       push_clip_layer(l, 1, {20.5, 140, 110, 159.5});
       draw_label(l, text, "Source", 15, 138, text_styles::body, {0.9f, 0.8f, 0.7f, 0.6f}, false);
       l.commands.emplace_back(PopLayer{});
       push_clip_layer(l, 0.7f, {0, 160, 120, 200});
       draw_label(l, text, "Stop", 15, 165, text_styles::body, {1, 1, 1, 1}, true);
       l.commands.emplace_back(PopLayer{});
       // A clip left open at the end.
       push_clip_layer(l, 1, {250, 150, 290, 210});
       push_rect_fill(l, t, {240, 140, 300, 220});
     }},
    {"text of every colour across block edges, turned, scaled and over itself",
     [](DisplayList& l) {
       busy_background(l, 300, 220);
       auto& text = testing_support::hermetic_engine();
       // The first label of each pair sits at a fraction of 0.3 below a whole pixel and the second
       // at 0.8, so glyphs are met at two vertical offsets within the pixel at scale 1.
       double y = 30.3;
       for (const Rgba& c : kColors) {
         draw_label(l, text, "Stop & keep 0:42", 70.6, y, text_styles::body, c,
                    true);  // crosses x 96
         draw_label(l, text, "Source", 180, y + 60.5, text_styles::title, c, false);
         y += 11;  // rows cross y 96
       }
       // (0.8, 0.6) has length 1, so the left matrix only turns and moves; the size comes from the
       // 1.7 alone, applied first.
       l.current = Affine{0.8, 0.6, -0.6, 0.8, 150, 120} * Affine::scale(1.7);
       draw_label(l, text, "Turned", 0, 0, text_styles::body, {0.2f, 0.9f, 0.4f, 0.9f}, false);
       l.current = Affine::identity();
       // The same glyphs at the same place three times, each blended over the last. Under full
       // coverage the opacity builds up to 1 - 0.55³, about 0.83, so a repeat that was dropped
       // would show.
       for (int i = 0; i < 3; ++i)
         draw_label(l, text, "Again", 20, 190, text_styles::title, {1, 1, 1, 0.45f}, true);
     }},
    {"curved fills drawn again: a glow of stacked ellipses, circles, rounded rects",
     [](DisplayList& l) {
       busy_background(l, 300, 220);
       // A circle of radius 10 is stretched to half-axes of 224f and 126f, with f falling from 1
       // to 1/14; at k = 7 they are 112 and 63. The alpha cycles through one, two and three times
       // 0.013, so no two neighbours share a colour.
       for (int k = 0; k < 14; ++k) {
         const double f = 1 - k / 14.0;
         l.current = Affine::translate(220, 36) * Affine::scale(224 * f / 10, 126 * f / 10);
         push_circle(l, {0.855f, 0.161f, 0.11f, 0.013f * float(k % 3 + 1)}, {0, 0}, 10);
       }
       // Without this reset the circles below would be drawn with the smallest ellipse's
       // transform.
       l.current = Affine::identity();
       // The second round repeats the same outlines within one frame, besides the repeats from
       // frame to frame that `draw` makes.
       for (int i = 0; i < 2; ++i) {
         push_circle(l, {0.1f, 0.5f, 0.9f, 0.7f}, {60.3, 150.6}, 30);
         push_rounded_rect_fill(l, Affine::identity(), {1, 1, 1, 1},
                                RoundedRect::uniform({120, 120, 200, 168}, 24));
         push_circle(l, {0.4f, 0.4f, 0.4f, 0.0f}, {250, 150}, 20);  // invisible
       }
       // Inside a layer cairo draws them itself.
       push_clip_layer(l, 1, {100, 100, 220, 200});
       push_circle(l, {0.9f, 0.9f, 0.1f, 0.5f}, {150, 150}, 40);
       l.commands.emplace_back(PopLayer{});
     }},
    {"runs of one translucent colour, broken by text, another colour, clips and opaque fills",
     [](DisplayList& l) {
       busy_background(l, 300, 220);
       const Rgba glow{0.855f, 0.161f, 0.11f, 0.013f}, other{0.2f, 0.5f, 0.9f, 0.3f};
       // Draws rings `from` up to but not including `to` out of one set of fourteen, so calls with
       // adjoining ranges continue the same glow. It resets the transform at its end because the
       // rects, labels and clips between the calls are given in plain coordinates.
       auto ellipses = [&](Rgba c, double cx, int from, int to) {
         for (int k = from; k < to; ++k) {
           const double f = 1 - k / 14.0;
           l.current = Affine::translate(cx, 36) * Affine::scale(224 * f / 10, 126 * f / 10);
           push_circle(l, c, {0, 0}, 10);
         }
         l.current = Affine::identity();
       };
       ellipses(glow, 220, 0, 5);
       // It has the same colour as the rings but a whole-pixel outline, so fills with and without
       // a coverage mask follow each other in one run.
       push_rect_fill(l, glow, {150, 0, 260, 60});  // whole pixels, then the run goes on
       ellipses(glow, 220, 5, 9);
       draw_label(l, testing_support::hermetic_engine(), "Record", 200, 30, text_styles::body,
                  {1, 1, 1, 0.9f}, true);
       ellipses(glow, 220, 9, 14);
       // A change of colour ends a run. These rings overlap the glow before and after them, so
       // blending them out of turn would change the bytes.
       ellipses(other, 200, 2, 6);
       ellipses(glow, 180, 3, 8);
       push_rect_fill(l, {0.1f, 0.1f, 0.1f, 1}, {100, 20, 140, 50});
       ellipses(glow, 120, 0, 14);
       push_clip_layer(l, 1, {60, 0, 200, 90});
       ellipses(glow, 120, 4, 10);
       l.commands.emplace_back(PopLayer{});
       ellipses({0.4f, 0.9f, 0.3f, 1}, 80, 8, 12);  // opaque
       // The run starts two rings wider than the opaque ellipses, at half-axes 128 by 72 against
       // 96 by 54, so it blends both over their solid colour and over the older pixels around
       // them.
       ellipses(glow, 80, 6, 14);
     }},
    {"curved fills holding whole blocks: cards, a disc, a ring with a hole, turned, in clips",
     [](DisplayList& l) {
       busy_background(l, 300, 220);
       push_rounded_rect_fill(l, Affine::identity(), {0.96f, 0.95f, 0.93f, 1},
                              RoundedRect::uniform({4, 3.5, 296, 217}, 14));
       // At scale 1 this holds the whole area from 96 to 192 both ways. Its rounded corners end 10
       // units in, at 90 and 200, and so stay clear of it.
       push_rounded_rect_fill(l, Affine::identity(), {0.2f, 0.4f, 0.8f, 0.35f},
                              RoundedRect::uniform({80, 80, 210, 210}, 10));
       push_circle(l, {0.1f, 0.6f, 0.3f, 1}, {60, 60}, 58);
       push_rounded_rect_fill(l, Affine{0.995, 0.0998, -0.0998, 0.995, 40, -10},
                              {0.3f, 0.3f, 0.35f, 1},
                              RoundedRect::uniform({100, 20, 290, 200}, 20));
       push_clip_layer(l, 1, {30, 100, 250, 215});
       // The corners of radius 30 lie outside the clip, which spans x 30 to 250 and starts at y
       // 100, so at scale 1 the clip is filled completely.
       push_rounded_rect_fill(l, Affine::identity(), {1, 0.9f, 0.4f, 0.6f},
                              RoundedRect::uniform({0, 60, 300, 220}, 30));
       l.commands.emplace_back(PopLayer{});
       l.commands.emplace_back(
           PushLayer{rounded_rect_path(RoundedRect::uniform({10, 10, 290, 210}, 40)), {}, 1});
       push_circle(l, {0.5f, 0.1f, 0.6f, 1}, {150, 110}, 150);
       l.commands.emplace_back(PopLayer{});
       push_clip_layer(l, 0.5f, {0, 0, 300, 220});
       // The disc's colour is opaque, but the layer halves it, so what lies beneath still shows
       // through and must be painted.
       push_circle(l, {0.1f, 0.1f, 0.1f, 1}, {150, 110}, 140);
       l.commands.emplace_back(PopLayer{});
     }},
    {"outlines whose holes hold whole blocks, even-odd and wound both ways",
     [](DisplayList& l) {
       busy_background(l, 300, 220);
       // Joins an outline larger than the picture and a hole into one path. Even-odd leaves the
       // hole empty whichever way it runs. Non-zero adds up directions: a hole running the same
       // way gives 2 and is filled, one running back gives 0 and is empty. The hole contains the
       // square from 96 to 192 both ways, mirrored or not.
       auto holed = [&](FillRule rule, Rgba color, bool reversed) {
         Path path = rounded_rect_path(RoundedRect::uniform({-20.5, -20, 320, 250}, 30));
         Path hole = rect_path({90.5, 90.25, 200.5, 210.75});
         if (reversed) hole = mirrored(hole, 144);
         path.insert(path.end(), hole.begin(), hole.end());
         push_fill_path(l, rule, color, path);
       };
       holed(FillRule::EvenOdd, {0.8f, 0.3f, 0.2f, 0.9f}, false);
       holed(FillRule::NonZero, {0.2f, 0.3f, 0.9f, 0.5f}, true);   // the hole wound back: empty
       holed(FillRule::NonZero, {0.2f, 0.9f, 0.3f, 0.2f}, false);  // wound the same way: filled
       holed(FillRule::EvenOdd, {0.1f, 0.1f, 0.1f, 1}, true);
     }},
};

TEST(DirectFill, MatchesCairoByteForByte) {
  for (const Scene& scene : kScenes) {
    DisplayList list;
    scene.paint(list);
    for (double scale : {1.0, 1.5, 2.0}) {
      // The whole picture, and a region that starts and ends inside blocks.
      const auto w = std::uint16_t(std::lround(300 * scale)),
                 h = std::uint16_t(std::lround(220 * scale));
      expect_same_as_cairo(list, 0, 0, w, h, scale, scene.name);
      // At scale 1 this part spans x 37 to 338 and y 53 to 264, so it also takes in an area to the
      // right of and below the picture's 300 × 220.
      expect_same_as_cairo(list, 37, 53, 301, 211, scale, scene.name + " (part)");
    }
  }
}

// Many random rectangles, most on whole pixels, in random colours and clips,
// over one another.
TEST(DirectFill, RandomRectanglesMatchCairo) {
  // The seed is fixed, so a failing round comes back when the same build runs again.
  std::mt19937 random(7);
  std::uniform_int_distribution<int> coordinate(-20, 320), quarter(0, 3), byte(0, 255);
  for (int round = 0; round < 8; ++round) {
    DisplayList list;
    busy_background(list, 300, 220);
    for (int i = 0; i < 60; ++i) {
      // The corners are drawn independently, so many rects and clips are given backwards, with the
      // right edge before the left or the bottom above the top.
      auto at = [&] { return coordinate(random) + (quarter(random) == 0 ? 0.5 : 0.0); };
      const Rgba color{byte(random) / 255.0f, byte(random) / 255.0f, byte(random) / 255.0f,
                       quarter(random) == 0 ? 1.0f : byte(random) / 255.0f};
      const bool clipped = quarter(random) == 0;
      if (clipped) push_clip_layer(list, 1, {at(), at(), at(), at()});
      push_rect_fill(list, color, {at(), at(), at(), at()});
      if (clipped) list.commands.emplace_back(PopLayer{});
    }
    expect_same_as_cairo(list, 0, 0, 300, 220, 1, "round " + std::to_string(round));
  }
}

// The masked composite's paths: eight pixels a step where the processor has
// AVX2, and four.
std::vector<bool> avx2_choices() {
  // Without AVX2 the list still holds the four-pixel path, so tests that loop over it check
  // something on any processor.
  return avx2_fills_available() ? std::vector<bool>{true, false} : std::vector<bool>{false};
}

// Chooses the path for a scope. The destructor leaves AVX2 fills switched on whatever was set
// before, which later tests count on when they take the eight-pixel path without a guard of their
// own.
struct Avx2Fills {
  explicit Avx2Fills(bool on) { use_avx2_fills(on); }
  ~Avx2Fills() { use_avx2_fills(true); }
};

// Coverage of every width around the four- and eight-pixel steps, every opacity
// class and random old pixels, composited as cairo masks a solid colour through
// an A8 image, and by us, on each path.
TEST(DirectFill, ColourThroughAMaskMatchesCairo) {
  for (const bool avx2 : avx2_choices()) {
    const Avx2Fills path(avx2);
    std::mt19937 random(11);
    std::uniform_int_distribution<int> byte(0, 255), pick(0, 3);
    for (int round = 0; round < 90; ++round) {
      // Widths run from 0 to 29, each three times. At width 0 the mask is still one pixel wide,
      // but cairo creates it zeroed and nothing is written to it, so it must leave the target as
      // it was.
      const int w = round % 30, h = 3;
      const Rgba color{byte(random) / 255.0f, byte(random) / 255.0f, byte(random) / 255.0f,
                       round % 3 == 0 ? 1.0f : byte(random) / 255.0f};
      cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A8, std::max(w, 1), h);
      // One spare column on each side of the box shows any write beside it.
      cairo_surface_t* target = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w + 2, h);
      // Cairo requires a flush before its pixels are touched directly, and the mark_dirty calls
      // below afterwards, so that it does not work from an outdated state.
      cairo_surface_flush(mask);
      cairo_surface_flush(target);
      auto* values = cairo_image_surface_get_data(mask);
      const int mask_stride = cairo_image_surface_get_stride(mask);
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          // Runs of nothing and of full coverage, as glyphs have, between partial values;
          // now and then a whole row covered, as inside a large translucent fill.
          const int p = round % 4 == 1 && y == 1 ? 1 : pick(random);
          // Cairo pads the rows of an A8 image, so rows are stepped by the stride, not the width;
          // the same stride in bytes is passed to our composite below.
          values[y * mask_stride + x] = std::uint8_t(p == 0 ? 0 : p == 1 ? 255 : byte(random));
        }
      }
      auto* words = reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(target));
      const int stride_px = cairo_image_surface_get_stride(target) / 4;
      for (int i = 0; i < stride_px * h; ++i) {
        // Premultiplied: no channel above the alpha.
        const std::uint32_t a = std::uint32_t(byte(random));
        // Scaling by the alpha keeps the channel at or below it: an alpha of 128 and a random 200
        // give 100.
        auto channel = [&] { return std::uint32_t(byte(random)) * a / 255; };
        words[i] = a << 24 | channel() << 16 | channel() << 8 | channel();
      }
      cairo_surface_mark_dirty(mask);
      cairo_surface_mark_dirty(target);
      // Cairo composites in place, so the old pixels are saved first and both sides start from the
      // same ones.
      const std::vector<std::uint32_t> before(words, words + stride_px * h);
      cairo_t* cr = cairo_create(target);
      cairo_set_source_rgba(cr, color.r, color.g, color.b, color.a);
      cairo_mask_surface(cr, mask, 1, 0);
      cairo_destroy(cr);
      cairo_surface_flush(target);
      std::vector<std::uint32_t> ours = before;
      // The box starts at column 1, where cairo's mask was placed. Cairo took the colour as four
      // numbers and we take the packed word from `cairo_solid_argb32`, so that conversion is
      // compared as well. The image stride counts pixels, the mask stride bytes.
      over_solid_through_mask(ours.data(), std::size_t(stride_px), {1, 0, 1 + w, h}, values,
                              std::size_t(mask_stride), *cairo_solid_argb32(color));
      for (int i = 0; i < stride_px * h; ++i)
        ASSERT_EQ(ours[std::size_t(i)], words[i])
            << (avx2 ? "AVX2" : "four a step") << ", round " << round << ", pixel " << i;
      cairo_surface_destroy(mask);
      cairo_surface_destroy(target);
    }
  }
}

// A wide box whose coverage comes in runs of nothing, of full coverage and of
// partial values, of random lengths so they start anywhere in the eight-pixel
// steps, at a random offset in the image: the eight-pixel path gives the same
// bytes as the four-pixel one.
TEST(DirectFill, EightPixelCompositeMatchesFour) {
  if (!avx2_fills_available()) GTEST_SKIP() << "no AVX2 on this processor";
  std::mt19937 random(29);
  std::uniform_int_distribution<int> byte(0, 255), pick(0, 2), run(1, 24);
  for (int round = 0; round < 24; ++round) {
    // Widths lie between 161 and 189, so the pixels left over after the eight-pixel steps vary in
    // number. The box begins at most 6 pixels in and ends by 195, inside the 300 of a row.
    const std::size_t stride_px = 300, h = 7, w = 161 + std::size_t(round) * 3 % 29;
    const PixelRect box{round % 7, 2, round % 7 + std::int32_t(w), std::int32_t(h)};
    std::vector<std::uint8_t> coverage(w * h);
    for (std::size_t i = 0; i < coverage.size();) {
      const int kind = pick(random);
      // The inner loop moves i forward, which is why the outer one has no step. The values are
      // laid down as one flat sequence, so a run may carry on from the end of one row into the
      // next.
      for (int k = run(random); k > 0 && i < coverage.size(); --k, ++i)
        coverage[i] = std::uint8_t(kind == 0 ? 0 : kind == 1 ? 255 : byte(random));
    }
    std::vector<std::uint32_t> image(stride_px * h);
    for (auto& p : image) {
      const std::uint32_t a = std::uint32_t(byte(random));
      auto channel = [&] { return std::uint32_t(byte(random)) * a / 255; };
      p = a << 24 | channel() << 16 | channel() << 8 | channel();
    }
    // Opaque, translucent and nearly transparent colours.
    const std::uint32_t alpha = round % 3 == 0 ? 255 : round % 3 == 1 ? 1 + byte(random) % 254 : 3;
    auto channel = [&] { return std::uint32_t(byte(random)) * alpha / 255; };
    const std::uint32_t pixel = alpha << 24 | channel() << 16 | channel() << 8 | channel();
    std::vector<std::uint32_t> eight = image, four = image;
    // No guard is needed here, as the AVX2 path is on unless one is alive; the block below
    // switches it off for the second image only.
    over_solid_through_mask(eight.data(), stride_px, box, coverage.data(), w, pixel);
    {
      const Avx2Fills path(false);
      over_solid_through_mask(four.data(), stride_px, box, coverage.data(), w, pixel);
    }
    for (std::size_t i = 0; i < image.size(); ++i)
      ASSERT_EQ(eight[i], four[i]) << "round " << round << ", pixel " << i;
  }
}

// Runs of up to sixteen fills of one colour, each with a random box (some
// empty, some reaching outside the others, some without coverage), coverage in
// runs of nothing, full and partial values, over random old pixels, some not
// premultiplied: composited in one pass they give the bytes of the fills one
// by one, on each path, for translucent, nearly transparent, opaque and
// invisible colours.
TEST(DirectFill, FillsOfOneColourInOnePassMatchOneByOne) {
  std::mt19937 random(31);
  std::uniform_int_distribution<int> byte(0, 255), pick(0, 2), run(1, 20), count(1, 16);
  std::uniform_int_distribution<std::int32_t> x(0, 120), y(0, 30), size(0, 90);
  const std::size_t stride_px = 230, h = 64;
  for (bool avx2 : avx2_choices()) {
    const Avx2Fills path(avx2);
    for (int round = 0; round < 40; ++round) {
      // Six kinds of alpha take turns. The last is 128 plus 0 to 126, so it stays between 128 and
      // 254 and never turns opaque: a random 200 adds 73 and gives 201.
      const std::uint32_t alpha = std::array<std::uint32_t, 6>{3, 2, 1, 255, 0, 128}[round % 6] +
                                  (round % 6 == 5 ? std::uint32_t(byte(random)) % 127 : 0);
      auto channel = [&] { return std::uint32_t(byte(random)) * alpha / 255; };
      const std::uint32_t pixel = alpha << 24 | channel() << 16 | channel() << 8 | channel();
      // The fills point into these buffers, so they must outlive the composites below. When the
      // outer vector grows it moves the inner ones, which keep their storage, so pointers already
      // handed out stay valid.
      std::vector<std::vector<std::uint8_t>> coverages;
      std::vector<MaskedFill> fills;
      for (int n = count(random); n > 0; --n) {
        const std::int32_t x0 = x(random), y0 = y(random);
        // The limits keep every box inside the image: x ends at most at 120 + 90 = 210 of 230, and
        // y at 30 + 33 = 63 of 64.
        const PixelRect box{x0, y0, x0 + size(random) % 100,
                            std::min<std::int32_t>(y0 + size(random) % 34, h)};
        MaskedFill fill{box};
        // A fill left with a null coverage pointer means its whole box is covered, as the loop
        // that draws them one by one below shows. Empty boxes also stay without coverage, since
        // there is nothing to allocate.
        if (pick(random) != 0 && !box.empty()) {
          const std::size_t w = std::size_t(box.x1 - box.x0);
          auto& c = coverages.emplace_back(w * std::size_t(box.y1 - box.y0));
          for (std::size_t i = 0; i < c.size();) {
            const int kind = pick(random);
            for (int k = run(random); k > 0 && i < c.size(); --k, ++i)
              c[i] = std::uint8_t(kind == 0 ? 0 : kind == 1 ? 255 : byte(random));
          }
          fill.coverage = c.data(), fill.coverage_stride = w;
        }
        fills.push_back(fill);
      }
      std::vector<std::uint32_t> image(stride_px * h);
      for (auto& p : image) {
        const std::uint32_t a = std::uint32_t(byte(random));
        // In odd rounds a channel may exceed its alpha, say 250 over 10. Such sums can pass 255,
        // and both ways of compositing must still treat them alike.
        auto old = [&] { return round % 2 ? std::uint32_t(byte(random)) : byte(random) * a / 255; };
        p = a << 24 | old() << 16 | old() << 8 | old();
      }
      std::vector<std::uint32_t> fused = image, one_by_one = image;
      over_solid_fills(fused.data(), stride_px, fills, pixel);
      // Each fill is blended onto the rounded result of the one before. The single pass has to
      // reproduce that rounding fill by fill; merging the opacities first could end a unit or so
      // away.
      for (const MaskedFill& f : fills) {
        if (f.coverage) {
          over_solid_masked(one_by_one.data(), stride_px, f.box, f.coverage, f.coverage_stride,
                            pixel);
        } else {
          over_solid(one_by_one.data(), stride_px, f.box, pixel);
        }
      }
      for (std::size_t i = 0; i < image.size(); ++i)
        ASSERT_EQ(fused[i], one_by_one[i])
            << (avx2 ? "AVX2" : "plain") << ", round " << round << ", pixel " << i;
    }
  }
  // This stands at the end because the plain path has been checked by now; the skip only reports
  // that the other one was not.
  if (!avx2_fills_available()) GTEST_SKIP() << "no AVX2 on this processor: only the plain path ran";
}

TEST(DirectFill, RecognisesOnlyRectanglesOnWholePixels) {
  const Affine none = Affine::identity();
  struct Case {
    Path path;
    Affine m;
    std::optional<PixelRect> want;
  };
  // Edges are judged after the transform and after rounding to 1/256: 1.001 × 256 = 256.256 rounds
  // to 256, exactly one pixel, while 1.003 × 256 = 256.768 rounds to 257 and is refused. Corners
  // given backwards come back in order, and a rect without width is still recognised, so callers
  // have to expect an empty result.
  const Case cases[] = {
      {rect_path({1, 2, 30, 40}), none, PixelRect{1, 2, 30, 40}},
      {rect_path({30, 40, 1, 2}), none, PixelRect{1, 2, 30, 40}},
      {rect_path({1, 2, 30, 40}), Affine::scale(1.5), std::nullopt},  // 1.5 × 1 is no whole pixel
      {rect_path({2, 2, 30, 40}), Affine::scale(1.5), PixelRect{3, 3, 45, 60}},
      {rect_path({1, 2, 30, 40}), Affine::translate(-0.5, 0), std::nullopt},
      {rect_path({1.001, 2, 30, 40}), none, PixelRect{1, 2, 30, 40}},  // cairo's 1/256 rounding
      {rect_path({1.003, 2, 30, 40}), none, std::nullopt},
      {rect_path({5, 5, 5, 9}), none, PixelRect{5, 5, 5, 9}},  // empty, yet whole pixels
      {rect_path({0, 0, 1e7, 10}), none, std::nullopt},        // past cairo's fixed point
      {rect_path({NAN, 0, 1, 1}), none, std::nullopt},
      {circle_path({10, 10}, 5), none, std::nullopt},
      {{PathElement::move_to({0, 0}), PathElement::line_to({10, 0}), PathElement::line_to({10, 10}),
        PathElement::line_to({1, 10})},
       none,
       std::nullopt},
      {{}, none, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = whole_pixel_rect(c.path, c.m);
    // Once both are known to agree on having a value, a recognised rect guarantees that `want` can
    // be dereferenced below.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.path.size() << " elements";
    if (got) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

}  // namespace
}  // namespace zib

namespace zib {
namespace {

// Opaque fills are stored sixteen and four pixels at a time: every width and
// offset sets exactly the pixels of its box, in every row, and nothing beside them.
TEST(DirectFill, OpaqueFillsSetExactlyTheirBox) {
  // The box covers rows 1 and 2 of three and ends by column 47 of 64, so row 0 and the columns
  // beside the box reveal stray writes. A width of 39 takes two steps of sixteen, one of four and
  // three single pixels; width 0 must change nothing.
  constexpr std::size_t kStride = 64;
  for (int x0 : {0, 1, 3, 7}) {
    for (int width = 0; width <= 40; ++width) {
      std::vector<std::uint32_t> image(kStride * 3, 0x11223344u);
      over_solid(image.data(), kStride, {x0, 1, x0 + width, 3}, 0xff804020u);
      for (std::size_t i = 0; i < image.size(); ++i) {
        const int x = int(i % kStride), y = int(i / kStride);
        const bool inside = y >= 1 && x >= x0 && x < x0 + width;
        ASSERT_EQ(image[i], inside ? 0xff804020u : 0x11223344u)
            << "x0 " << x0 << " width " << width << " at " << x << "," << y;
      }
    }
  }
}

}  // namespace
}  // namespace zib
