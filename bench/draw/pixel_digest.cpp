// Prints a digest of every presented frame of a set of scenes (the benches'
// scenes, the draw fixtures at two scales, incremental sequences of each), so a
// renderer change can be checked to leave every shown byte as it was: run it
// before and after and diff the output.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "draw/frame_builder.h"
#include "draw/frame_probe.h"
#include "json/json.h"
#include "render/command_info.h"
#include "render/frame_renderer.h"
#include "render/rasterise.h"
#include "state/app_state.h"
#include "text/hermetic_engine.h"

namespace zib {
namespace {

// Each byte is mixed in by xor before the multiply, so the order of the bytes counts as well as
// their values. The product wraps modulo 2^64, and an empty span returns the starting value.
std::uint64_t fnv(std::span<const std::uint8_t> bytes) {
  std::uint64_t h = 1469598103934665603ull;
  for (std::uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
  return h;
}

platform::Instant at(double s) {
  return test::probe_epoch() +
         std::chrono::duration_cast<platform::Instant::duration>(std::chrono::duration<double>(s));
}

// One simulated window, kept for a whole sequence so that each frame is rendered over what the
// previous one left. Width and height are logical; the buffers are in device pixels, so 1200 x 760
// at 1.5 gives 1800 x 1140. The target points at this object's own presenter, so a copy would
// still present into the original.
struct Window {
  double width, height, scale;
  MemoryPresenter presenter;
  RenderTarget target;
  Window(double w, double h, double s)
      : width(w),
        height(h),
        scale(s),
        presenter(std::uint32_t(std::lround(w * s)), std::uint32_t(std::lround(h * s))),
        target{new_window_id(),
               s,
               std::uint32_t(std::lround(w * s)),
               std::uint32_t(std::lround(h * s)),
               true,
               &presenter} {}
  ~Window() { forget_window(target.window_id); }
  // Hashes the presenter's pixels after the render, not the display list, so different drawing
  // commands that end in the same bytes print the same line.
  void show(const std::string& name, int frame, const DisplayList& list) {
    render_window(target, list);
    std::printf("%s %d %016llx\n", name.c_str(), frame,
                (unsigned long long)fnv(presenter.pixels()));
  }
};

void build_at(AppState& app, FrameOutput& out, double now_s, const Window& w) {
  app.frame_memory.last_frame_now.reset();
  app.frame_tick_time = at(now_s);
  build_frame(out, app, testing_support::hermetic_engine(), w.width, w.height);
}

std::unique_ptr<AppState> song_state() {
  auto app = test::probe_state(R"({"generated_clips": 50, "selected": 3})");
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
  // Chords follow each other without gaps, each 3 s long, which is four beats at 80 bpm: the first
  // runs from 0.5 to 3.5 s, the second from 3.5 to 6.5 s.
  for (int i = 0; i < 60; ++i) {
    json::Object o;
    o.insert_or_assign("name", json::Value(std::string(names[i % 6])));
    o.insert_or_assign("start", json::Value(0.5 + 3.0 * i));
    o.insert_or_assign("end", json::Value(0.5 + 3.0 * (i + 1)));
    chords.push_back(json::Value(std::move(o)));
  }
  clip.extra.insert_or_assign("chords", json::Value(std::move(chords)));
  // Made last, since the peaks are derived from the clip as set up above.
  app->peaks_cache[clip.id] = test::synth_clip_peaks(clip);
  return app;
}

// The take always begins at 10 s, so callers must build at 10 s or later; frames_s only sets how
// much audio counts as written, 20 giving 960000 frames.
void start_take(AppState& app, double frames_s) {
  app.take.phase = TakePhase::delivering_audio;
  app.take.shared = std::make_shared<TakeShared>();
  app.take.shared->frames_written = std::int64_t(48000 * frames_s);
  app.take.started_at = at(10);
  app.frame_memory.take_running = true;
  app.anim.take_began_at = at(10);
}

void glow_sequence(double scale) {
  auto app = test::probe_state(R"({"generated_clips": 50, "selected": 3})");
  start_take(*app, 1);
  Window w(1200, 760, scale);
  FrameOutput out;
  const std::string name = "glow@" + std::to_string(scale);
  int frame = 0;
  for (double t = 10.0; t < 10.9; t += 1.0 / 60) {
    build_at(*app, out, t, w);
    w.show(name, frame++, out.display);
  }
  // Jumps between two instants of the fade, starting with a step backwards. The frame number runs
  // on through all three loops, so no two lines of the sequence share a label.
  for (int i = 0; i < 6; ++i) {
    build_at(*app, out, i % 2 ? 10.55 : 10.45, w);
    w.show(name, frame++, out.display);
  }
  // A hover arriving during the glow, and the glow over a full repaint.
  app->hovered = UiElement::of(UiKind::Record);
  for (double t = 10.2; t < 10.5; t += 1.0 / 30) {
    // Frames whose number divides by 7, such as 63, are repainted whole; the others build on the
    // tiles already there.
    if (frame % 7 == 0) bump_repaint_epoch();
    build_at(*app, out, t, w);
    w.show(name, frame++, out.display);
  }
}

void hover_sequence(double scale) {
  auto app = test::probe_state(R"({"generated_clips": 50, "selected": 3})");
  app->hovered = UiElement::of(UiKind::Record);
  // Memory and animation already name the hovered element, so the fade is timed from hover_at
  // rather than from a hover arriving in the first build.
  app->frame_memory.hovered = app->hovered;
  app->anim.hover = app->hovered;
  app->anim.hover_at = at(10);
  Window w(1200, 760, scale);
  FrameOutput out;
  int frame = 0;
  for (double t = 10.0; t < 10.3; t += 1.0 / 60) {
    build_at(*app, out, t, w);
    w.show("hover@" + std::to_string(scale), frame++, out.display);
  }
}

void song_sequences(double scale) {
  auto app = song_state();
  app->panes.player_exists = true;
  Window w(1200, 760, scale);
  FrameOutput out;
  int frame = 0;
  const std::string name = "song@" + std::to_string(scale);
  for (int i = 0; i < 20; ++i) {
    // The frame clock stays at 10 s, so the play position is the only input that changes.
    app->panes.play_position_s = 60 + i / 60.0;
    build_at(*app, out, 10, w);
    w.show(name, frame++, out.display);
  }
  // A second state shown in the same window: the first take frame is rendered over the last
  // playback frame, which covers the change between the two views.
  auto take = song_state();
  start_take(*take, 20);
  take->take.shared->peaks = test::synth_peaks(4000, 96, 1);
  const std::vector<float> more = test::synth_peaks(200 * 60, 96, 2);
  std::size_t next = 4000;
  // 20 s after the take's start at 10 s, matching the 20 s of audio given to start_take.
  double now_s = 30;
  for (int i = 0; i < 40; ++i) {
    now_s += 1.0 / 60;
    {
      // The inner block releases the lock before build_at, so a build that takes the same lock
      // cannot deadlock.
      std::lock_guard lock(take->take.shared->peaks_lock);
      for (int k = 0; k < 3 && next < more.size(); ++k)
        take->take.shared->peaks.push_back(more[next++]);
    }
    build_at(*take, out, now_s, w);
    w.show("take@" + std::to_string(scale), i, out.display);
  }
}

void fixtures() {
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(fs::path(ZIB_SOURCE_DIR) / "tests/draw/fixtures"))
    if (e.path().extension() == ".json") files.push_back(e.path());
  // Directory order is unspecified; sorting keeps the output comparable between runs and machines.
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    for (double s : {1.0, 1.5, 2.0}) {
      // Parsed afresh for each scale, because the value is modified below. A fixture that does not
      // parse is skipped without a line of output.
      auto value = json::parse(text.str());
      if (!value) continue;
      // Replaces any scale the fixture sets itself, so the built frame and the window agree.
      value->as_object().insert_or_assign("scale", s);
      const test::ProbeResult r = test::run_probe(json::to_compact(*value));
      Window w(r.width, r.height, s);
      bump_repaint_epoch();
      w.show(file.stem().string() + "@" + std::to_string(s), 0, r.frame.display);
      // The same list drawn region by region straight through the rasteriser.
      std::vector<Rect> bounds;
      // One entry per command in the same order, so bounds[i] belongs to commands[i].
      for (const auto& c : r.frame.display.commands) bounds.push_back(command_bounds(c));
      const Pixmap part = rasterise_region(r.frame.display.commands, bounds, 37, 53, 301, 211, s);
      // This label carries no scale: a fixture's three region lines are told apart by their order,
      // 1, 1.5, then 2.
      std::printf("%s-region %016llx\n", file.stem().string().c_str(),
                  (unsigned long long)fnv(part.pixels()));
    }
  }
}

}  // namespace
}  // namespace zib

int main() {
  for (double s : {1.0, 1.5}) {
    zib::glow_sequence(s);
    zib::hover_sequence(s);
    zib::song_sequences(s);
  }
  // Called once, outside the loop, as it goes through its own scales.
  zib::fixtures();
}
