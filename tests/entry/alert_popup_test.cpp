// The real program under a display (Xvfb) shows an alert in its popup window,
// which the test finds and answers with xdotool as a user would, by Enter or
// by a click on its button, while the main window keeps serving the program.
// The alert comes from a data folder that cannot be made (its parent is a
// plain file), which the program reports at its start.
#include <fcntl.h>
#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/files.h"
#include "support/run_tool.h"
#include "support/temp_env.h"

extern char** environ;

namespace zib {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string zib_path = std::string(ZIB_BINARY_DIR) + "/src/entry/zib";

// Standard output of a command line (run by the shell; the tests build it from their own values).
std::string output_of(const std::string& command) {
  return test::shell_output(command + " 2>/dev/null");
}

pid_t start_zib(std::vector<std::string> args, const fs::path& error_file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, error_file.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  std::vector<char*> argv{const_cast<char*>(zib_path.c_str())};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, zib_path.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The exit status, or -1 when the process did not end within `limit`.
int wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  for (auto deadline = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return -1;
}

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};

// "Position: 760,455 (screen: 0)" and "Geometry: 400x171" of xdotool.
std::optional<Geometry> geometry_of(const std::string& window) {
  std::istringstream in(output_of("xdotool getwindowgeometry " + window));
  Geometry g;
  std::string line;
  bool position = false, size = false;
  while (std::getline(in, line)) {
    position |= std::sscanf(line.c_str(), " Position: %d,%d", &g.x, &g.y) == 2;
    size |= std::sscanf(line.c_str(), " Geometry: %dx%d", &g.width, &g.height) == 2;
  }
  if (!position || !size) return std::nullopt;
  return g;
}

// The screen's colour at (x, y), red, green and blue.
std::vector<int> screen_pixel(int x, int y) {
  static const bool opened = gdk_init_check(nullptr, nullptr);
  if (!opened) return {};
  gdk_display_sync(gdk_display_get_default());
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, 1, 1);
  if (shot == nullptr) return {};
  const guchar* p = gdk_pixbuf_get_pixels(shot);
  std::vector<int> rgb{p[0], p[1], p[2]};
  g_object_unref(shot);
  return rgb;
}

// The pixel once it shows `expected`, or as it is after 5 s: a window is mapped
// before its first frame is painted, which a slow build can take a while to do.
std::vector<int> painted_pixel(int x, int y, const std::vector<int>& expected) {
  std::vector<int> rgb = screen_pixel(x, y);
  for (int i = 0; i < 250 && rgb != expected; ++i) {
    std::this_thread::sleep_for(20ms);
    rgb = screen_pixel(x, y);
  }
  return rgb;
}

struct AlertPopup : ::testing::Test {
  test::TempEnv env;
  fs::path errors = env.root() / "stderr.txt";
  pid_t app = -1;
  std::string popup, main_window;

  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (Xvfb)";
    if (output_of("command -v xdotool").empty()) GTEST_SKIP() << "needs xdotool";
    ::unsetenv("XDG_RUNTIME_DIR");
    std::ofstream(env.root() / "blocker") << "a file, not a folder";
    ::setenv("APPDATA", (env.root() / "blocker").c_str(), 1);
    app = start_zib({}, errors);
    ASSERT_GT(app, 0);
    popup = find_window("^ZIB$");
    main_window = find_window("^ZIB Audio Recorder$");
    ASSERT_FALSE(popup.empty()) << log();
    ASSERT_FALSE(main_window.empty()) << log();
  }
  void TearDown() override {
    if (app > 0 && wait_exit(app, 0ms) == -1) {
      ::kill(app, SIGKILL);
      ::waitpid(app, nullptr, 0);
    }
  }
  std::string log() { return platform::read_file(errors).value_or(""); }
  std::string visible(const std::string& name) {
    std::string id = output_of(
        fmt::format("xdotool search --all --onlyvisible --pid {} --name '{}'", app, name));
    if (auto end = id.find('\n'); end != std::string::npos) id.resize(end);
    return id;
  }
  std::string find_window(const std::string& name) {
    for (int i = 0; i < 500; ++i, std::this_thread::sleep_for(20ms))
      if (std::string id = visible(name); !id.empty()) return id;
    return {};
  }
  bool popup_gone() {
    for (int i = 0; i < 250; ++i, std::this_thread::sleep_for(20ms))
      if (visible("^ZIB$").empty()) return true;
    return false;
  }
  // The program still answers: a second start hands "open" over to it, and
  // "--quit" ends it in order.
  void expect_responsive_then_quit() {
    EXPECT_EQ(wait_exit(start_zib({}, errors), 5s), 0) << log();
    EXPECT_EQ(wait_exit(app, 0ms), -1) << "the program ended";
    EXPECT_FALSE(visible("^ZIB Audio Recorder$").empty());
    EXPECT_EQ(wait_exit(start_zib({"--quit"}, errors), 5s), 0) << log();
    EXPECT_EQ(wait_exit(app, 5s), 0) << log();
    app = -1;
  }
};

TEST_F(AlertPopup, TheCardShowsCentredOverTheMainWindowAndEnterAnswersIt) {
  EXPECT_NE(log().find("[alert] The data folder can\u2019t be written"), std::string::npos)
      << log();
  auto card = geometry_of(popup);
  auto main = geometry_of(main_window);
  ASSERT_TRUE(card && main);
  EXPECT_EQ(card->width, 400);
  EXPECT_GT(card->height, 171);  // the body (the folder's path) needs more than one line
  EXPECT_NEAR(card->x + card->width / 2.0, main->x + main->width / 2.0, 1.0);
  EXPECT_NEAR(card->y + card->height / 2.0, main->y + main->height / 2.0, 1.0);
  // Our own pixels: the dark card, and the light button beside its label.
  const std::vector<int> card_colour{0x1E, 0x1E, 0x1E}, button_colour{0xE6, 0xE2, 0xDA};
  EXPECT_EQ(painted_pixel(card->x + 390, card->y + card->height / 2, card_colour), card_colour);
  EXPECT_EQ(painted_pixel(card->x + 40, card->y + card->height - 48, button_colour), button_colour);
  // It took the keyboard focus when it showed.
  EXPECT_EQ(output_of("xdotool getwindowfocus"), popup + "\n");

  // While the card shows, the program keeps serving its loop.
  EXPECT_EQ(wait_exit(start_zib({}, errors), 5s), 0) << log();
  output_of("xdotool key Return");
  EXPECT_TRUE(popup_gone());
  EXPECT_EQ(output_of("xdotool getwindowfocus"), main_window + "\n");
  expect_responsive_then_quit();
}

TEST_F(AlertPopup, AClickOnItsButtonAnswersIt) {
  auto card = geometry_of(popup);
  ASSERT_TRUE(card);
  // The one button spans the card's width, 24 px in, its bottom 24 px above the card's.
  output_of(fmt::format("xdotool mousemove --window {} 200 {} click 1", popup, card->height - 48));
  EXPECT_TRUE(popup_gone());
  expect_responsive_then_quit();
}

}  // namespace
}  // namespace zib
