// A main-window-sized frame (1200 × 760, about 400 commands with text, shadows
// and layers): drawn fully, and drawn again after only the playhead moved.
#include <benchmark/benchmark.h>

#include "render/frame_renderer.h"
#include "text/hermetic_engine.h"

namespace zib {
namespace {

constexpr Rgba kPaper{0.953f, 0.945f, 0.925f, 1};
constexpr Rgba kInk{0.11f, 0.11f, 0.1f, 1};
constexpr Rgba kMuted{0.42f, 0.41f, 0.38f, 1};
constexpr Rgba kCard{1, 1, 1, 1};
constexpr Rgba kAccent{0.85f, 0.25f, 0.2f, 1};

// Only the playhead depends on the argument, so two frames differ in just the last two commands.
// Later commands paint over earlier ones, which is why the paper comes first and the playhead
// last.
DisplayList main_window_frame(double playhead_x) {
  auto& engine = testing_support::hermetic_engine();
  DisplayList list;
  push_rect_fill(list, kPaper, {0, 0, 1200, 760});
  // Top bar: buttons with labels.
  for (int i = 0; i < 6; ++i) {
    // Buttons are 108 wide at a pitch of 120, leaving gaps of 12. The radius of 18 is half their
    // height, so the ends are fully round.
    const double x = 16 + i * 120;
    push_rounded_rect_fill(list, Affine::identity(), kCard,
                           RoundedRect::uniform({x, 12, x + 108, 48}, 18));
    draw_label(list, engine, i == 0 ? "Record" : "Source", x + 20, 20, text_styles::body, kInk,
               i == 0);
  }
  // Clip list: 24 rows of title, length and key.
  list.commands.emplace_back(
      Shadow{{12, 64, 332, 748}, Affine::identity(), {0, 0, 0, 0.12f}, 14, 8});
  push_rounded_rect_fill(list, Affine::identity(), kCard,
                         RoundedRect::uniform({12, 64, 332, 748}, 14));
  // Keeps the rows inside the card's rounded outline until the matching PopLayer after the loop.
  // Each push needs its pop, or later commands would land in this layer.
  push_clip_layer(list, 1, {12, 64, 332, 748});
  for (int row = 0; row < 24; ++row) {
    const double y = 72 + row * 28;
    // One row looks selected; its background, from y 156 to 182, must come before the labels that
    // sit on it.
    if (row == 3)
      push_rounded_rect_fill(list, Affine::identity(), {0.93f, 0.92f, 0.9f, 1},
                             RoundedRect::uniform({20, y, 324, y + 26}, 8));
    draw_label(list, engine, "Take " + std::to_string(row + 1) + " \u2013 evening", 28, y + 2,
               text_styles::small, kInk, false);
    // Runs from 0:10 to 3:33, so the seconds have two digits in every row.
    draw_label(list, engine, std::to_string(row % 4) + ":" + std::to_string(10 + row), 250, y + 2,
               text_styles::small_tabular, kMuted, false);
    push_circle(list, kAccent, {300, y + 13}, 3);
  }
  list.commands.emplace_back(PopLayer{});
  // Clip pane: card, counter, waveform bars, chord chips.
  list.commands.emplace_back(
      Shadow{{348, 64, 1188, 748}, Affine::identity(), {0, 0, 0, 0.12f}, 14, 8});
  push_rounded_rect_fill(list, Affine::identity(), kCard,
                         RoundedRect::uniform({348, 64, 1188, 748}, 14));
  draw_label(list, engine, "0:42.7", 372, 84, text_styles::counter, kInk, false);
  draw_label(list, engine, "A minor \u00b7 120 BPM", 372, 170, text_styles::large, kMuted, false);
  for (int i = 0; i < 260; ++i) {
    const double x = 372 + i * 3.1;
    // Half the bar's height, between 20 and 110, so bars stay within y 310 to 530 around the
    // middle line at 420.
    const double h = 20 + 90 * std::abs(std::sin(i * 0.21) * std::cos(i * 0.047));
    push_rect_fill(list, {0.2f, 0.2f, 0.22f, 1}, {x, 420 - h, x + 2, 420 + h});
  }
  // The path is far larger than the window, so it cuts nothing off the chips drawn inside the
  // layer.
  list.commands.emplace_back(
      PushLayer{rect_path({-100000, -100000, 100000, 100000}), Affine::identity(), 0.6f});
  for (int i = 0; i < 12; ++i) {
    const double x = 372 + i * 66;
    push_rounded_rect_fill(list, Affine::identity(), {0.9f, 0.88f, 0.84f, 1},
                           RoundedRect::uniform({x, 560, x + 60, 592}, 10));
    draw_label(list, engine, i % 2 ? "F\u266fm" : "C", x + 12, 566, text_styles::body, kInk, false);
  }
  list.commands.emplace_back(PopLayer{});
  list.commands.emplace_back(
      Shadow{{540, 640, 1000, 720}, Affine::identity(), {0, 0, 0, 0.2f}, 16, 12});
  push_rounded_rect_fill(list, Affine::identity(), kCard,
                         RoundedRect::uniform({540, 640, 1000, 720}, 16));
  draw_wrapped_text(engine, list, "Drag a clip out to use it elsewhere; it stays in the library.",
                    560, 652, 420, 14, 17, kMuted);
  // The playhead.
  push_rect_fill(list, kAccent, {playhead_x, 300, playhead_x + 2, 540});
  // Centred on the 2-pixel line: at 700 the line spans 700 to 702 and the knob 696 to 706.
  push_circle(list, kAccent, {playhead_x + 1, 300}, 5);
  return list;
}

// The target holds the presenter's address, so the presenter must be declared first: it is then
// built before the target and destroyed after it.
struct Fixture {
  DisplayList a = main_window_frame(700), b = main_window_frame(703);
  MemoryPresenter presenter{1200, 760};
  RenderTarget target{new_window_id(), 1, 1200, 760, true, &presenter};
};

void BM_FullFrame(benchmark::State& state) {
  Fixture f;
  state.counters["commands"] = double(f.a.commands.size());
  for (auto _ : state) {
    // The list is the same on every pass; the new epoch is what makes the renderer draw it all
    // again.
    bump_repaint_epoch();
    render_window(f.target, f.a);
  }
}
BENCHMARK(BM_FullFrame)->Unit(benchmark::kMillisecond);

void BM_PlayheadFrame(benchmark::State& state) {
  Fixture f;
  // An untimed first frame, so each timed one starts from a picture already drawn.
  render_window(f.target, f.a);
  bool flip = false;
  for (auto _ : state) {
    // Starts with b, because a was just drawn, then alternates. Every pass thus moves the playhead
    // by 3 pixels.
    render_window(f.target, flip ? f.a : f.b);
    flip = !flip;
  }
}
BENCHMARK(BM_PlayheadFrame)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zib
