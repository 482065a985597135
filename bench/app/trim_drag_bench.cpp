// A trim handle dragged across a selected 3-minute song (beat grid, 60 chord
// chips, a list of 50 rows) at 1200 x 760: each frame moves the end handle to
// another bar line, so the handle, its pill's time and the trim's shading
// change. One frame is the drag step, the frame build and the damage-tracked
// render.
#include <benchmark/benchmark.h>

#include <cmath>

#include "app/trim_drags.h"
#include "draw/frame_builder.h"
#include "draw/frame_probe.h"
#include "json/json.h"
#include "render/frame_renderer.h"
#include "state/app_state.h"
#include "text/hermetic_engine.h"

namespace zib {
namespace {

constexpr double kWidth = 1200, kHeight = 760;

std::unique_ptr<AppState> song_state() {
  auto app = test::probe_state(R"({"generated_clips": 50, "selected": 3})");
  Recording& clip = app->library.records[3];
  clip.duration = 180;
  clip.bpm = 80;
  clip.key = "A minor";
  clip.silence_start = 0.01;
  clip.silence_end = 0.01;
  clip.in_f = 0.05;
  clip.out_f = 0.8;
  clip.first_beat_s = 0.5;
  json::Array chords;
  static constexpr const char* names[] = {"Am", "F", "C", "G", "Dm", "E7"};
  for (int i = 0; i < 60; ++i) {
    json::Object o;
    o.insert_or_assign("name", json::Value(std::string(names[i % 6])));
    o.insert_or_assign("start", json::Value(0.5 + 3.0 * i));
    o.insert_or_assign("end", json::Value(0.5 + 3.0 * (i + 1)));
    chords.push_back(json::Value(std::move(o)));
  }
  set_clip_extra(clip, "chords", json::Value(std::move(chords)));
  app->peaks_cache[clip.id] = test::synth_clip_peaks(clip);
  // The end handle is held, as a press on it leaves it.
  TrimDrag drag;
  drag.press_in_f = clip.in_f;
  drag.press_out_f = clip.out_f;
  drag.requested = clip.out_f;
  drag.side = HandleSide::End;
  drag.away = true;
  app->clip_view.trim_drag = drag;
  app->hovered = UiElement::handle(HandleSide::End);
  return app;
}

struct Window {
  MemoryPresenter presenter{std::uint32_t(kWidth), std::uint32_t(kHeight)};
  RenderTarget target{new_window_id(),        1,    std::uint32_t(kWidth),
                      std::uint32_t(kHeight), true, &presenter};
  ~Window() { forget_window(target.window_id); }
};

double dirty_pixels(const MemoryPresenter& presenter) {
  double px = 0;
  for (const DirtyRect& r : presenter.last_rects()) px += double(r.width) * r.height;
  return px;
}

// One frame of the drag: the pointer asks for `fraction`, then the frame is
// built and rendered. Not inlined, so that an instruction count can name it.
[[gnu::noinline]] void drag_frame(AppState& app, FrameOutput& out, Window& window,
                                  double fraction) {
  drag_trim_handle(app, fraction);
  build_frame(out, app, testing_support::hermetic_engine(), kWidth, kHeight);
  render_window(window.target, out.display);
}

void BM_TrimDragFrame(benchmark::State& state) {
  auto app = song_state();
  FrameOutput out;
  Window window;
  // Two bar lines about 13 px apart, 3.6 s apart on the pill.
  const double a = 0.8, b = 0.82;
  drag_frame(*app, out, window, a);
  std::int64_t frame = 0;
  double moved = 0;
  for (auto _ : state) {
    const double before = app->library.records[3].out_f;
    drag_frame(*app, out, window, ++frame % 2 ? b : a);
    moved = std::abs(app->library.records[3].out_f - before);
  }
  state.counters["commands"] = double(out.display.commands.size());
  state.counters["dirty_rects"] = double(window.presenter.last_rects().size());
  state.counters["dirty_px"] = dirty_pixels(window.presenter);
  state.counters["moved"] = moved;
}
BENCHMARK(BM_TrimDragFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zib
