// The real program under Xvfb and PulseAudio: xdotool clicks a clip row and
// Play where the frame builder puts them, and the speakers' monitor hears the
// clicked clip's tone, not the other clip's.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "caf/caf.h"
#include "draw/frame_probe.h"
#include "platform/files.h"
#include "support/run_tool.h"
#include "support/temp_env.h"

namespace zib {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string zib_path = std::string(ZIB_BINARY_DIR) + "/src/entry/zib";

pid_t spawn(std::vector<std::string> args) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

// Two clips of four seconds: the newest (selected at start) holds 1 kHz, the
// one under it 440 Hz; neither is trimmed.
constexpr const char* kHighId = "C11C0000-0000-4000-8000-000000000001";
constexpr const char* kLowId = "C11C0000-0000-4000-8000-000000000002";
std::string clip_json(const char* id, const char* title, const char* created) {
  return fmt::format(R"({{"id": "{0}", "title": "{1}", "createdAt": "{2}", "duration": 4.0,
      "sourceName": "All audio", "micUsed": false, "masterFile": "{0}.caf",
      "inF": 0.0, "outF": 1.0, "silenceStart": 0.0, "silenceEnd": 0.0, "analyzed": true,
      "analysisVersion": 1000, "masterPeak": 0.5}})",
                     id, title, created);
}
const std::string kLibraryJson =
    fmt::format("[{}, {}]", clip_json(kHighId, "High", "2026-12-02T10:00:00Z"),
                clip_json(kLowId, "Low", "2026-12-01T10:00:00Z"));

void write_tone(const fs::path& path, double hz) {
  constexpr double rate = 48000;
  std::vector<float> samples(std::size_t(4 * rate) * 2);
  for (std::size_t i = 0; i < samples.size() / 2; ++i)
    samples[2 * i] = samples[2 * i + 1] = float(0.5 * std::sin(2 * M_PI * hz * double(i) / rate));
  auto writer = create_caf_writer(path, rate);
  ASSERT_TRUE(writer.has_value()) << writer.error().text;
  ASSERT_TRUE(write_caf_frames(*writer, samples).has_value());
  ASSERT_TRUE(finish_caf_writer(std::move(*writer)).has_value());
}

// The centre of an element's region in the frame the program draws for this library.
std::pair<int, int> centre_of(const std::string& element) {
  const test::ProbeResult probe = test::run_probe(fmt::format(
      R"({{"window": [1200, 760], "scale": 1, "clips": {}, "selected": 1}})", kLibraryJson));
  const auto region = test::find_region(probe.frame.regions, element);
  EXPECT_TRUE(region) << element << " is not in the frame:\n" << probe.regions_tsv;
  if (!region) return {0, 0};
  return {int((region->x0 + region->x1) / 2), int((region->y0 + region->y1) / 2)};
}

struct ClickPlay : ::testing::Test {
  test::TempEnv env;
  fs::path data = env.root() / "appdata" / "ZIB Audio Recorder";
  pid_t app = -1;
  std::string window;

  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr || std::getenv("PULSE_SERVER") == nullptr)
      GTEST_SKIP() << "needs a display (Xvfb) and PulseAudio";
    if (!test::tool_exists("xdotool") || !test::tool_exists("parec") || !test::tool_exists("pactl"))
      GTEST_SKIP() << "needs xdotool, parec and pactl";
    ::unsetenv("XDG_RUNTIME_DIR");  // the instance channel then lives per data folder
    fs::create_directories(data);
    ASSERT_TRUE(platform::write_replace(data / "settings.json", R"({"completedFirstRun": true})",
                                        ".json.tmp"));
    ASSERT_TRUE(platform::write_replace(data / "library.json", kLibraryJson, ".json.tmp"));
    write_tone(data / "Recordings" / fmt::format("{}.caf", kHighId), 1000);
    write_tone(data / "Recordings" / fmt::format("{}.caf", kLowId), 440);
  }
  void TearDown() override {
    if (app > 0) stop(app);
  }
  void start_app() {
    app = spawn({zib_path});
    window = test::shell_output(
        "timeout 10 xdotool search --sync --onlyvisible --name '^ZIB Audio Recorder$' | head -1");
    window = window.substr(0, window.find('\n'));
    ASSERT_FALSE(window.empty()) << "the main window did not show";
  }
  void click(std::pair<int, int> at) {
    test::shell_output(
        fmt::format("xdotool mousemove --window {} {} {} click 1", window, at.first, at.second));
    std::this_thread::sleep_for(300ms);
  }
  std::string log() { return platform::read_file(data / "Diagnostics" / "log.txt").value_or(""); }
};

