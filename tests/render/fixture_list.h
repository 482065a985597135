// A small picture that uses every command kind: the subject of the golden
// images and of the tiled-versus-whole comparisons.
#pragma once

#include <numbers>

#include "render/display_list.h"
#include "text/hermetic_engine.h"

namespace zib::testing_support {

// Sixteen opaque RGBA pixels, row by row: (40, 20, 215) where x + y is even, (220, 110, 35)
// elsewhere.
inline SharedPixmap checker_image() {
  std::vector<std::uint8_t> rgba;
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      const bool dark = (x + y) % 2 == 0;
      const std::uint8_t v = dark ? 40 : 220;
      rgba.insert(rgba.end(), {v, std::uint8_t(v / 2), std::uint8_t(255 - v), 255});
    }
  }
  return std::make_shared<const Pixmap>(4, 4, std::move(rgba));
}

// Commands paint in list order, so later ones cover earlier ones, and each PushLayer needs its
// PopLayer before the list is returned.
inline DisplayList fixture_list() {
  auto& engine = hermetic_engine();
  // Kept across calls so that two lists hold the same pixmap; a new one would make equal pictures
  // hash as different.
  static const SharedPixmap image = checker_image();
  DisplayList list;
  push_rect_fill(list, {0.953f, 0.945f, 0.925f, 1}, {0, 0, 160, 120});
  list.commands.emplace_back(Shadow{{14, 14, 86, 56}, Affine::identity(), {0, 0, 0, 0.35f}, 8, 5});
  push_rounded_rect_fill(list, Affine::identity(), {1, 1, 1, 1},
                         RoundedRect::uniform({12, 10, 88, 52}, 8));
  StrokeStyle dashed;
  dashed.width = 1.5;
  dashed.dashes = DashPattern{4, 2};
  dashed.join = LineJoin::Round;
  push_rounded_rect_stroke(list, dashed, Affine::identity(), {0.2f, 0.4f, 0.9f, 1},
                           {{12, 10, 88, 52}, 8, 2, 8, 2});
  draw_label(list, engine, "Key B\u266d", 18, 14, text_styles::body, {0.1f, 0.1f, 0.1f, 1}, true);
  {
    ScopedTextStrokeWidth thin(0.2);
    draw_text(engine, list, "0:42", 20, 32, 14, 0, true, {0.3f, 0.3f, 0.3f, 0.6f});
  }
  push_circle(list, {0.85f, 0.2f, 0.15f, 1}, {120, 30}, 14);
  // A faded group with a rotated square inside.
  list.commands.emplace_back(
      PushLayer{rect_path({-100000, -100000, 100000, 100000}), Affine::identity(), 0.5f});
  // Turns the square by 0.5 radians about its centre, then moves that to (120, 80). push_rect_fill
  // takes up list.current when called, so it goes back to identity afterwards to keep later pushes
  // in plain list coordinates.
  list.current = Affine::translate(120, 80) *
                 Affine{std::cos(0.5), std::sin(0.5), -std::sin(0.5), std::cos(0.5), 0, 0};
  push_rect_fill(list, {0.1f, 0.6f, 0.3f, 1}, {-18, -18, 18, 18});
  list.current = Affine::identity();
  push_circle(list, {0.1f, 0.3f, 0.8f, 1}, {132, 92}, 12);
  list.commands.emplace_back(PopLayer{});
  // A circular clip around a stroked zigzag.
  list.commands.emplace_back(PushLayer{circle_path({40, 90}, 22), Affine::identity(), 1});
  StrokeStyle zig;
  zig.width = 3;
  zig.start_cap = zig.end_cap = LineCap::Round;
  const Path path = {PathElement::move_to({10, 100}), PathElement::line_to({25, 75}),
                     PathElement::line_to({40, 105}), PathElement::quad_to({50, 60}, {70, 95})};
  push_stroke_path(list, zig, {0.5f, 0.1f, 0.6f, 1}, path);
  list.commands.emplace_back(PopLayer{});
  // The outline crosses itself and winds twice round the middle, which the even-odd rule leaves
  // unfilled.
  const Path star = {PathElement::move_to({90, 70}),  PathElement::line_to({100, 110}),
                     PathElement::line_to({70, 85}),  PathElement::line_to({110, 85}),
                     PathElement::line_to({80, 110}), PathElement::close()};
  push_fill_path(list, FillRule::EvenOdd, {0.95f, 0.7f, 0.1f, 0.9f}, star);
  // Scaled first, then moved: 4 pixels become 20 units, from (134, 54) to (154, 74), inside the
  // 160 by 120 background.
  list.commands.emplace_back(Image{image,
                                   {0.8f, Extend::Pad, Extend::Pad, ImageQuality::Medium},
                                   {0, 0, 4, 4},
                                   Affine::translate(134, 54) * Affine::scale(5)});
  return list;
}

}  // namespace zib::testing_support
