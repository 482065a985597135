// The real program under Xvfb with a D-Bus session and a stand-in panel (a
// small StatusNotifierWatcher): the icon registers with its picture and
// tooltip, a click opens our own menu window beside it, the menu's Record
// item presses Record, and the record shortcut pressed in another window
// does too; a shortcut another program holds leaves the program running.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/files.h"
#include "support/run_tool.h"
#include "support/temp_env.h"

extern char** environ;

namespace zib {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string zib_path = std::string(ZIB_BINARY_DIR) + "/src/entry/zib";
const std::string watcher_path =
    std::string(ZIB_SOURCE_DIR) + "/tests/desktop_service/sni_watcher.py";

std::string output_of(const std::string& command) {
  return test::shell_output(command + " 2>/dev/null");
}

// Polls every 10 ms without blocking. Gives the exit status, 128 plus the signal number for a
// killed process (SIGKILL, 9, gives 137), or -1 when the limit passes first. Any other result
// means the child has been reaped, so its pid must not be used again.
int wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  for (auto deadline = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return -1;
}

void stop(pid_t& pid) {
  if (pid > 0 && wait_exit(pid, 0ms) == -1) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  // Forgetting the pid makes a second stop() do nothing, where it could otherwise hit an unrelated
  // process that was given the same number.
  pid = -1;
}

pid_t start_zib(std::vector<std::string> args, const fs::path& error_file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Appending lets the running program and a later --quit run write to the same file without
  // overwriting each other, so log() shows both.
  posix_spawn_file_actions_addopen(&actions, 2, error_file.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  std::vector<char*> argv{const_cast<char*>(zib_path.c_str())};
  // argv points into the strings of args, a by-value parameter that lives until the spawn has
  // returned.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, zib_path.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The stand-in panel, talked to over its standard input and output.
class Watcher {
 public:
  Watcher() {
    // Named from the child's side: it reads commands from in and writes its lines to out, while
    // this object keeps in[1] and out[0].
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // A child that kept the write end of its own standard input would hold that pipe open even
    // after the parent closed its end.
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char* argv[] = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>(watcher_path.c_str()),
                    nullptr};
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Watcher() {
    ::close(to_);
    ::close(from_);
    stop(pid_);
  }
  void send(const std::string& command) {
    std::string line = command + "\n";
    (void)::write(to_, line.data(), line.size());
  }
  // The next line, or none within `limit`.
  std::optional<std::string> next(std::chrono::milliseconds limit = 5s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // One read can bring several lines or part of one. Complete lines are served from buffer_
      // first, without polling, and a partial line waits there for the rest.
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      // Worked out again on each turn from one fixed deadline, so output arriving in small pieces
      // can't stretch the limit.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      // A timeout or an interrupted poll goes back to the top, where the time left decides whether
      // to go on.
      if (::poll(&p, 1, int(left.count())) <= 0) continue;
      char chunk[512];
      ssize_t n = ::read(from_, chunk, sizeof chunk);
      // End of output or a read error gives up at once instead of waiting out the limit.
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, std::size_t(n));
    }
  }
  // The next line that starts with `prefix`, skipping the others (counted).
  std::optional<std::string> next_of(const std::string& prefix,
                                     std::chrono::milliseconds limit = 5s) {
    // One deadline covers all the lines read, so a stream of lines with other prefixes can't keep
    // the search going.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = next(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      if (!line) return std::nullopt;
      if (line->starts_with(prefix)) return line;
      skipped.push_back(*line);
    }
    return std::nullopt;
  }
  // Grows across calls to next_of until a test clears it; also useful in a failure message to show
  // what came instead.
  std::vector<std::string> skipped;

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buffer_;
};

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};

std::optional<Geometry> geometry_of(const std::string& window) {
  std::istringstream in(output_of("xdotool getwindowgeometry " + window));
  Geometry g;
  std::string line;
  bool position = false, size = false;
  while (std::getline(in, line)) {
    // The leading space in the pattern matches any indentation. A line " Position: 1672,808" sets
    // x and y, and other lines leave them as they are. Both flags must be set in the end, so
    // partial output gives no geometry.
    position |= std::sscanf(line.c_str(), " Position: %d,%d", &g.x, &g.y) == 2;
    size |= std::sscanf(line.c_str(), " Geometry: %dx%d", &g.width, &g.height) == 2;
  }
  if (!position || !size) return std::nullopt;
  return g;
}