TEST_F(ClickPlay, AClickOnARowAndOnPlayPlaysThatClipOnTheSpeakers) {
  const auto row = centre_of("Row(1)");
  const auto play = centre_of("Play");

  ASSERT_NO_FATAL_FAILURE(start_app());
  const fs::path heard = env.root() / "heard.raw";
  // What the speakers play, from before the clicks on.
  const pid_t recorder = spawn({"sh", "-c",
                                fmt::format("exec parec -d speakers.monitor --raw --rate=48000 "
                                            "--channels=1 --format=float32le > '{}'",
                                            heard.string())});
  std::this_thread::sleep_for(500ms);
  click(row);
  click(play);
  std::this_thread::sleep_for(2s);
  stop(recorder);

  // Past the silence before the clicks, the monitor carries a steady 440 Hz.
  auto bytes = platform::read_file(heard);
  ASSERT_TRUE(bytes.has_value());
  std::vector<float> mono(bytes->size() / sizeof(float));
  std::memcpy(mono.data(), bytes->data(), mono.size() * sizeof(float));
  std::size_t first = 0;
  while (first < mono.size() && std::abs(mono[first]) < 0.05f) ++first;
  ASSERT_LT(first + 48000, mono.size()) << "the speakers stayed silent";
  // One second from shortly after the sound began: count its rising zero crossings.
  const std::size_t from = first + 4800, to = from + 48000;
  int crossings = 0;
  double energy = 0;
  for (std::size_t i = from + 1; i < to; ++i) {
    if (mono[i - 1] < 0 && mono[i] >= 0) ++crossings;
    energy += double(mono[i]) * mono[i];
  }
  EXPECT_NEAR(crossings, 440, 5);
  EXPECT_GT(std::sqrt(energy / 48000), 0.2);  // a 0.5 sine has an RMS of 0.35
}

// The default output changes while a clip plays: playback goes on from where
// it was on the new default, and the log says so.
TEST_F(ClickPlay, PlaybackFollowsTheDefaultOutput) {
  ASSERT_NO_FATAL_FAILURE(start_app());
  click(centre_of("Play"));
  std::this_thread::sleep_for(1s);
  test::shell_output("pactl set-default-sink micfeed");
  std::string line;
  for (int i = 0; i < 30 && line.empty(); ++i) {
    std::this_thread::sleep_for(100ms);
    const std::string text = log();
    if (auto at = text.find("[player] the output changed"); at != std::string::npos)
      line = text.substr(at, text.find('\n', at) - at);
  }
  test::shell_output("pactl set-default-sink speakers");
  ASSERT_FALSE(line.empty()) << log();
  EXPECT_EQ(line.rfind("[player] the output changed (\"Speakers\" → \"Mic_Feed\"): on from ", 0),
            0u)
      << line;
  // About a second in, read at one of the half-second checks.
  const double at_s = std::stod(line.substr(line.rfind("from ") + 5));
  EXPECT_GT(at_s, 0.8);
  EXPECT_LT(at_s, 2.5);
  EXPECT_EQ(log().find("[player] couldn't play"), std::string::npos) << log();
}

}  // namespace
}  // namespace zib
