// What the accessibility tree costs a main-window frame: the real window under
// a display (run it under Xvfb and a D-Bus session, with and without the
// accessibility bus and registry, to compare), frames of a 30-clip library.
// Frame: nobody listens (the bridge stays asleep, as with no screen reader).
// FrameListening: a client listens, so every frame builds the tree and
// compares it with the last one handed over.
#include <benchmark/benchmark.h>
#include <glib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "app/app.h"
#include "model/library.h"
#include "platform/event_loop.h"
#include "platform/files.h"

namespace {

namespace fs = std::filesystem;

struct Listening final : zib::platform::A11yAdapter {
  int updates = 0;
  bool active() const override { return true; }
  void update(const zib::platform::A11yTree&) override { ++updates; }
};

struct Program {
  std::unique_ptr<zib::platform::EventLoop> loop;
  std::unique_ptr<zib::AppState> app;
};

Program& program() {
  static Program p = [] {
    std::string pattern = (fs::temp_directory_path() / "zib-bench-XXXXXX").string();
    const fs::path root = ::mkdtemp(pattern.data());
    ::setenv("APPDATA", (root / "appdata").c_str(), 1);
    ::setenv("LOCALAPPDATA", (root / "local").c_str(), 1);
    const fs::path data = root / "appdata" / "ZIB Audio Recorder";
    fs::create_directories(data);
    if (!zib::platform::write_replace(data / "settings.json", R"({"completedFirstRun": true})",
                                      ".tmp"))
      std::abort();
    zib::ClipLibrary library;
    library.path = data / "library.json";
    for (int i = 0; i < 30; ++i) {
      zib::Recording r;
      r.id = fmt::format("{:08X}-0000-4000-8000-{:012X}", i, i);
      r.title = fmt::format("Clip {}", i + 1);
      r.created_at = fmt::format("2024-01-{:02}T10:00:00Z", 1 + i % 28);
      r.duration = 30 + i;
      r.master_file = r.id + ".caf";
      r.key = "A minor";
      r.bpm = 120;
      library.records.push_back(r);
    }
    if (!zib::write_library_json(library)) std::abort();
    Program p;
    auto loop = zib::platform::create_event_loop();
    if (!loop) std::abort();
    p.loop = std::move(*loop);
    p.app = std::make_unique<zib::AppState>(zib::new_app(p.loop->proxy(), zib::system_ports()));
    zib::first_start(*p.app, *p.loop);
    if (!p.app->main_window) std::abort();
    return p;
  }();
  return p;
}

// What the toolkit has pending (the accessibility bridge's D-Bus traffic among it).
void pump() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

void Frame(benchmark::State& state) {
  zib::AppState& app = *program().app;
  for (auto _ : state) {
    zib::on_redraw(app);
    pump();
  }
  // Whether something woke the bridge without a client asking (it must not).
  state.counters["bridge_active"] = app.a11y.main_adapter && app.a11y.main_adapter->active();
}
BENCHMARK(Frame)->Unit(benchmark::kMicrosecond)->MinTime(2);

void FrameListening(benchmark::State& state) {
  zib::AppState& app = *program().app;
  auto saved = std::move(app.a11y.main_adapter);
  app.a11y.main_adapter = std::make_unique<Listening>();
  app.a11y.main_sent.reset();
  for (auto _ : state) {
    zib::on_redraw(app);
    pump();
  }
  app.a11y.main_adapter = std::move(saved);
}
BENCHMARK(FrameListening)->Unit(benchmark::kMicrosecond)->MinTime(2);

}  // namespace