// Another program's window, mapped and focused, on its own X connection.
class OtherWindow {
 public:
  OtherWindow() {
    int screen = 0;
    c_ = xcb_connect(nullptr, &screen);
    xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    root_ = s->root;
    window_ = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, s->root, 100, 100, 300, 200, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual, 0, nullptr);
    // Mapping is only requested here. The server refuses focus for a window that isn't viewable
    // yet, so leave some time before focus().
    xcb_map_window(c_, window_);
    xcb_flush(c_);
  }
  ~OtherWindow() { xcb_disconnect(c_); }
  void focus() {
    xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
    xcb_flush(c_);
    // Waits for the server to handle the focus change, because xdotool asks about it over another
    // connection and could otherwise see the old state.
    xcb_aux_sync();
  }
  std::string id() const { return std::to_string(window_); }
  // Holds Ctrl+Alt+R first, as another program's shortcut.
  bool grab_ctrl_alt(xcb_keycode_t key) {
    auto cookie = xcb_grab_key_checked(c_, 0, root_, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1, key,
                                       XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    // Blocks until the server has answered. No error means that the grab is held, and it lasts as
    // long as this connection.
    xcb_generic_error_t* e = xcb_request_check(c_, cookie);
    std::free(e);
    return e == nullptr;
  }
  xcb_keycode_t keycode_of(xcb_keysym_t keysym) {
    const xcb_setup_t* setup = xcb_get_setup(c_);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    auto* map = xcb_get_keyboard_mapping_reply(
        c_, xcb_get_keyboard_mapping(c_, setup->min_keycode, count), nullptr);
    xcb_keycode_t found = 0;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
    // The table has keysyms_per_keycode entries for each key, and only the first, the symbol
    // without modifiers, is compared. With min_keycode 8, a match at k = 19 gives keycode 27. If
    // no key matches, found stays 0, which the caller has to check.
    for (int k = 0; k < count && found == 0; ++k)
      if (syms[k * map->keysyms_per_keycode] == keysym)
        found = xcb_keycode_t(setup->min_keycode + k);
    std::free(map);
    return found;
  }

 private:
  void xcb_aux_sync() {
    // The server handles a connection's requests in order, so once this reply is here, the earlier
    // ones have been carried out. The reply itself is not needed.
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }
  xcb_connection_t* c_;
  xcb_window_t root_, window_;
};

