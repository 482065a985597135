// End to end: the real program under Xvfb with a fixture library of one 8-s
// clip trimmed to 2..6 s. The clip is selected, its menu opened with a right
// click on the waveform and Crop chosen; then Restore full take. library.json
// shows the crop and then the whole take again, ffprobe reads the full take's
// frames from the master after each step; a second crop is made final by the
// quit. A watcher polling the master never finds it missing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/clip_edit_fixtures.h"
#include "draw/frame_probe.h"
#include "log/log.h"
#include "model/library.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "support/child_process.h"
#include "support/run_tool.h"
#include "support/temp_env.h"
#include "support/window_picture.h"

namespace zib {
namespace {

using test::eventually;
using test::spawn;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string zib_path = std::string(ZIB_BINARY_DIR) + "/src/entry/zib";
constexpr double kRate = 48000;
constexpr std::int64_t kTakeFrames = 8 * 48000;

// The frames of the master's audio stream as ffprobe counts them; -1 when it
// cannot read the file.
std::int64_t probed_frames(const fs::path& master) {
  const auto out =
      test::run_tool({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                      "stream=duration_ts", "-of", "csv=p=0", master.string()});
  if (!out || out->empty()) return -1;
  return std::atoll(out->c_str());
}

struct CropRestoreEndToEnd : ::testing::Test {
  test::TempEnv env;
  fs::path work = env.root() / "work";
  pid_t app = -1;
  std::string window;

  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (Xvfb)";
    for (const char* tool : {"xdotool", "ffprobe"})
      if (!test::tool_exists(tool)) GTEST_SKIP() << "needs " << tool;
    ::unsetenv("XDG_RUNTIME_DIR");  // the instance channel goes to the abstract namespace
    fs::create_directories(work);
  }
  void TearDown() override {
    if (app > 0) {
      ::kill(app, SIGKILL);
      ::waitpid(app, nullptr, 0);
    }
  }
  std::string log() { return platform::read_file(diagnostics_dir() / "log.txt").value_or(""); }

  std::optional<Recording> listed_clip() {
    const auto text = platform::read_file(data_dir() / "library.json");
    if (!text) return std::nullopt;
    auto records = parse_library_text(*text);
    if (!records || records->size() != 1) return std::nullopt;
    return records->front();
  }

