// Time from the start of the real program to its first presented frame, with a
// library of 5,000 clips (and none). Needs a display: run it under Xvfb, for
// example `scripts/with-services build/bench/app/bench_launch`. The program
// itself measures the time (its "[launch] first frame N ms" log line, counted
// from its own process start); the benchmark reports that number.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "model/library.h"
#include "platform/files.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

zib::Recording bench_clip(int i) {
  zib::Recording r;
  r.id = fmt::format("{:08X}-0000-4000-8000-{:012X}", i, i);
  r.title = fmt::format("Clip {}", i + 1);
  r.created_at =
      fmt::format("2024-{:02}-{:02}T{:02}:{:02}:00Z", 1 + i % 12, 1 + i % 28, i % 24, i % 60);
  r.duration = 30 + i % 100;
  r.master_file = r.id + ".caf";
  r.peaks_file = r.id + ".peaks";
  r.master_peak = 0.5;
  r.analyzed = true;
  r.key = "A minor";
  r.bpm = 120;
  r.analysis_version = 26;
  r.tempo_bpm = 120.0;
  return r;
}

// A data folder holding a library of `clips` clips.
fs::path make_profile(int clips) {
  std::string pattern = (fs::temp_directory_path() / "zib-bench-XXXXXX").string();
  fs::path root = ::mkdtemp(pattern.data());
  zib::ClipLibrary library;
  library.path = root / "appdata" / "ZIB Audio Recorder" / "library.json";
  for (int i = 0; i < clips; ++i) library.records.push_back(bench_clip(i));
  if (!zib::write_library_json(library)) std::abort();
  return root;
}

// One start: the first-frame time the program logged, in milliseconds.
double launch_once(const fs::path& root) {
  fs::path log = root / "appdata" / "ZIB Audio Recorder" / "Diagnostics" / "log.txt";
  std::error_code ec;
  fs::remove(log, ec);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("APPDATA", (root / "appdata").c_str(), 1);
    ::setenv("LOCALAPPDATA", (root / "local").c_str(), 1);
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::unsetenv("XDG_RUNTIME_DIR");
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::execl(ZIB_PROGRAM, ZIB_PROGRAM, nullptr);
    ::_exit(127);
  }
  double ms = -1;
  constexpr std::string_view marker = "[launch] first frame ";
  for (int i = 0; i < 1000 && ms < 0; ++i) {
    std::string text = zib::platform::read_file(log).value_or("");
    if (auto at = text.find(marker); at != std::string::npos) {
      ms = std::atof(text.c_str() + at + marker.size());
    } else {
      std::this_thread::sleep_for(5ms);
    }
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  return ms;
}

void BM_StartToFirstFrame(benchmark::State& state) {
  if (std::getenv("DISPLAY") == nullptr) {
    state.SkipWithError("needs a display (run under Xvfb)");
    return;
  }
  fs::path root = make_profile(static_cast<int>(state.range(0)));
  double total = 0;
  int runs = 0;
  for (auto _ : state) {
    double ms = launch_once(root);
    if (ms < 0) {
      state.SkipWithError("no first frame within 5 s");
      break;
    }
    state.SetIterationTime(ms / 1000.0);
    total += ms;
    ++runs;
  }
  if (runs > 0) state.counters["first_frame_ms"] = total / runs;
  fs::remove_all(root);
}
BENCHMARK(BM_StartToFirstFrame)
    ->Arg(0)
    ->Arg(5000)
    ->UseManualTime()
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond);

}  // namespace