struct TrayService : ::testing::Test {
  test::TempEnv env;
  // Built from env, so it has to stay declared after it: members are initialised in that order.
  fs::path errors = env.root() / "stderr.txt";
  pid_t app = -1;

  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (Xvfb)";
    if (output_of("command -v xdotool").empty()) GTEST_SKIP() << "needs xdotool";
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  void TearDown() override { stop(app); }
  std::string log() { return platform::read_file(errors).value_or(""); }
  std::size_t log_count(const std::string& what) {
    std::string text = log();
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  // Polls for up to about 5 s (250 times 20 ms) and accepts more than count matches; use log_count
  // where the exact number matters.
  bool wait_for_log(const std::string& what, std::size_t count = 1) {
    for (int i = 0; i < 250; ++i, std::this_thread::sleep_for(20ms))
      if (log_count(what) >= count) return true;
    return false;
  }
  std::string visible(const std::string& name) {
    // With --all a window must match both the process id and the name, so a window of another
    // program with the same title doesn't count. The name is a pattern, hence the ^ and $ in the
    // callers: they keep "ZIB" from matching the main window's title.
    std::string id = output_of(
        fmt::format("xdotool search --all --onlyvisible --pid {} --name '{}'", app, name));
    // xdotool prints one id on each line; only the first is kept.
    if (auto end = id.find('\n'); end != std::string::npos) id.resize(end);
    return id;
  }
  std::string wait_visible(const std::string& name, bool shown = true) {
    for (int i = 0; i < 250; ++i, std::this_thread::sleep_for(20ms)) {
      std::string id = visible(name);
      // Leaves once the window's state is the wanted one. With shown false, an empty id gives
      // "gone", so an empty result means a timeout in either case.
      if (id.empty() != shown) return shown ? id : "gone";
    }
    return {};
  }
  void quit() {
    // A second process asks the running one to end, and both must exit with status 0. The running
    // one is reaped here, so app is cleared to keep TearDown from touching its pid.
    EXPECT_EQ(wait_exit(start_zib({"--quit"}, errors), 5s), 0) << log();
    EXPECT_EQ(wait_exit(app, 5s), 0) << log();
    app = -1;
  }
};

TEST_F(TrayService, TheIconRegistersAndItsMenuOpensBesideIt) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "needs a session bus";
  Watcher watcher;
  // The panel has to be up before the program starts, so that the registration is the one made at
  // startup.
  ASSERT_EQ(watcher.next(), "ready");
  app = start_zib({}, errors);
  ASSERT_GT(app, 0);
  auto registered = watcher.next_of("registered ", 10s);
  ASSERT_TRUE(registered) << log();
  // The name carries the process id, which ties the registration to the program started by this
  // test.
  EXPECT_EQ(*registered, fmt::format("registered org.kde.StatusNotifierItem-{}-1", app));
  ASSERT_FALSE(wait_visible("^ZIB Audio Recorder$").empty()) << log();

  // The idle picture in light ink (the panel is not light), and its tooltip.
  watcher.send("icon");
  auto icon = watcher.next_of("icon ");
  ASSERT_TRUE(icon);
  int width = 0, height = 0, red = 0, opaque = 0;
  ASSERT_EQ(std::sscanf(icon->c_str(), "icon %d %d %d %d", &width, &height, &red, &opaque), 4);
  EXPECT_EQ(width, 32);
  EXPECT_EQ(height, 32);
  EXPECT_EQ(red, 242);
  EXPECT_GT(opaque, 30);  // the disc's top fifth
  watcher.send("tooltip");
  EXPECT_EQ(watcher.next_of("tooltip "), "tooltip ZIB Audio Recorder");

  // A right click opens our menu beside the point, above it at the bottom of the
  // screen; the pointer resting where it opens does not close it again.
  output_of("xdotool mousemove 1780 828");
  watcher.send("context 1800 1050");
  ASSERT_TRUE(watcher.next_of("called"));
  const std::string menu = wait_visible("^ZIB$");
  ASSERT_FALSE(menu.empty()) << log();
  auto g = geometry_of(menu);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->width, 232);
  EXPECT_EQ(g->height, 234);
  // The right edge stays 8 pixels inside a screen 1920 wide: x is 1672, and 1672 + 232 = 1912. The
  // bottom edge ends 8 above the clicked point: y is 808, and 808 + 234 = 1042. The pointer, left
  // at 1780, 828, therefore lies inside the menu.
  EXPECT_EQ(g->x, 1920 - 8 - 232);
  EXPECT_EQ(g->y, 1050 - 234 - 8);
  // The window manager hands focus over a moment after the menu maps.
  std::string focus;
  // Tries for about 2 s. The newline is part of the comparison because output_of keeps the one
  // xdotool prints.
  for (int i = 0; i < 100 && focus != menu + "\n"; ++i, std::this_thread::sleep_for(20ms))
    focus = output_of("xdotool getwindowfocus");
  EXPECT_EQ(focus, menu + "\n");
  // A second click closes it, a third opens it again.
  watcher.send("activate 1800 1050");
  EXPECT_EQ(wait_visible("^ZIB$", false), "gone");
  watcher.send("activate 1800 1050");
  // The click below goes to the id found at the first opening, so it relies on the menu reopening
  // as the same window.
  ASSERT_FALSE(wait_visible("^ZIB$").empty());

  // Its first item presses Record: a take starts and the picture changes once
  // to recording; a click on the icon keeps the take and changes it back.
  output_of(fmt::format("xdotool mousemove --window {} 100 20 click 1", menu));
  EXPECT_EQ(wait_visible("^ZIB$", false), "gone");
  EXPECT_TRUE(watcher.next_of("new-icon", 10s)) << log();
  // Audio must have arrived before the take is ended, or the click could come while it is still
  // starting.
  EXPECT_TRUE(wait_for_log("[take] first audio")) << log();
  watcher.skipped.clear();
  EXPECT_FALSE(watcher.next_of("new-icon", 1s)) << "frames during the take change no picture";
  watcher.send("activate 1800 1050");
  EXPECT_TRUE(watcher.next_of("new-icon", 10s)) << log();
  EXPECT_TRUE(wait_for_log("[take] kept")) << log();
  // Idle frames change no picture.
  watcher.skipped.clear();
  EXPECT_FALSE(watcher.next_of("new-icon", 1s));
  quit();
}