  // The middle of an element's region in the frame of the listed clip,
  // selected, with its menu open at `menu_at` when given.
  std::pair<int, int> centre_of(const std::string& element,
                                std::optional<std::pair<int, int>> menu_at = std::nullopt) {
    const std::optional<Recording> clip = listed_clip();
    EXPECT_TRUE(clip);
    if (!clip) return {0, 0};
    std::string clip_json;
    write_clip_json(*clip, clip_json);
    const std::string menu = menu_at ? fmt::format(R"(, "open": {{"clip_menu": [{}, {}]}})",
                                                   menu_at->first, menu_at->second)
                                     : "";
    const auto probe = test::run_probe(
        fmt::format(R"({{"window": [1200, 760], "scale": 1, "clips": [{}], "selected": 0,)"
                    R"( "settings": {{"completedFirstRun": true}}{}}})",
                    clip_json, menu));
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

  void click_at(std::pair<int, int> at, int button) {
    ASSERT_EQ(std::system(fmt::format("xdotool mousemove --window {} {} {} click {}", window,
                                      at.first, at.second, button)
                              .c_str()),
              0);
  }

  // Opens the clip menu with a right click on the waveform and picks `item`.
  void choose_from_clip_menu(const std::string& item) {
    const auto waveform = centre_of("Waveform");
    click_at(waveform, 3);
    std::this_thread::sleep_for(300ms);
    click_at(centre_of(item, waveform), 1);
  }
};

TEST_F(CropRestoreEndToEnd, CropThenRestoreGiveTheFullTakeBackAndTheMasterNeverGoes) {
  Recording fixture = test::clip_with_files(
      1, 8, kRate, true,
      fmt::format(R"("analysisVersion":{},"tempo":120.0,"firstBeat":0.25,"barPhase":0)", 999));
  fixture.in_f = 0.25;
  fixture.out_f = 0.75;
  ASSERT_TRUE(write_library_json(ClipLibrary{{fixture}, data_dir() / "library.json"}));
  ASSERT_TRUE(platform::write_replace(data_dir() / "settings.json",
                                      R"({"completedFirstRun":true,"shareUsage":false})", ".tmp"));
  const fs::path master = recordings_dir() / fixture.master_file;
  ASSERT_EQ(probed_frames(master), kTakeFrames);

  // The master is looked for every millisecond from the start to the end.
  std::atomic<bool> watching{true};
  std::atomic<int> looks{0}, missing{0};
  std::thread watcher([&] {
    while (watching) {
      ++looks;
      if (!fs::exists(master)) ++missing;
      std::this_thread::sleep_for(1ms);
    }
  });
  struct StopWatching {
    std::atomic<bool>& flag;
    std::thread& thread;
    ~StopWatching() {
      flag = false;
      thread.join();
    }
  } stop{watching, watcher};

  app = spawn({zib_path}, work / "zib.log");
  ASSERT_TRUE(
      eventually([&] { return log().find("[launch] first frame") != std::string::npos; }, 10s))
      << log();
  window = test::shell_output(fmt::format(
      "xdotool search --sync --onlyvisible --pid {} --name 'ZIB Audio Recorder' | head -n1", app));
  window = window.substr(0, window.find('\n'));
  ASSERT_FALSE(window.empty());
  test::raise_window(window);

  click_at(centre_of("Row(0)"), 1);
  std::this_thread::sleep_for(300ms);
  choose_from_clip_menu("MenuCrop");
  std::optional<Recording> clip;
  ASSERT_TRUE(eventually(
      [&] {
        clip = listed_clip();
        return clip && clip->extra.contains("fullTake");
      },
      5s))
      << "no crop reached library.json (does a right click open the clip menu?)\n"
      << log();
  EXPECT_EQ(clip->crop_start, 2);
  EXPECT_EQ(clip->duration, 4);
  EXPECT_EQ(probed_frames(master), kTakeFrames);  // a crop cuts no audio until it is final

  choose_from_clip_menu("MenuRestore");
  ASSERT_TRUE(eventually(
      [&] {
        clip = listed_clip();
        return clip && !clip->extra.contains("fullTake");
      },
      5s))
      << log();
  EXPECT_EQ(clip->duration, 8);
  EXPECT_EQ(clip->crop_start, 0);
  EXPECT_EQ(clip->in_f, 0.25);  // the crop's whole range, mapped into the take
  EXPECT_EQ(clip->out_f, 0.75);
  EXPECT_EQ(probed_frames(master), kTakeFrames);

  // Cropped once more, the quit makes the crop final: the master is swapped
  // for the cut audio without a moment of absence.
  choose_from_clip_menu("MenuCrop");
  ASSERT_TRUE(eventually(
      [&] {
        clip = listed_clip();
        return clip && clip->extra.contains("fullTake");
      },
      5s))
      << log();
  const pid_t quit = spawn({zib_path, "--quit"}, work / "quit.log");
  ::waitpid(quit, nullptr, 0);
  int status = 0;
  ASSERT_TRUE(eventually([&] { return ::waitpid(app, &status, WNOHANG) == app; }, 10s)) << log();
  app = -1;
  EXPECT_EQ(probed_frames(master), kTakeFrames / 2);
  clip = listed_clip();
  ASSERT_TRUE(clip);
  EXPECT_FALSE(clip->extra.contains("fullTake"));
  EXPECT_EQ(clip->duration, 4);
  EXPECT_GT(looks.load(), 100);
  EXPECT_EQ(missing.load(), 0);
}

}  // namespace
}  // namespace zib
