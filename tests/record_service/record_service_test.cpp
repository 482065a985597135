// End to end: the real program under Xvfb with the private sound server. Two
// applications play a 440 Hz and a 1 kHz tone; the settings choose the first
// one; Record is clicked with xdotool where the frame probe puts it, and again
// three seconds later. The new clip must be listed as "Clip 1", hold the first
// tone and not the second, and be analysed within its deadline.
#include <fcntl.h>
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
#include <functional>
#include <numbers>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "analysis/queue.h"
#include "capture/app_sessions.h"
#include "draw/frame_probe.h"
#include "model/library.h"
#include "platform/files.h"
#include "support/child_process.h"
#include "support/run_tool.h"
#include "support/temp_env.h"

namespace zib {
namespace {

using test::eventually;
using test::spawn;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string zib_path = std::string(ZIB_BINARY_DIR) + "/src/entry/zib";

std::string quoted(const fs::path& p) {
  return "'" + p.string() + "'";
}

// The power of one frequency in mono samples (Goertzel), per sample.
double tone_power(const std::vector<float>& x, double rate, double hz) {
  const double w = 2 * std::numbers::pi * hz / rate, c = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (float v : x) {
    const double s = v + c * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
  return power / (static_cast<double>(x.size()) * static_cast<double>(x.size()));
}

struct RecordEndToEnd : ::testing::Test {
  test::TempEnv env;
  fs::path data = env.root() / "appdata" / "ZIB Audio Recorder";
  fs::path work = env.root() / "work";
  std::vector<pid_t> running;

  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (Xvfb)";
    if (std::getenv("PULSE_SERVER") == nullptr) GTEST_SKIP() << "needs the test sound server";
    for (const char* tool : {"xdotool", "sox", "paplay", "ffprobe", "ffmpeg"})
      if (!test::tool_exists(tool)) GTEST_SKIP() << "needs " << tool;
    ::unsetenv("XDG_RUNTIME_DIR");  // the instance channel goes to the abstract namespace
    fs::create_directories(work);
  }
  void TearDown() override {
    for (pid_t p : running) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
  }
  std::string log() { return platform::read_file(data / "Diagnostics" / "log.txt").value_or(""); }

  // A copy of paplay under its own name playing a tone: an application of its
  // own. The name keeps "play" in it: the same binary is pacat (raw samples) otherwise.
  std::string play_tone(const std::string& name, int hz) {
    const fs::path wav = work / (name + ".wav");
    const fs::path player = work / name;
    EXPECT_EQ(std::system(fmt::format("sox -q -n -r 48000 -c 2 -b 16 {} synth 60 sine {} vol 0.5",
                                      quoted(wav), hz)
                              .c_str()),
              0);
    fs::copy_file("/usr/bin/paplay", player);
    running.push_back(spawn({player.string(), wav.string()}, work / (name + ".log")));
    return application_key(player.string());
  }

  // The middle of an element's region in the main window's frame, logical pixels.
  // With `with_clip`, the frame of a library whose first clip is selected.
  std::pair<int, int> centre_of(const std::string& element, bool with_clip = false) {
    const auto probe = test::run_probe(
        with_clip ? R"({"window": [1200, 760], "scale": 1, "generated_clips": 1, "selected": 0,
                        "settings": {"completedFirstRun": true}})"
                  : R"({"window": [1200, 760], "scale": 1,
                        "settings": {"completedFirstRun": true}})");
    std::istringstream lines(probe.regions_tsv);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string name;
      double x0, y0, x1, y1;
      if (std::getline(fields, name, '\t') && name == element && fields >> x0 >> y0 >> x1 >> y1)
        return {static_cast<int>((x0 + x1) / 2), static_cast<int>((y0 + y1) / 2)};
    }
    ADD_FAILURE() << element << " is not in the frame";
    return {0, 0};
  }

  // The middle of an element's region in the frame of a given probe fixture.
  std::pair<int, int> centre_in(const std::string& fixture, const std::string& element) {
    const auto probe = test::run_probe(fixture);
    std::istringstream lines(probe.regions_tsv);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string name;
      double x0, y0, x1, y1;
      if (std::getline(fields, name, '\t') && name == element && fields >> x0 >> y0 >> x1 >> y1)
        return {static_cast<int>((x0 + x1) / 2), static_cast<int>((y0 + y1) / 2)};
    }
    ADD_FAILURE() << element << " is not in the frame of " << fixture;
    return {0, 0};
  }

  void click(const std::string& window, const std::string& element, bool with_clip = false) {
    const auto [x, y] = centre_of(element, with_clip);
    ASSERT_EQ(std::system(
                  fmt::format("xdotool mousemove --window {} {} {} click 1", window, x, y).c_str()),
              0);
  }

  std::optional<Recording> clip_titled(const std::string& title) {
    const auto text = platform::read_file(data / "library.json");
    if (!text) return std::nullopt;
    auto records = parse_library_text(*text);
    if (!records) return std::nullopt;
    for (const Recording& r : *records)
      if (r.title == title) return r;
    return std::nullopt;
  }
};

