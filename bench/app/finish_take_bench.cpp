// Stop to the clip in the list for a 10-minute take: `finish_take` over a
// synthetic take result (48 kHz, 120,000 peaks) into a library of 1,000 clips,
// then the library save and the peaks file on disk. The capture side is a
// stand-in that hands the result back at once, so only the UI thread's work counts.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "app/app.h"
#include "app/record.h"
#include "model/clip_id.h"
#include "platform/folders.h"

namespace {

namespace fs = std::filesystem;

class ReadyTake final : public zib::TakeHandle {
 public:
  explicit ReadyTake(zib::TakeResult r) : result_(std::move(r)) {}
  std::shared_ptr<zib::TakeShared> shared() const override { return shared_; }
  zib::Result<zib::TakeResult> join() override { return result_; }

 private:
  std::shared_ptr<zib::TakeShared> shared_ = std::make_shared<zib::TakeShared>();
  zib::TakeResult result_;
};

// Threads are not started: the analysis of the new clip is not part of the stop.
class NoThreads final : public zib::Spawner {
 public:
  bool spawn(std::string, std::function<void()>) override { return true; }
};

zib::TakeResult ten_minutes() {
  zib::TakeResult r;
  r.rate = 48000;
  r.frames = 600 * 48000;
  r.peaks.resize(600 * 200);
  for (std::size_t i = 0; i < r.peaks.size(); ++i) r.peaks[i] = float(i % 100) / 100.0f;
  r.peak = 0.99f;
  r.lead_in_fraction = 0.01;
  r.tail_fraction = 0.02;
  return r;
}

void BM_StopToClipInTheList(benchmark::State& state) {
  std::string pattern = (fs::temp_directory_path() / "zib-bench-XXXXXX").string();
  const fs::path root = ::mkdtemp(pattern.data());
  ::setenv("APPDATA", (root / "appdata").c_str(), 1);
  zib::AppState app;
  app.ports = zib::system_ports();
  app.ports.spawner = std::make_shared<NoThreads>();
  app.data_dir = zib::data_dir();
  app.library.path = app.data_dir / "library.json";
  for (int i = 0; i < 1000; ++i) {
    zib::Recording r;
    r.id = zib::new_clip_id();
    r.title = fmt::format("Clip {}", i + 1);
    r.created_at = "2024-05-01T09:07:33Z";
    r.duration = 30;
    r.master_file = r.id + ".caf";
    r.peaks_file = r.id + ".peaks";
    app.library.records.push_back(r);
  }
  const zib::TakeResult result = ten_minutes();
  for (auto _ : state) {
    state.PauseTiming();
    zib::RunningTake take;
    take.handle = std::make_unique<ReadyTake>(result);
    take.request.clip_id = zib::new_clip_id();
    take.request.master_path = zib::recordings_dir() / (take.request.clip_id + ".caf");
    take.request.computer_sound = true;
    app.record.take = std::move(take);
    state.ResumeTiming();
    zib::finish_take(app);
    zib::save_library_now(app);
    state.PauseTiming();
    app.library.records.erase(app.library.records.begin());
    state.ResumeTiming();
  }
  fs::remove_all(root);
}
BENCHMARK(BM_StopToClipInTheList)->Unit(benchmark::kMillisecond);

}  // namespace
