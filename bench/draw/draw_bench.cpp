// The main view at 1200 x 760 with 50 clips: building a frame; building and
// rendering a whole frame; and frames where only the recording glow or a hover
// fade changes, which the damage-tracked renderer should repaint in a few tiles.
#include <benchmark/benchmark.h>

#include <optional>
#include <variant>

#include "draw/frame_builder.h"
#include "draw/frame_probe.h"
#include "draw/palette.h"
#include "json/json.h"
#include "render/frame_renderer.h"
#include "state/app_state.h"
#include "text/hermetic_engine.h"

namespace zib {
namespace {

constexpr double kWidth = 1200, kHeight = 760;
// The frame view's scale is the window's, as the window glue stores it before
// each redraw: painters that snap to device pixels then snap to these.
constexpr const char* kFixture = R"({"generated_clips": 50, "selected": 3, "scale": 1})";

platform::Instant at(double s) {
  return test::probe_epoch() +
         std::chrono::duration_cast<platform::Instant::duration>(std::chrono::duration<double>(s));
}

// Builds the frame at `now_s` (earlier instants allowed: the bench rewinds the frame clock).
void build_at(AppState& app, FrameOutput& out, double now_s) {
  app.frame_memory.last_frame_now.reset();
  app.frame_tick_time = at(now_s);
  build_frame(out, app, testing_support::hermetic_engine(), kWidth, kHeight);
}

struct Window {
  MemoryPresenter presenter{std::uint32_t(kWidth), std::uint32_t(kHeight)};
  RenderTarget target{new_window_id(),        1,    std::uint32_t(kWidth),
                      std::uint32_t(kHeight), true, &presenter};
  ~Window() { forget_window(target.window_id); }
};

void BM_BuildFrame(benchmark::State& state) {
  auto app = test::probe_state(kFixture);
  FrameOutput out;
  build_at(*app, out, 10);
  for (auto _ : state) {
    build_at(*app, out, 10);
    benchmark::DoNotOptimize(out.display.commands.data());
  }
  state.counters["commands"] = double(out.display.commands.size());
}
BENCHMARK(BM_BuildFrame)->Unit(benchmark::kMicrosecond);

void BM_BuildAndRenderWholeFrame(benchmark::State& state) {
  auto app = test::probe_state(kFixture);
  FrameOutput out;
  Window window;
  for (auto _ : state) {
    bump_repaint_epoch();
    build_at(*app, out, 10);
    render_window(window.target, out.display);
  }
}
BENCHMARK(BM_BuildAndRenderWholeFrame)->Unit(benchmark::kMicrosecond);

double dirty_pixels(const MemoryPresenter& presenter) {
  double px = 0;
  for (const DirtyRect& r : presenter.last_rects()) px += double(r.width) * r.height;
  return px;
}

// Renders a frame of each kind in turn, `make_frame(out, second)` building
// the first kind or the second, so each frame differs from the last only where
// the two kinds differ.
template <class MakeFrame>
void run_alternating_frames(benchmark::State& state, MakeFrame make_frame) {
  FrameOutput out;
  Window window;
  make_frame(out, false);
  render_window(window.target, out.display);
  std::int64_t frame = 0;
  for (auto _ : state) {
    make_frame(out, ++frame % 2 == 1);
    render_window(window.target, out.display);
  }
  state.counters["dirty_rects"] = double(window.presenter.last_rects().size());
  state.counters["dirty_px"] = dirty_pixels(window.presenter);
}

// Alternates between two instants of one animation.
void run_changing_frames(benchmark::State& state, AppState& app, double a_s, double b_s) {
  run_alternating_frames(
      state, [&](FrameOutput& out, bool second) { build_at(app, out, second ? b_s : a_s); });
}

// A take begun at 10 s, in the 0.7 s of its recording glow.
std::unique_ptr<AppState> glowing_take_state() {
  auto app = test::probe_state(kFixture);
  app->take.phase = TakePhase::delivering_audio;
  app->take.shared = std::make_shared<TakeShared>();
  app->take.shared->frames_written = 48000;
  app->take.started_at = at(10);
  app->frame_memory.take_running = true;
  app->anim.take_began_at = at(10);
  return app;
}

void BM_GlowFrame(benchmark::State& state) {
  auto app = glowing_take_state();
  run_changing_frames(state, *app, 10.45, 10.55);
}
BENCHMARK(BM_GlowFrame)->Unit(benchmark::kMicrosecond);

// Frames one sixtieth of a second apart early in a take (arguments in ms after
// it began). At 300/317 the key line's fade ends and the pill still grows; from
// 330 on the list rows' wave and the live columns move, while the glow's 8-bit
// alpha steps only now and then and none of these instants changes it.
void BM_GlowStepFrame(benchmark::State& state) {
  auto app = glowing_take_state();
  run_changing_frames(state, *app, 10 + state.range(0) / 1000.0, 10 + state.range(1) / 1000.0);
}
BENCHMARK(BM_GlowStepFrame)
    ->Unit(benchmark::kMicrosecond)
    ->Args({300, 317})
    ->Args({330, 347})
    ->Args({400, 417})
    ->Args({600, 617});

// The glow's colour in a built frame: its ellipses are the only fills in the
// record red that are nearly transparent.
std::optional<Rgba> glow_color(const DisplayList& list) {
  for (const DrawCommand& command : list.commands) {
    const auto* fill = std::get_if<FillPath>(&command);
    if (fill && fill->color.r == RECORD_RED.r && fill->color.g == RECORD_RED.g &&
        fill->color.b == RECORD_RED.b && fill->color.a < 0.05f)
      return fill->color;
  }
  return std::nullopt;
}

// Frames that differ from the last in the glow alone (arguments in ms after the
// take began): the frame at the first instant is built each time, and every other
// one gets the glow of the second. A real take never changes only the glow: the
// list rows' wave and the live columns move through its whole fade, and its
// ellipses' alpha steps only now and then in 8 bits.
void BM_GlowOnlyFrame(benchmark::State& state) {
  auto app = glowing_take_state();
  const double a_s = 10 + state.range(0) / 1000.0, b_s = 10 + state.range(1) / 1000.0;
  FrameOutput probe;
  build_at(*app, probe, b_s);
  const std::optional<Rgba> to = glow_color(probe.display);
  build_at(*app, probe, a_s);
  const std::optional<Rgba> from = glow_color(probe.display);
  if (!from || !to) {
    state.SkipWithError("no glow in the frame");
    return;
  }
  run_alternating_frames(state, [&](FrameOutput& out, bool second) {
    build_at(*app, out, a_s);
    if (!second) return;
    for (DrawCommand& command : out.display.commands) {
      auto* fill = std::get_if<FillPath>(&command);
      if (fill && fill->color == *from) fill->color = *to;
    }
  });
}
BENCHMARK(BM_GlowOnlyFrame)->Unit(benchmark::kMicrosecond)->Args({17, 34})->Args({17, 250});

void BM_HoverFadeFrame(benchmark::State& state) {
  auto app = test::probe_state(kFixture);
  app->hovered = UiElement::of(UiKind::Record);
  app->frame_memory.hovered = app->hovered;
  app->anim.hover = app->hovered;
  app->anim.hover_at = at(10);
  run_changing_frames(state, *app, 10.03, 10.06);
}
BENCHMARK(BM_HoverFadeFrame)->Unit(benchmark::kMicrosecond);

// A selected 3-minute song with 60 chord chips, a beat grid and a trim, over a
// list of 50 rows; `playing` adds a player and a play position.
std::unique_ptr<AppState> song_state() {
  auto app = test::probe_state(kFixture);
  Recording& clip = app->library.records[3];
  clip.duration = 180;
  clip.bpm = 80;
  clip.key = "A minor";
  clip.key_alt = "C major";
  clip.silence_start = 0.01;
  clip.silence_end = 0.01;
  clip.in_f = 0.05;
  clip.out_f = 0.95;
  clip.extra.insert_or_assign("firstBeat", json::Value(0.5));
  json::Array chords;
  static constexpr const char* names[] = {"Am", "F", "C", "G", "Dm", "E7"};
  for (int i = 0; i < 60; ++i) {
    json::Object o;
    o.insert_or_assign("name", json::Value(std::string(names[i % 6])));
    o.insert_or_assign("start", json::Value(0.5 + 3.0 * i));
    o.insert_or_assign("end", json::Value(0.5 + 3.0 * (i + 1)));
    chords.push_back(json::Value(std::move(o)));
  }
  clip.extra.insert_or_assign("chords", json::Value(std::move(chords)));
  app->peaks_cache[clip.id] = test::synth_clip_peaks(clip);
  return app;
}

void BM_SongFrameBuild(benchmark::State& state) {
  auto app = song_state();
  FrameOutput out;
  for (auto _ : state) {
    build_at(*app, out, 10);
    benchmark::DoNotOptimize(out.display.commands.data());
  }
  state.counters["commands"] = double(out.display.commands.size());
}
BENCHMARK(BM_SongFrameBuild)->Unit(benchmark::kMicrosecond);

void BM_SongFrameBuildAndRender(benchmark::State& state) {
  auto app = song_state();
  FrameOutput out;
  Window window;
  for (auto _ : state) {
    bump_repaint_epoch();
    build_at(*app, out, 10);
    render_window(window.target, out.display);
  }
  state.counters["commands"] = double(out.display.commands.size());
}
BENCHMARK(BM_SongFrameBuildAndRender)->Unit(benchmark::kMicrosecond);

// Playback: between two frames only the playhead, the played columns' colour
// at its edge and the counter move.
void BM_PlaybackFrame(benchmark::State& state) {
  auto app = song_state();
  app->panes.player_exists = true;
  FrameOutput out;
  Window window;
  build_at(*app, out, 10);
  render_window(window.target, out.display);
  std::int64_t frame = 0;
  std::size_t dirty = 0;
  for (auto _ : state) {
    app->panes.play_position_s = 60 + double(++frame % 2) / 60;
    build_at(*app, out, 10);
    render_window(window.target, out.display);
    dirty = window.presenter.last_rects().size();
  }
  state.counters["dirty_rects"] = double(dirty);
  state.counters["dirty_px"] = dirty_pixels(window.presenter);
}
BENCHMARK(BM_PlaybackFrame)->Unit(benchmark::kMicrosecond);

// A take 20 s in: each frame adds a 60th of a second of live peaks and moves
// the columns, the counter and the reels.
void BM_TakeFrame(benchmark::State& state) {
  auto app = song_state();
  app->take.phase = TakePhase::delivering_audio;
  app->take.shared = std::make_shared<TakeShared>();
  app->take.shared->frames_written = 48000 * 20;
  app->take.shared->peaks = test::synth_peaks(4000, 96, 1);
  app->take.started_at = at(10);
  app->frame_memory.take_running = true;
  FrameOutput out;
  Window window;
  double now_s = 30;
  build_at(*app, out, now_s);
  render_window(window.target, out.display);
  const std::vector<float> more = test::synth_peaks(200 * 3600, 96, 2);
  std::size_t next = 4000, dirty = 0;
  for (auto _ : state) {
    now_s += 1.0 / 60;
    {
      std::lock_guard lock(app->take.shared->peaks_lock);
      for (int i = 0; i < 3 && next < more.size(); ++i)
        app->take.shared->peaks.push_back(more[next++]);
    }
    build_at(*app, out, now_s);
    render_window(window.target, out.display);
    dirty = window.presenter.last_rects().size();
  }
  state.counters["dirty_rects"] = double(dirty);
  state.counters["dirty_px"] = dirty_pixels(window.presenter);
}
BENCHMARK(BM_TakeFrame)->Unit(benchmark::kMicrosecond);

// The Source picker open over the list and a clip, with two applications
// playing and the chosen input's level changing every frame: each frame moves
// the playing bars and the level bars. `whole` repaints the whole window
// instead of the damaged tiles.
void run_picker_frames(benchmark::State& state, bool whole) {
  auto app = test::probe_state(R"({"generated_clips": 50, "selected": 3, "scale": 1,
      "settings": {"micOn": true, "micDevice": "pulse:usb"},
      "open": {"picker": true},
      "picker": {"apps": [{"name": "Firefox", "id": "firefox", "playing": true},
                          {"name": "Spotify", "id": "spotify", "playing": true},
                          {"name": "Bitwig Studio", "id": "bitwig"}],
                 "inputs": [{"name": "Built-in Audio", "id": "pulse:pci"},
                            {"name": "Scarlett 4i4 USB", "id": "pulse:usb"}],
                 "channels": {"pulse:usb": 4}, "level": 0.2}})");
  auto& meters = *app->sources.probe.probe->meters;
  FrameOutput out;
  Window window;
  double now_s = 20;
  build_at(*app, out, now_s);
  render_window(window.target, out.display);
  std::int64_t frame = 0;
  std::size_t dirty = 0;
  for (auto _ : state) {
    now_s += 1.0 / 60;
    meters.levels[0] = 0.05f + 0.3f * float(++frame % 7) / 7;
    if (whole) bump_repaint_epoch();
    build_at(*app, out, now_s);
    render_window(window.target, out.display);
    dirty = window.presenter.last_rects().size();
  }
  state.counters["commands"] = double(out.display.commands.size());
  state.counters["dirty_rects"] = double(dirty);
  state.counters["dirty_px"] = dirty_pixels(window.presenter);
}

void BM_PickerFrame(benchmark::State& state) {
  run_picker_frames(state, false);
}
BENCHMARK(BM_PickerFrame)->Unit(benchmark::kMicrosecond);

void BM_PickerWholeFrame(benchmark::State& state) {
  run_picker_frames(state, true);
}
BENCHMARK(BM_PickerWholeFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zib
