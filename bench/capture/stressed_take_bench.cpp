// The long capture check: a 60-second take of one application (1 kHz) while
// `stress-ng --cpu 8` loads the machine and another application plays 440 Hz.
// Needs the sound server in PULSE_SERVER (scripts/with-services); the length can
// be changed with ZIB_STRESS_SECONDS. Counters: frames and their difference from
// the expected count, the longest gap in the tone's envelope (2.5-ms steps),
// and how far below the tone the other application stays.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <thread>

#include "caf/caf.h"
#include "capture/take.h"

extern char** environ;

namespace zib {
namespace {

namespace fs = std::filesystem;

pid_t spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

double level(const std::vector<float>& s, double freq, std::size_t from, std::size_t to) {
  const double w = 2 * std::numbers::pi * freq / 48000, coeff = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (std::size_t i = from; i < to; ++i) {
    const double s0 = s[2 * i] + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return 2 * std::sqrt(std::max(s1 * s1 + s2 * s2 - coeff * s1 * s2, 0.0)) / double(to - from);
}

void BM_StressedOneAppTake(benchmark::State& state) {
  if (!std::getenv("PULSE_SERVER")) {
    state.SkipWithError("no sound server in PULSE_SERVER");
    return;
  }
  const int seconds =
      std::getenv("ZIB_STRESS_SECONDS") ? std::atoi(std::getenv("ZIB_STRESS_SECONDS")) : 60;
  const fs::path dir = fs::temp_directory_path() / ("zib-stress-" + std::to_string(getpid()));
  fs::create_directories(dir);
  for (int f : {1000, 440})
    std::system(("sox -q -n -r 44100 -c 2 " + (dir / (std::to_string(f) + ".wav")).string() +
                 " synth " + std::to_string(seconds + 10) + " sine " + std::to_string(f) +
                 " vol 0.5")
                    .c_str());
  for (auto _ : state) {
    const pid_t load = spawn(
        {"stress-ng", "--quiet", "--cpu", "8", "--timeout", std::to_string(seconds + 5) + "s"});
    const pid_t target = spawn({"paplay", "--latency-msec=20", (dir / "1000.wav").string()});
    const pid_t other = spawn({"paplay", "--latency-msec=20", (dir / "440.wav").string()});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    TakeRequest req;
    req.clip_id = "stress";
    req.master_path = dir / "take.caf";
    req.computer_sound = true;
    req.application = AudioSession{"", "", {std::uint32_t(target)}, true};
    req.log = [](std::string_view) {};
    auto take = start_take(req);
    if (!take) {
      state.SkipWithError(take.error().text.c_str());
    } else {
      std::this_thread::sleep_for(std::chrono::seconds(seconds));
      auto result = join_take_writer(**take);
      auto audio = read_caf_file(req.master_path);
      if (!result || !audio) {
        state.SkipWithError("the take failed");
      } else {
        const auto& s = audio->samples;
        const std::size_t frames = s.size() / 2;
        std::size_t onset = 0;
        while (onset + 480 <= frames && level(s, 1000, onset, onset + 480) < 0.1) onset += 480;
        // The envelope in 2.5-ms steps (120 frames, 2.5 periods of the tone): a
        // step whose peak stays below 0.1 is silent.
        std::size_t gap = 0, longest = 0;
        for (std::size_t i = onset; i + 120 <= frames - 4800; i += 120) {
          float peak = 0;
          for (std::size_t k = i; k < i + 120; ++k) peak = std::max(peak, std::abs(s[2 * k]));
          gap = peak < 0.1f ? gap + 120 : 0;
          longest = std::max(longest, gap);
        }
        state.counters["frames"] = double(frames);
        state.counters["frames_off_expected"] = double(frames) - seconds * 48000.0;
        state.counters["onset_ms"] = onset / 48.0;
        state.counters["longest_gap_ms"] = longest / 48.0;
        state.counters["other_below_db"] =
            20 * std::log10(level(s, 1000, onset, frames) /
                            std::max(level(s, 440, onset, frames), 1e-12));
      }
    }
    stop(other);
    stop(target);
    stop(load);
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_StressedOneAppTake)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
}  // namespace zib
