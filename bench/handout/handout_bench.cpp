// Copy of a 3-minute 48 kHz clip as WAV, from the request to the moment the
// file is handed to the clipboard: with a cold cache (the render runs on its
// "export" thread) and with a warm one (served from the cache). The clipboard
// itself is a stand-in that notes the call; the desktop's part is microseconds.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "app/app.h"
#include "app/handout.h"
#include "caf/caf.h"
#include "platform/folders.h"

namespace {

namespace fs = std::filesystem;
using namespace zib;

constexpr double kRate = 48'000;
constexpr double kSeconds = 180;

// Wakes the waiting benchmark whenever a render thread posts its result.
struct Wakeup {
  std::mutex mutex;
  std::condition_variable posted;
  bool pending = false;
  void notify() {
    std::lock_guard lock(mutex);
    pending = true;
    posted.notify_one();
  }
  void wait() {
    std::unique_lock lock(mutex);
    posted.wait(lock, [&] { return pending; });
    pending = false;
  }
};

class CountingShell final : public platform::Shell {
 public:
  bool copy_file_to_clipboard(const fs::path&) override {
    ++copies;
    return true;
  }
  bool copy_text_to_clipboard(std::string_view) override { return true; }
  void show_save_dialog(const platform::SaveDialogRequest&, platform::Window*,
                        std::function<void(std::optional<fs::path>)>) override {}
  void reveal_file(const fs::path&) override {}
  bool drag_file_out(platform::Window&, const fs::path&, const platform::DragImage&,
                     std::function<void(bool)>) override {
    return false;
  }
  int copies = 0;
};

class HeadlessLoop final : public platform::EventLoop {
 public:
  explicit HeadlessLoop(std::shared_ptr<platform::EventQueue> queue) : queue_(std::move(queue)) {}
  platform::EventProxy proxy() override { return platform::EventProxy(queue_); }
  Result<void> run(platform::LoopHandler&) override { return {}; }
  void exit() override {}
  Result<std::unique_ptr<platform::Window>> create_window(
      const platform::WindowAttributes&) override {
    return fail(Error::other("headless"));
  }
  double refresh_rate_hz() override { return 0; }
  double scale_factor() override { return 1; }
  std::vector<platform::Monitor> monitors() override { return {}; }
  std::optional<platform::PixelRect> work_area() override { return std::nullopt; }

 private:
  std::shared_ptr<platform::EventQueue> queue_;
};

struct Bench {
  Wakeup wakeup;
  std::shared_ptr<platform::EventQueue> queue =
      std::make_shared<platform::EventQueue>([this] { wakeup.notify(); });
  HeadlessLoop loop{queue};
  std::shared_ptr<CountingShell> shell = std::make_shared<CountingShell>();
  std::unique_ptr<AppState> app;
  fs::path root;

  Bench() {
    char pattern[] = "/tmp/zib-bench-handout-XXXXXX";
    root = ::mkdtemp(pattern);
    for (const char* name : {"APPDATA", "LOCALAPPDATA", "HOME"}) {
      ::setenv(name, (root / name).c_str(), 1);
    }
    Ports ports = system_ports();
    ports.shell = shell;
    app = std::make_unique<AppState>(new_app(loop.proxy(), ports));
    Recording clip;
    clip.id = "BEBEBEBE-0000-4000-8000-000000000180";
    clip.title = "Bench";
    clip.duration = kSeconds;
    clip.master_file = clip.id + ".caf";
    clip.bpm = 120;
    clip.key = "A minor";
    fs::create_directories(recordings_dir());
    std::vector<float> samples(static_cast<std::size_t>(kRate * kSeconds) * 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      samples[i] = 0.3f * static_cast<float>(std::sin(i * 0.013));
    }
    auto writer = create_caf_writer(recordings_dir() / clip.master_file, kRate);
    (void)write_caf_frames(*writer, samples);
    (void)finish_caf_writer(std::move(*writer));
    app->library.records.push_back(clip);
  }
  ~Bench() {
    app.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // One Copy, served when its render (if any) has come back.
  void copy() {
    const int before = shell->copies;
    hand_out_clip(*app, 0, handout::Copy{});
    while (shell->copies == before) {
      wakeup.wait();
      while (auto e = queue->pop()) {
        handle_app_event(*app, loop, std::move(*static_cast<AppEvent*>(e.get())));
      }
    }
  }
};

Bench& bench() {
  static Bench b;
  return b;
}

void BM_CopyColdCache(benchmark::State& state) {
  Bench& b = bench();
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A new title is a new key: nothing cached, a fresh render.
    b.app->library.records[0].title = "Bench " + std::to_string(++n);
    state.ResumeTiming();
    b.copy();
  }
}
BENCHMARK(BM_CopyColdCache)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_CopyWarmCache(benchmark::State& state) {
  Bench& b = bench();
  b.copy();  // rendered once
  for (auto _ : state) b.copy();
}
BENCHMARK(BM_CopyWarmCache)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
