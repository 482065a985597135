// The real program's main window under a display (Xvfb): its size and size
// limits on the first-run screen and in the main view, and a screenshot of it
// through scripts/screenshot.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "platform/files.h"
#include "support/run_tool.h"
#include "support/temp_env.h"

namespace zib {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string zib_path = std::string(ZIB_BINARY_DIR) + "/src/entry/zib";
const std::string scripts = std::string(ZIB_SOURCE_DIR) + "/scripts";

// The number after `label` in `text`, or -1.
int number_after(const std::string& text, const std::string& label) {
  // The first match of the label counts. atoi skips spaces and stops at the first non-digit, so
  // "Width: 496" followed by a line break gives 496; a label with no digits after it gives 0, not
  // -1.
  std::size_t at = text.find(label);
  if (at == std::string::npos) return -1;
  return std::atoi(text.c_str() + at + label.size());
}

struct MainWindowOnScreen : ::testing::Test {
  test::TempEnv env;
  // Built from env, so it must stay declared after it: members are initialised in declaration
  // order.
  fs::path data = env.root() / "appdata" / "ZIB Audio Recorder";
  pid_t app = -1;

  // A skip here also skips the test body, but TearDown still runs, with app still at -1.
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (Xvfb)";
    if (!test::tool_exists("xwininfo") || !test::tool_exists("xprop"))
      GTEST_SKIP() << "needs x11-utils";
    ::unsetenv("XDG_RUNTIME_DIR");
    fs::create_directories(data);
  }
  void TearDown() override {
    // The guard matters: kill with -1 would signal every process this user may signal, and -1 is
    // also what a failed fork leaves here. The waitpid after the kill reaps the child, so no
    // zombie outlives the test.
    if (app > 0) {
      ::kill(app, SIGKILL);
      ::waitpid(app, nullptr, 0);
    }
  }
  void write_settings(const std::string& json) {
    ASSERT_TRUE(platform::write_replace(data / "settings.json", json, ".json.tmp"));
  }
  // A log that cannot be read counts as empty, so polling can begin before the program has written
  // one.
  std::string log() { return platform::read_file(data / "Diagnostics" / "log.txt").value_or(""); }

  // Starts the program and returns its window (an X id) once its first frame
  // is out and the window is showing; other tests' windows share the display.
  std::string start_and_find_window() {
    app = ::fork();
    // The child becomes the program. If exec fails it leaves through _exit, which skips the exit
    // handlers and buffers copied from the test process.
    if (app == 0) {
      ::execl(zib_path.c_str(), zib_path.c_str(), nullptr);
      ::_exit(127);
    }
    // Up to 1000 tries 10 ms apart: at least ten seconds before giving up, plus the time the
    // commands take.
    for (int i = 0; i < 1000; ++i) {
      if (log().find("[launch] first frame") != std::string::npos) {
        // Lists the root's direct children, takes the ids of those with the program's title, then
        // keeps a window only if its process id is app's and it is viewable. The "= " before and
        // the "$" after the number make the match exact: 123 matches neither 1234 nor 5123.
        std::string id = test::shell_output(fmt::format(
            "for w in $(xwininfo -root -children | sed -n 's/^ *\\(0x[0-9a-f]*\\) \"ZIB Audio "
            "Recorder\".*/\\1/p'); do xprop -id $w _NET_WM_PID | grep -q '= {}$' && "
            "xwininfo -id $w | grep -q IsViewable && echo $w; done",
            app));
        // An empty answer means no window is viewable yet, so the loop tries again. If several
        // match, the first line wins.
        if (!id.empty()) return id.substr(0, id.find('\n'));
      }
      std::this_thread::sleep_for(10ms);
    }
    // ASSERT macros cannot be used in a function that returns a value, so this records the failure
    // and callers check for an empty id.
    ADD_FAILURE() << "no window showed; log: " << log();
    return {};
  }
};

