// Click on Record to the take's first audio in the real program: a tone plays
// on the test sound server, Record is clicked with xdotool where the frame
// probe puts it, and the program's own "[take] first audio N ms after the
// press" line (measured from the press it handled) is the reading. An upper
// bound: the program notices the first frame on its next turn after the
// writer put it in the file. Needs Xvfb and the sound server:
// `scripts/with-services build/bench/app/bench_record_latency`.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "platform/files.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    ::pclose(pipe);
  }
  return out;
}

pid_t spawn_quiet(const std::vector<std::string>& args, const fs::path& root) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("APPDATA", (root / "appdata").c_str(), 1);
    ::setenv("LOCALAPPDATA", (root / "local").c_str(), 1);
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::unsetenv("XDG_RUNTIME_DIR");
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// The centre of the Record button in a 1200 x 760 main window.
std::pair<int, int> record_button(const fs::path& root) {
  const fs::path fixture = root / "fixture.json";
  std::ofstream(fixture) << R"({"window": [1200, 760], "settings": {"completedFirstRun": true}})";
  std::istringstream lines(output_of(fmt::format("'{}' '{}'", ZIB_FRAME_PROBE, fixture.string())));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string name;
    double x0, y0, x1, y1;
    if (std::getline(fields, name, '\t') && name == "Record" && fields >> x0 >> y0 >> x1 >> y1)
      return {int((x0 + x1) / 2), int((y0 + y1) / 2)};
  }
  return {-1, -1};
}

// One take: the latency the program logged, in milliseconds (negative: none).
double record_once(const fs::path& root, std::pair<int, int> at) {
  const fs::path data = root / "appdata" / "ZIB Audio Recorder";
  const fs::path log = data / "Diagnostics" / "log.txt";
  fs::remove_all(data);
  fs::create_directories(data);
  std::ofstream(data / "settings.json") << R"({"completedFirstRun":true,"shareUsage":false})";
  const pid_t app = spawn_quiet({ZIB_PROGRAM}, root);
  auto read_log = [&] { return zib::platform::read_file(log).value_or(""); };
  double ms = -1;
  for (int i = 0; i < 500 && read_log().find("[launch] first frame") == std::string::npos; ++i)
    std::this_thread::sleep_for(10ms);
  std::string window = output_of(
      fmt::format("xdotool search --sync --onlyvisible --pid {} --name 'ZIB Audio Recorder'", app));
  window = window.substr(0, window.find('\n'));
  std::this_thread::sleep_for(300ms);  // settled: no start-up work left in the way
  (void)std::system(
      fmt::format("xdotool mousemove --window {} {} {} click 1", window, at.first, at.second)
          .c_str());
  constexpr std::string_view marker = "[take] first audio ";
  for (int i = 0; i < 800 && ms < 0; ++i) {
    const std::string text = read_log();
    if (auto p = text.find(marker); p != std::string::npos) {
      ms = std::atof(text.c_str() + p + marker.size());
    } else {
      std::this_thread::sleep_for(5ms);
    }
  }
  ::kill(app, SIGTERM);
  ::waitpid(app, nullptr, 0);
  return ms;
}

void BM_RecordClickToFirstAudio(benchmark::State& state) {
  if (std::getenv("DISPLAY") == nullptr || std::getenv("PULSE_SERVER") == nullptr) {
    state.SkipWithError("needs Xvfb and the test sound server (scripts/with-services)");
    return;
  }
  std::string pattern = (fs::temp_directory_path() / "zib-bench-XXXXXX").string();
  const fs::path root = ::mkdtemp(pattern.data());
  fs::create_directories(root / "home");
  (void)std::system(fmt::format("sox -q -n -r 48000 -c 2 -b 16 '{}' synth 600 sine 440 vol 0.3",
                                (root / "tone.wav").string())
                        .c_str());
  const pid_t tone = spawn_quiet({"/usr/bin/paplay", (root / "tone.wav").string()}, root);
  const auto at = record_button(root);
  double total = 0;
  int runs = 0;
  for (auto _ : state) {
    const double ms = at.first < 0 ? -1 : record_once(root, at);
    if (ms < 0) {
      state.SkipWithError("no first audio logged");
      break;
    }
    state.SetIterationTime(ms / 1000.0);
    total += ms;
    ++runs;
  }
  if (runs > 0) state.counters["click_to_audio_ms"] = total / runs;
  ::kill(tone, SIGTERM);
  ::waitpid(tone, nullptr, 0);
  fs::remove_all(root);
}
BENCHMARK(BM_RecordClickToFirstAudio)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace
