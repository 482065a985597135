// Frames drawn through the damage tracker, tile by tile as the window sees
// them, must show exactly what a full repaint of the same picture shows: a box
// that misses a changed pixel (a glyph's ink past its run's box, a glow ring
// past its tiles) leaves a stale pixel that only these comparisons catch.
#include <gtest/gtest.h>

#include <functional>

#include "draw/frame_builder.h"
#include "draw/frame_probe.h"
#include "render/command_info.h"
#include "render/frame_renderer.h"
#include "state/app_state.h"
#include "text/hermetic_engine.h"

namespace zib {
namespace {

platform::Instant at(double s) {
  return test::probe_epoch() +
         std::chrono::duration_cast<platform::Instant::duration>(std::chrono::duration<double>(s));
}

struct Window {
  std::uint32_t width, height;
  MemoryPresenter presenter;
  RenderTarget target;
  Window(double w, double h, double s)
      : width(std::uint32_t(std::lround(w * s))),
        height(std::uint32_t(std::lround(h * s))),
        presenter(width, height),
        target{new_window_id(), s, width, height, true, &presenter} {}
  ~Window() { forget_window(target.window_id); }
};

// The same picture painted whole in a window of its own.
std::vector<std::uint8_t> full_repaint(const DisplayList& list, double w, double h, double s) {
  Window fresh(w, h, s);
  render_window(fresh.target, list);
  return fresh.presenter.pixels();
}

void start_take(AppState& app, double began_s, double frames_s) {
  app.take.phase = TakePhase::delivering_audio;
  app.take.shared = std::make_shared<TakeShared>();
  app.take.shared->frames_written = std::int64_t(48000 * frames_s);
  app.take.started_at = at(began_s);
  app.frame_memory.take_running = true;
  app.anim.take_began_at = at(began_s);
}

struct Sequence {
  const char* name;
  const char* fixture;
  std::function<void(AppState&)> setup;
  std::vector<double> frames_s;                   // the frame clock of each frame
  std::function<void(AppState&, int)> step = {};  // before frame i
};

std::vector<double> every_frame(double from_s, double to_s, double step_s) {
  std::vector<double> out;
  for (double t = from_s; t < to_s; t += step_s) out.push_back(t);
  return out;
}

TEST(DamagedFrames, EqualFullRepaintsOfTheSamePicture) {
  const char* clips = R"({"generated_clips": 50, "selected": 3})";
  const std::vector<Sequence> sequences = {
      // The glow rising and pulsing while the counter's tenths and the reels move.
      {"glow and counter", clips, [](AppState& app) { start_take(app, 10, 1); },
       every_frame(10.0, 10.9, 1.0 / 60)},
      // Back and forth across the end of the key line's fade, as the glow bench does:
      // its layer comes and goes while the list rows, reels and glow move.
      {"key line fade ending and back",
       clips,
       [](AppState& app) { start_take(app, 10, 1); },
       {10.3, 10.317, 10.3, 10.317, 10.25, 10.317, 10.4, 10.3}},
      // The glow fading while what lies under it changes: the pointer comes to
      // Record mid-fade and leaves it again, and the list rows' wave moves the text.
      {"glow over a hover", clips, [](AppState& app) { start_take(app, 10, 1); },
       every_frame(10.0, 10.75, 1.0 / 60),
       [](AppState& app, int i) {
         if (i == 8) app.hovered = UiElement::of(UiKind::Record);
         if (i == 30) app.hovered.reset();
       }},
      // The counter's minutes and tens roll over, and its digits change width.
      {"counter rolling over", clips, [](AppState& app) { start_take(app, 10, 70); },
       every_frame(69.85, 70.2, 1.0 / 30)},
      // The pointer comes to Record and leaves it mid-fade.
      {"hover fade", clips,
       [](AppState& app) {
         app.hovered = UiElement::of(UiKind::Record);
         app.frame_memory.hovered = app.hovered;
         app.anim.hover = app.hovered;
         app.anim.hover_at = at(10);
       },
       every_frame(10.0, 10.3, 1.0 / 60),
       [](AppState& app, int i) {
         if (i == 9) app.hovered.reset();
       }},
      // Another clip selected each frame: the clip pane's texts all change.
      {"selection", clips, [](AppState&) {}, std::vector<double>(6, 10.0),
       [](AppState& app, int i) { app.selected = std::size_t(i * 7 % 50); }},
  };
  for (const Sequence& seq : sequences) {
    for (double scale : {1.0, 1.5}) {
      auto app = test::probe_state(seq.fixture);
      seq.setup(*app);
      Window window(1200, 760, scale);
      FrameOutput out;
      int partial = 0;
      for (std::size_t i = 0; i < seq.frames_s.size(); ++i) {
        if (seq.step) seq.step(*app, int(i));
        app->frame_memory.last_frame_now.reset();
        app->frame_tick_time = at(seq.frames_s[i]);
        app->main_scale = scale;
        build_frame(out, *app, testing_support::hermetic_engine(), 1200, 760);
        const int before = window.presenter.frames_presented();
        render_window(window.target, out.display);
        if (i > 0 && window.presenter.frames_presented() > before &&
            window.presenter.last_rects() !=
                std::vector<DirtyRect>{
                    {0, 0, std::int32_t(window.width), std::int32_t(window.height)}})
          ++partial;
        ASSERT_EQ(window.presenter.pixels(), full_repaint(out.display, 1200, 760, scale))
            << seq.name << " at scale " << scale << ", frame " << i;
      }
      // Each sequence must have gone through the damage tracker, not full repaints.
      EXPECT_GT(partial, 0) << seq.name << " at scale " << scale;
    }
  }
}

// A frame is built into the output the last frame left: built over a busier one
// (more commands, a transform left set) it must be the frame built afresh.
TEST(BuiltFrames, AFrameBuiltOverAnotherEqualsOneBuiltAfresh) {
  auto busy = test::probe_state(R"({"generated_clips": 50, "selected": 3})");
  start_take(*busy, 10, 1);
  auto plain = test::probe_state(R"({"generated_clips": 2})");
  for (AppState* app : {busy.get(), plain.get()}) app->frame_tick_time = at(10.2);
  TextEngine& text = testing_support::hermetic_engine();
  FrameOutput reused, fresh;
  build_frame(reused, *busy, text, 1200, 760);
  reused.display.current = Affine::translate(5, 7);
  build_frame(reused, *plain, text, 1200, 760);
  build_frame(fresh, *plain, text, 1200, 760);
  EXPECT_EQ(reused.display.current, fresh.display.current);
  ASSERT_EQ(reused.display.commands.size(), fresh.display.commands.size());
  for (std::size_t i = 0; i < fresh.display.commands.size(); ++i) {
    ASSERT_EQ(command_change_hash(reused.display.commands[i]),
              command_change_hash(fresh.display.commands[i]))
        << "command " << i;
  }
  EXPECT_EQ(reused.regions.size(), fresh.regions.size());
}

}  // namespace
}  // namespace zib