TEST_F(MainWindowOnScreen, TheFirstRunScreenHasOneSize) {
  std::string window = start_and_find_window();
  ASSERT_FALSE(window.empty());
  std::string info = test::shell_output("xwininfo -id " + window);
  EXPECT_EQ(number_after(info, "Width: "), 496) << info;
  EXPECT_EQ(number_after(info, "Height: "), 644) << info;
  // Not resizable: its smallest and largest sizes are the same.
  std::string hints = test::shell_output("xprop -id " + window + " WM_NORMAL_HINTS");
  EXPECT_NE(hints.find("minimum size: 496 by 644"), std::string::npos) << hints;
  EXPECT_NE(hints.find("maximum size: 496 by 644"), std::string::npos) << hints;
}

TEST_F(MainWindowOnScreen, TheMainViewOpensAtItsDefaultSizeWithinItsLimits) {
  // Must come before the start: with no settings file the program shows the first-run screen, as
  // the test above relies on.
  write_settings(R"({"completedFirstRun": true})");
  std::string window = start_and_find_window();
  ASSERT_FALSE(window.empty());
  std::string info = test::shell_output("xwininfo -id " + window);
  EXPECT_EQ(number_after(info, "Width: "), 1200) << info;
  EXPECT_EQ(number_after(info, "Height: "), 760) << info;
  std::string hints = test::shell_output("xprop -id " + window + " WM_NORMAL_HINTS");
  EXPECT_NE(hints.find("minimum size: 720 by 640"), std::string::npos) << hints;
  EXPECT_NE(hints.find("maximum size: 1200 by 760"), std::string::npos) << hints;
}

// The width and height of a PNG file, from its header.
std::pair<int, int> png_size(const fs::path& path) {
  std::string bytes = platform::read_file(path).value_or("");
  // The signature's first byte is not a letter, so "PNG" is looked for at offset 1. Width and
  // height end at byte 24; an unreadable or shorter file gives {-1, -1}.
  if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0) return {-1, -1};
  // Big-endian, as PNG stores numbers. The casts stop a signed char from spreading its sign bit:
  // 644 is stored as 0, 0, 2, 132, and 2 * 256 + 132 = 644.
  auto be32 = [&](std::size_t at) {
    return int(std::uint8_t(bytes[at])) << 24 | int(std::uint8_t(bytes[at + 1])) << 16 |
           int(std::uint8_t(bytes[at + 2])) << 8 | int(std::uint8_t(bytes[at + 3]));
  };
  return {be32(16), be32(20)};
}

TEST_F(MainWindowOnScreen, TheScreenshotScriptGivesAPictureOfTheWindow) {
  if (!test::tool_exists("xwd") || !test::tool_exists("Xvfb"))
    GTEST_SKIP() << "needs x11-apps and Xvfb";
  fs::path empty = env.root() / "empty";
  fs::create_directories(empty);
  fs::path shot = env.root() / "first-run.png";
  // Only the output text comes back, so "ok" is echoed after a successful exit to mark it; 2>&1
  // puts the script's error messages in the failure text.
  std::string err = test::shell_output(fmt::format("'{}/screenshot' '{}' '{}' 2>&1 && echo ok",
                                                   scripts, empty.string(), shot.string()));
  ASSERT_NE(err.find("ok"), std::string::npos) << err;
  EXPECT_EQ(png_size(shot), std::make_pair(496, 644));
  EXPECT_TRUE(fs::is_empty(empty));  // the program ran on a copy

  fs::path sized = env.root() / "main.png";
  err = test::shell_output(fmt::format("'{}/screenshot' '{}' '{}' 1000x700 2>&1 && echo ok",
                                       scripts, empty.string(), sized.string()));
  ASSERT_NE(err.find("ok"), std::string::npos) << err;
  EXPECT_EQ(png_size(sized), std::make_pair(1000, 700));
}

}  // namespace
}  // namespace zib