TEST_F(RecordEndToEnd, RecordsTheChosenApplicationAndAnalysesTheClip) {
  const std::string first = play_tone("play-a", 440);
  (void)play_tone("play-b", 1000);
  // Both players must be heard by the server before the program looks.
  ASSERT_TRUE(eventually(
      [] {
        return test::shell_output("pactl list sink-inputs | grep -c 'process.binary = \"play-'") ==
               "2\n";
      },
      10s));

  fs::create_directories(data);
  ASSERT_TRUE(platform::write_replace(
      data / "settings.json",
      fmt::format(R"({{"completedFirstRun":true,"shareUsage":false,"macSoundOn":true,)"
                  R"("micOn":false,"sourceBundleID":"{}","sourceName":"Tone A"}})",
                  first),
      ".tmp"));
  const fs::path errors = work / "zib.log";
  const pid_t app = spawn({zib_path}, errors);
  running.push_back(app);
  ASSERT_TRUE(
      eventually([&] { return log().find("[launch] first frame") != std::string::npos; }, 10s))
      << log();
  const std::string window = test::shell_output(fmt::format(
      "xdotool search --sync --onlyvisible --pid {} --name 'ZIB Audio Recorder' | head -n1", app));
  ASSERT_FALSE(window.empty());
  const std::string wid = window.substr(0, window.find('\n'));

  click(wid, "Record");
  ASSERT_TRUE(eventually([&] { return log().find("[take] first audio") != std::string::npos; }, 8s))
      << log();
  std::this_thread::sleep_for(3s);
  click(wid, "Record");

  std::optional<Recording> clip;
  ASSERT_TRUE(eventually([&] { return (clip = clip_titled("Clip 1")).has_value(); }, 5s)) << log();
  EXPECT_EQ(clip->source_bundle_id, first);
  EXPECT_EQ(clip->source_name, "play-a");  // the application's own name, as listed
  EXPECT_NEAR(clip->duration, 3.0, 0.6);
  const fs::path master = data / "Recordings" / clip->master_file;
  ASSERT_TRUE(fs::exists(master));
  EXPECT_TRUE(fs::exists(data / "Peaks" / *clip->peaks_file));

  // The master as ffprobe sees it, and its level at each tone.
  const std::string stream = test::shell_output(fmt::format(
      "ffprobe -v error -show_entries stream=codec_name,channels -of csv=p=0 {}", quoted(master)));
  EXPECT_NE(stream.find("pcm_f32"), std::string::npos) << stream;
  EXPECT_NE(stream.find(",2"), std::string::npos) << stream;
  const std::string raw = test::shell_output(
      fmt::format("ffmpeg -v error -i {} -ac 1 -ar 48000 -f f32le -", quoted(master)));
  std::vector<float> mono(raw.size() / sizeof(float));
  std::memcpy(mono.data(), raw.data(), mono.size() * sizeof(float));
  ASSERT_GT(mono.size(), 48000u);
  // The first tenth of a second may be the start's silence.
  std::vector<float> body(mono.begin() + 4800, mono.end());
  const double at_440 = tone_power(body, 48000, 440), at_1k = tone_power(body, 48000, 1000);
  EXPECT_GT(at_440, 0.01) << "440 Hz power " << at_440;
  EXPECT_LT(at_1k, at_440 / 1000) << "1 kHz power " << at_1k << " against " << at_440;

  // The analysis arrives within the helper's own deadline.
  const auto limit = helper_deadline(*clip) + 10s;
  ASSERT_TRUE(eventually(
      [&] {
        clip = clip_titled("Clip 1");
        return clip && clip->analysis_version;
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(limit)))
      << log();

  const auto at = log().find("[take] first audio");
  std::printf("%s\n", log().substr(at, log().find('\n', at) - at).c_str());

  // The new clip is selected: a click on Play plays it on the sink, which the
  // sink's monitor hears once the tone players are gone.
  for (pid_t player : {running[0], running[1]}) {
    ::kill(player, SIGKILL);
    ::waitpid(player, nullptr, 0);
  }
  running.erase(running.begin(), running.begin() + 2);
  const fs::path heard = work / "heard.raw";
  const pid_t monitor = spawn({"/bin/sh", "-c",
                               fmt::format("exec parec -d @DEFAULT_MONITOR@ --raw --rate=48000 "
                                           "--channels=1 --format=float32le > {}",
                                           quoted(heard))},
                              work / "parec.log");
  std::this_thread::sleep_for(500ms);
  click(wid, "Play", true);
  std::this_thread::sleep_for(2s);
  ::kill(monitor, SIGTERM);
  ::waitpid(monitor, nullptr, 0);
  const std::string played = platform::read_file(heard).value_or("");
  std::vector<float> out(played.size() / sizeof(float));
  std::memcpy(out.data(), played.data(), out.size() * sizeof(float));
  ASSERT_GT(out.size(), 48000u) << log();
  const double out_440 = tone_power(out, 48000, 440), out_1k = tone_power(out, 48000, 1000);
  EXPECT_GT(out_440, 0.001) << "the sink's monitor heard no 440 Hz: " << out_440 << "\n" << log();
  EXPECT_LT(out_1k, out_440 / 100) << out_1k;

  // A picture of the window at the end, the clip selected, for the eyes.
  const fs::path picture = fs::path(ZIB_BINARY_DIR) / "test-output" / "record-end.png";
  fs::create_directories(picture.parent_path());
  EXPECT_EQ(std::system(fmt::format("xwd -silent -id {} > {} && {}/scripts/xwd-to-png {} {}", wid,
                                    quoted(work / "end.xwd"), ZIB_SOURCE_DIR,
                                    quoted(work / "end.xwd"), quoted(picture))
                            .c_str()),
            0);
  EXPECT_GT(fs::file_size(picture), 10'000u);
}

// Without a sound server a press of Record says so in an alert card and the
// window goes on answering: the next press tries again.
TEST_F(RecordEndToEnd, WithoutASoundServerRecordSaysSoAndTheWindowGoesOn) {
  const std::string server = std::getenv("PULSE_SERVER");
  ::setenv("PULSE_SERVER", (work / "no-server").c_str(), 1);
  fs::create_directories(data);
  ASSERT_TRUE(platform::write_replace(data / "settings.json",
                                      R"({"completedFirstRun":true,"shareUsage":false})", ".tmp"));
  const pid_t app = spawn({zib_path}, work / "zib.log");
  ::setenv("PULSE_SERVER", server.c_str(), 1);
  running.push_back(app);
  ASSERT_TRUE(
      eventually([&] { return log().find("[launch] first frame") != std::string::npos; }, 10s))
      << log();
  std::string window = test::shell_output(fmt::format(
      "xdotool search --sync --onlyvisible --pid {} --name 'ZIB Audio Recorder' | head -n1", app));
  window = window.substr(0, window.find('\n'));
  ASSERT_FALSE(window.empty());
  auto count = [&](std::string_view what) {
    const std::string text = log();
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  constexpr std::string_view alert = "[alert] Couldn’t start recording — ";
  click(window, "Record");
  ASSERT_TRUE(eventually([&] { return count(alert) == 1; }, 15s)) << log();
  const std::string text = log();
  const auto at = text.find(alert);
  const std::string body = text.substr(at + alert.size(), text.find('\n', at) - at - alert.size());
  EXPECT_EQ(body, "the sound server isn't reachable.");
  EXPECT_EQ(count("[take] couldn't start: "), 1u);
  // The alert card shows in its popup; Enter answers it and the window goes on.
  std::string popup;
  ASSERT_TRUE(eventually(
      [&] {
        popup = test::shell_output(fmt::format(
            "xdotool search --all --onlyvisible --pid {} --name '^ZIB$' | head -n1", app));
        return !popup.empty();
      },
      5s))
      << log();
  (void)test::shell_output("xdotool key Return");
  EXPECT_TRUE(eventually(
      [&] {
        return test::shell_output(
                   fmt::format("xdotool search --all --onlyvisible --pid {} --name '^ZIB$'", app))
            .empty();
      },
      5s));
  click(window, "Record");
  EXPECT_TRUE(eventually([&] { return count(alert) == 2; }, 15s)) << log();
  EXPECT_FALSE(fs::exists(data / "library.json") &&
               platform::read_file(data / "library.json").value_or("").find("Clip") !=
                   std::string::npos);
}

// The Source picker opened with a click lists both players by name; a click on
// one makes it the source, in the settings and on the Source button.
TEST_F(RecordEndToEnd, TheSourcePickerChoosesAnApplicationWithAClick) {
  const std::string first = play_tone("play-a", 440);
  const std::string second = play_tone("play-b", 1000);
  ASSERT_TRUE(eventually(
      [] {
        return test::shell_output("pactl list sink-inputs | grep -c 'process.binary = \"play-'") ==
               "2\n";
      },
      10s));
  fs::create_directories(data);
  ASSERT_TRUE(platform::write_replace(
      data / "settings.json",
      R"({"completedFirstRun":true,"shareUsage":false,"macSoundOn":true,"micOn":false})", ".tmp"));
  const pid_t app = spawn({zib_path}, work / "zib.log");
  running.push_back(app);
  ASSERT_TRUE(
      eventually([&] { return log().find("[launch] first frame") != std::string::npos; }, 10s))
      << log();
  std::string wid = test::shell_output(fmt::format(
      "xdotool search --sync --onlyvisible --pid {} --name 'ZIB Audio Recorder' | head -n1", app));
  wid = wid.substr(0, wid.find('\n'));
  ASSERT_FALSE(wid.empty());

  click(wid, "Source");
  std::this_thread::sleep_for(1500ms);  // the picker lists what the server reports
  // Where the first player's row lies once the picker shows what plays, in the
  // server's order, one row an application (the test's own sound server plays
  // two streams of one program too).
  std::string apps;
  std::set<std::string> listed;
  std::istringstream binaries(test::shell_output(
      "pactl list sink-inputs | sed -n 's/.*application.process.binary = \"\\(.*\\)\"/\\1/p'"));
  for (std::string binary; std::getline(binaries, binary);) {
    if (!listed.insert(binary).second) continue;
    const std::string id = binary == "play-a"   ? first
                           : binary == "play-b" ? second
                                                : "/usr/bin/" + binary;
    apps += fmt::format(R"({}{{"name": "{}", "id": "{}", "playing": true}})",
                        apps.empty() ? "" : ",", binary, id);
  }
  const std::string picker = fmt::format(
      R"({{"window": [1200, 760], "scale": 1, "settings": {{"completedFirstRun": true}},
          "open": {{"picker": true}}, "picker": {{"apps": [{}]}}}})",
      apps);
  const auto [x, y] = centre_in(picker, fmt::format("App(\"{}\")", first));
  const fs::path shown = fs::path(ZIB_BINARY_DIR) / "test-output" / "picker-open.png";
  fs::create_directories(shown.parent_path());
  EXPECT_EQ(std::system(fmt::format("xwd -silent -id {} > {} && {}/scripts/xwd-to-png {} {}", wid,
                                    quoted(work / "picker.xwd"), ZIB_SOURCE_DIR,
                                    quoted(work / "picker.xwd"), quoted(shown))
                            .c_str()),
            0);
  ASSERT_EQ(
      std::system(fmt::format("xdotool mousemove --window {} {} {} click 1", wid, x, y).c_str()),
      0);
  std::string settings;
  EXPECT_TRUE(eventually(
      [&] {
        settings = platform::read_file(data / "settings.json").value_or("");
        return settings.find(first) != std::string::npos;
      },
      5s))
      << settings << "\n"
      << log();
  EXPECT_NE(settings.find(R"("sourceName": "play-a")"), std::string::npos) << settings;
}

}  // namespace
}  // namespace zib
