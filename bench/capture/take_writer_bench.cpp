// Take writer cost and take start delay.
//
// BM_TakeWriterMinute: one minute of 48 kHz stereo computer sound with a 48 kHz
// microphone arriving in 10-ms bursts, mixed and written to a real master file
// in 10-ms passes; the CPU time per iteration is the writer's cost per minute of
// audio (the counter "core_percent" is that as a share of one core).
//
// BM_TakeStartToFirstFrame: from start_take to the first frame in the master, on
// the sound server in PULSE_SERVER (skipped without one), with an application
// playing; "first_sound_ms" is when its tone first reached the file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <numbers>
#include <thread>

#include "capture/take.h"
#include "capture/take_writer.h"

namespace zib {
namespace {

namespace fs = std::filesystem;

void BM_TakeWriterMinute(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("zib-bench-" + std::to_string(getpid()));
  std::vector<float> piece(960), mic_piece(960);
  for (std::size_t i = 0; i < 480; ++i) {
    piece[2 * i] = piece[2 * i + 1] = 0.3f * float(std::sin(2 * std::numbers::pi * i / 48.0));
    mic_piece[2 * i] = mic_piece[2 * i + 1] =
        0.2f * float(std::sin(2 * std::numbers::pi * i / 96.0));
  }
  int run = 0;
  const std::clock_t cpu_start = std::clock();
  for (auto _ : state) {
    fs::remove_all(dir);
    auto computer = make_sample_ring();
    auto mic = make_sample_ring();
    TakeWriterInputs in;
    in.master_path = dir / ("take" + std::to_string(run++) + ".caf");
    in.rate = 48000;
    in.computer = std::move(computer.reader);
    in.mic = std::move(mic.reader);
    in.mic_step = 1;
    in.shared = std::make_shared<TakeShared>();
    in.stop_requested = std::make_shared<std::atomic<bool>>(false);
    in.log = [](std::string_view) {};
    double clock = 0;
    in.now = [&] { return clock; };
    TakeWriter writer(std::move(in));
    if (!writer.start()) state.SkipWithError("cannot create the master");
    for (int pass = 0; pass < 6000; ++pass) {
      for (std::size_t i = 0; i < 480; ++i) {
        computer.writer.put_frame(piece[2 * i], piece[2 * i + 1]);
        mic.writer.put_frame(mic_piece[2 * i], mic_piece[2 * i + 1]);
      }
      writer.pass();
      clock += 0.01;
    }
    auto result = writer.finish();
    benchmark::DoNotOptimize(result);
  }
  const double cpu_seconds = double(std::clock() - cpu_start) / CLOCKS_PER_SEC;
  fs::remove_all(dir);
  state.counters["core_percent"] = cpu_seconds / double(state.iterations()) / 60.0 * 100.0;
}
BENCHMARK(BM_TakeWriterMinute)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_TakeStartToFirstFrame(benchmark::State& state) {
  if (!std::getenv("PULSE_SERVER")) {
    state.SkipWithError("no sound server in PULSE_SERVER");
    return;
  }
  const fs::path dir = fs::temp_directory_path() / ("zib-bench-start-" + std::to_string(getpid()));
  fs::remove_all(dir);
  // An application outside this process's tree, playing for the whole run.
  const std::string tone = (dir / "tone.wav").string();
  fs::create_directories(dir);
  std::system(("sox -q -n -r 48000 -c 2 " + tone + " synth 30 sine 1000 vol 0.5").c_str());
  std::system(("setsid --fork timeout 20 paplay --latency-msec=20 " + tone).c_str());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  double first_sound_total = 0;
  int runs = 0;
  for (auto _ : state) {
    TakeRequest req;
    req.clip_id = "bench";
    req.master_path = dir / ("start" + std::to_string(runs) + ".caf");
    req.computer_sound = true;
    req.log = [](std::string_view) {};
    const auto t0 = std::chrono::steady_clock::now();
    auto take = start_take(req);
    if (!take) {
      state.SkipWithError(take.error().text.c_str());
      break;
    }
    auto& shared = *(*take)->shared;
    while (shared.frames_written.load() == 0)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    const auto t1 = std::chrono::steady_clock::now();
    while (shared.peak.load() < 0.1f &&
           std::chrono::steady_clock::now() - t0 < std::chrono::seconds(3))
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    const auto t2 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    first_sound_total += std::chrono::duration<double, std::milli>(t2 - t0).count();
    ++runs;
    (void)join_take_writer(**take);
  }
  if (runs > 0) state.counters["first_sound_ms"] = first_sound_total / runs;
  fs::remove_all(dir);
}
BENCHMARK(BM_TakeStartToFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace zib