TEST_F(TrayService, APanelThatRestartsGetsTheIconAgain) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "needs a session bus";
  // Held by pointer so that the panel can be ended and a new one started while the program keeps
  // running.
  auto watcher = std::make_unique<Watcher>();
  ASSERT_EQ(watcher->next(), "ready");
  app = start_zib({}, errors);
  ASSERT_GT(app, 0);
  ASSERT_TRUE(watcher->next_of("registered ", 10s)) << log();
  watcher.reset();
  std::this_thread::sleep_for(300ms);  // the bus lets go of the old panel's name
  watcher = std::make_unique<Watcher>();
  ASSERT_EQ(watcher->next(), "ready");
  // The same process id in the name shows that the running program registered again, not a new
  // one.
  EXPECT_EQ(watcher->next_of("registered ", 5s),
            fmt::format("registered org.kde.StatusNotifierItem-{}-1", app))
      << log() << fmt::format("{}", fmt::join(watcher->skipped, "|"));
  quit();
}

TEST_F(TrayService, TheShortcutPressedInAnotherWindowPressesRecord) {
  app = start_zib({}, errors);
  ASSERT_GT(app, 0);
  ASSERT_FALSE(wait_visible("^ZIB Audio Recorder$").empty()) << log();
  EXPECT_EQ(log_count("[shortcut] the Record shortcut couldn't be registered"), 0u) << log();
  // Without a panel there is no tray, said once.
  EXPECT_EQ(log_count("[tray] no notification area"), 1u) << log();
  OtherWindow other;
  std::this_thread::sleep_for(200ms);
  other.focus();
  // Makes sure that the keys really go to a foreign window; with our own in focus the test would
  // prove nothing about the global shortcut.
  EXPECT_EQ(output_of("xdotool getwindowfocus"), other.id() + "\n");
  // A take starts, and the second press keeps it.
  output_of("xdotool key ctrl+alt+r");
  // The second press has to meet a take that is already running, so wait for its first audio.
  EXPECT_TRUE(wait_for_log("[take] first audio")) << log();
  output_of("xdotool key ctrl+alt+r");
  EXPECT_TRUE(wait_for_log("[take] kept")) << log();
  quit();
}

TEST_F(TrayService, AShortcutAnotherProgramHoldsIsReportedAndTheProgramRuns) {
  OtherWindow other;
  const xcb_keycode_t r = other.keycode_of('r');
  ASSERT_NE(r, 0);
  // Must come before the program starts: a key combination goes to the first client that grabs it,
  // and a later grab is refused.
  ASSERT_TRUE(other.grab_ctrl_alt(r));
  app = start_zib({}, errors);
  ASSERT_GT(app, 0);
  ASSERT_TRUE(wait_for_log("[shortcut] the Record shortcut couldn't be registered")) << log();
  // An exact count, unlike the wait above, so a reason reported twice would fail as well.
  EXPECT_EQ(log_count("[shortcut] Ctrl+Alt+R is held by another program"), 1u) << log();
  ASSERT_FALSE(wait_visible("^ZIB Audio Recorder$").empty()) << log();
  EXPECT_EQ(wait_exit(app, 0ms), -1) << "the program ended";
  quit();
}

}  // namespace
}  // namespace zib
