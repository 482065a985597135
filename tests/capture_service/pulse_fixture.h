// Helpers for tests against the private sound server that scripts/services.d
// starts: its address comes in PULSE_SERVER, applications are `paplay`
// processes with known ids, changes go through `pactl`, and captured audio is
// judged by the level of single tones (Goertzel).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace zib::testing {

inline bool have_test_server() {
  const char* s = std::getenv("PULSE_SERVER");
  const char* d = std::getenv("ZIB_PULSE_DIR");
  return s && d && *s && *d;
}

#define ZIB_REQUIRE_SERVER()               \
  if (!::zib::testing::have_test_server()) \
  GTEST_SKIP() << "no test sound server (scripts/with-services)"

// A child process from an argument vector; stopped by its id.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  pid_t pid() const { return pid_; }
  int wait() {
    int status = 0;
    if (pid_ > 0) waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    wait();
  }

 private:
  pid_t pid_ = -1;
};

inline int run(std::vector<std::string> args) {
  Child c(std::move(args));
  int status = c.wait();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What a shell command line (fixed by the test) prints.
inline std::string command_output(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  return out;
}

inline std::string pactl_output(const std::string& args) {
  return command_output("pactl " + args);
}

inline std::filesystem::path tone_file(double freq) {
  auto path = std::filesystem::path(std::getenv("ZIB_PULSE_DIR")) /
              ("tone" + std::to_string(int(freq)) + ".wav");
  if (!std::filesystem::exists(path))
    run({"sox", "-q", "-n", "-r", "44100", "-c", "2", path.string(), "synth", "60", "sine",
         std::to_string(freq), "vol", "0.5"});
  return path;
}

// A player application, started by this process, playing a tone on the default
// sink (or `sink`).
inline std::unique_ptr<Child> play_tone(double freq, const std::string& sink = "") {
  std::vector<std::string> args{"paplay", "--latency-msec=20"};
  if (!sink.empty()) args.push_back("--device=" + sink);
  args.push_back(tone_file(freq).string());
  auto child = std::make_unique<Child>(args);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return child;
}

// The amplitude of a sine at `freq` in one channel of interleaved audio.
inline double tone_level(const std::vector<float>& s, std::size_t channels, std::size_t channel,
                         double freq, double rate, std::size_t from = 0,
                         std::size_t to = SIZE_MAX) {
  to = std::min(to, s.size() / channels);
  if (to <= from) return 0;
  const double w = 2 * std::numbers::pi * freq / rate, coeff = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (std::size_t i = from; i < to; ++i) {
    const double s0 = s[i * channels + channel] + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  return 2 * std::sqrt(std::max(power, 0.0)) / double(to - from);
}

// The level a tone holds over most of [from, to): the median of its level in
// 100 ms blocks. On a loaded machine a sound server can skip a moment of a
// stream (silence, or the tone resuming at another phase), and one coherent sum
// over seconds would read that as a much quieter tone; the median ignores the
// few blocks a glitch touches and still sees a tone that is missing or at the
// wrong level.
inline double steady_tone_level(const std::vector<float>& s, std::size_t channels,
                                std::size_t channel, double freq, double rate, std::size_t from = 0,
                                std::size_t to = SIZE_MAX) {
  to = std::min(to, s.size() / channels);
  const auto block = static_cast<std::size_t>(rate / 10);
  std::vector<double> levels;
  for (std::size_t at = from; at + block <= to; at += block)
    levels.push_back(tone_level(s, channels, channel, freq, rate, at, at + block));
  if (levels.empty()) return tone_level(s, channels, channel, freq, rate, from, to);
  std::nth_element(levels.begin(), levels.begin() + levels.size() / 2, levels.end());
  return levels[levels.size() / 2];
}

// A player that is not in this process's tree (started through setsid --fork,
// it belongs to init); it ends by itself after `seconds`.
inline void play_tone_detached(double freq, int seconds) {
  run({"setsid", "--fork", "timeout", std::to_string(seconds), "paplay", "--latency-msec=20",
       tone_file(freq).string()});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

// Keeps a sink at sound-card latency while it lives (see the service script).
inline std::unique_ptr<Child> keep_sink_latency_low(const std::string& sink) {
  return std::make_unique<Child>(std::vector<std::string>{
      "sh", "-c",
      "exec pacat --raw --rate=48000 --channels=2 --format=float32le --latency-msec=10 -d " + sink +
          " </dev/zero"});
}

inline double db(double a, double b) {
  return 20 * std::log10(std::max(a, 1e-12) / std::max(b, 1e-12));
}

}  // namespace zib::testing
