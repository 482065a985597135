// Frames drawn over kept blocks (the pixels a window keeps of a block from before
// its first changing command) and over opaque fills that hide what lies under
// them must equal the same lists painted whole, byte for byte.
#include <gtest/gtest.h>

#include <functional>

#include "render/frame_renderer.h"
#include "text/hermetic_engine.h"

namespace zib {
namespace {

constexpr std::uint32_t kW = 420, kH = 300;

struct Scene {
  double glow = 0;          // a late translucent ellipse's size
  double early_x = 40;      // a small early fill, under everything else
  double layer_alpha = 1;   // the colour of a fill inside a faded group
  double edge_y = 0;        // a late thin bar that clips a corner of a kept block
  bool extra_card = false;  // an extra opaque card before the glow: the list grows
  double badge = 0;         // a last translucent dot beside the bar, in the same block
  std::string label = "0:42";
};

DisplayList scene_list(const Scene& s) {
  auto& engine = testing_support::hermetic_engine();
  DisplayList list;
  push_rect_fill(list, {0.95f, 0.94f, 0.92f, 1}, {0, 0, kW, kH});
  push_rect_fill(list, {0.8f, 0.2f, 0.2f, 1}, {s.early_x, 20, s.early_x + 30, 50});
  list.commands.emplace_back(
      Shadow{{30, 60, 380, 260}, Affine::identity(), {0, 0, 0, 0.15f}, 12, 6});
  push_rounded_rect_fill(list, Affine::identity(), {1, 1, 1, 1},
                         RoundedRect::uniform({30, 60, 380, 260}, 12));
  for (int i = 0; i < 40; ++i) {
    const double x = 50 + i * 8.1;
    push_rect_fill(list, {0.2f, 0.2f, 0.25f, 1}, {x, 150 - i % 7 * 9.3, x + 5, 170 + i % 5 * 7.7});
  }
  list.commands.emplace_back(PushLayer{rect_path({40, 200, 370, 250}), Affine::identity(), 0.6f});
  push_rounded_rect_fill(list, Affine::identity(), {0.1f, 0.4f, float(s.layer_alpha), 1},
                         RoundedRect::uniform({60, 205, 300, 245}, 9));
  draw_label(list, engine, "Am F C G", 70, 212, text_styles::body, {0.1f, 0.1f, 0.1f, 1}, false);
  list.commands.emplace_back(PopLayer{});
  draw_label(list, engine, s.label, 50, 80, text_styles::counter, {0.1f, 0.1f, 0.1f, 1}, false);
  // An opaque card wider than the clip around it: it hides what lies under it
  // only where the clip holds a whole block.
  list.commands.emplace_back(PushLayer{
      rounded_rect_path(RoundedRect::uniform({250, 110, 410, 290}, 16)), Affine::identity(), 1});
  push_rect_fill(list, {0.85f, 0.95f, 0.85f, 1}, {150, 90, 420, 300});
  push_circle(list, {0.3f, 0.3f, 0.3f, 1}, {s.early_x, 200}, 8);
  list.commands.emplace_back(PopLayer{});
  if (s.extra_card)
    push_rounded_rect_fill(list, Affine::identity(), {0.9f, 0.9f, 1, 1},
                           RoundedRect::uniform({200, 90, 400, 290}, 20));
  if (s.glow > 0) {
    for (int k = 0; k < 6; ++k) {
      const double f = 1 - k / 6.0;
      push_circle(list, {0.9f, 0.1f, 0.1f, 0.08f}, {330, 40}, s.glow * f);
    }
  }
  if (s.edge_y > 0)
    push_rect_fill(list, {0.1f, 0.5f, 0.2f, 0.5f}, {94, s.edge_y, 99, s.edge_y + 3});
  if (s.badge > 0) push_circle(list, {0.2f, 0.3f, 0.9f, 0.5f}, {40, 110}, s.badge);
  return list;
}

std::vector<std::uint8_t> painted_whole(const DisplayList& list, double scale) {
  const auto w = std::uint32_t(kW * scale), h = std::uint32_t(kH * scale);
  MemoryPresenter presenter(w, h);
  const RenderTarget target{new_window_id(), scale, w, h, true, &presenter};
  render_window(target, list);
  forget_window(target.window_id);
  return presenter.pixels();
}

TEST(BlockCache, FramesOverKeptBlocksEqualWholePaintings) {
  // Each step changes the scene of the step before.
  const std::vector<std::pair<const char*, std::function<void(Scene&)>>> steps = {
      {"glow appears", [](Scene& s) { s.glow = 120; }},
      {"glow grows", [](Scene& s) { s.glow = 140; }},
      {"glow shrinks", [](Scene& s) { s.glow = 90; }},
      {"counter changes under the glow", [](Scene& s) { s.label = "0:43"; }},
      {"glow again", [](Scene& s) { s.glow = 130; }},
      {"an early fill moves under kept blocks", [](Scene& s) { s.early_x = 300; }},
      {"glow after that", [](Scene& s) { s.glow = 110; }},
      {"inside the faded group", [](Scene& s) { s.layer_alpha = 0.3; }},
      {"glow again", [](Scene& s) { s.glow = 150; }},
      {"a bar clips a block's corner", [](Scene& s) { s.edge_y = 93; }},
      {"the bar moves down", [](Scene& s) { s.edge_y = 130; }},
      {"a dot appears beside the bar", [](Scene& s) { s.badge = 12; }},
      {"the dot grows", [](Scene& s) { s.badge = 14; }},
      {"glow with the bar", [](Scene& s) { s.glow = 100; }},
      {"a card is inserted before the glow", [](Scene& s) { s.extra_card = true; }},
      {"glow over the card", [](Scene& s) { s.glow = 125; }},
      {"the card goes", [](Scene& s) { s.extra_card = false; }},
      {"glow goes", [](Scene& s) { s.glow = 0; }},
      {"glow returns", [](Scene& s) { s.glow = 135; }},
      {"the dot goes", [](Scene& s) { s.badge = 0; }},
  };
  for (double scale : {1.0, 1.5}) {
    const auto w = std::uint32_t(kW * scale), h = std::uint32_t(kH * scale);
    MemoryPresenter presenter(w, h);
    const RenderTarget target{new_window_id(), scale, w, h, true, &presenter};
    Scene scene;
    render_window(target, scene_list(scene));
    for (int round = 0; round < 2; ++round) {
      for (const auto& [name, change] : steps) {
        change(scene);
        const DisplayList list = scene_list(scene);
        render_window(target, list);
        EXPECT_TRUE(presenter.pixels() == painted_whole(list, scale))
            << name << " at scale " << scale << ", round " << round;
      }
    }
    forget_window(target.window_id);
  }
}

}  // namespace
}  // namespace zib
