// The real program under a display (Xvfb), with its folders in a temporary
// place: hand-off, quit, unclean ends, simultaneous starts and idleness.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/files.h"
#include "support/temp_env.h"

// Xlib's connection calls (its header's macros clash with the test framework).
extern "C" {
struct _XDisplay;
_XDisplay* XOpenDisplay(const char* name);
int XCloseDisplay(_XDisplay* display);
}

namespace zib {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string zib_path = std::string(ZIB_BINARY_DIR) + "/src/entry/zib";

// Standard error goes to `error_file` when one is given.
pid_t start(std::vector<std::string> args = {}, const fs::path& error_file = {}) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (!error_file.empty()) {
      int fd = ::open(error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 2);
    }
    std::vector<char*> argv{const_cast<char*>(zib_path.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(zib_path.c_str(), argv.data());
    ::_exit(127);
  }
  return pid;
}

// The exit status, or -1 when the process did not end within `limit`.
int wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

int run(std::vector<std::string> args, std::chrono::milliseconds limit = 5s,
        const fs::path& error_file = {}) {
  return wait_exit(start(std::move(args), error_file), limit);
}

struct EndToEnd : ::testing::Test {
  test::TempEnv env;
  fs::path data = env.root() / "appdata" / "ZIB Audio Recorder";
  fs::path diag = data / "Diagnostics";
  std::vector<pid_t> running;

  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (Xvfb)";
    // The instance channel then lives in the abstract namespace, per data folder.
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  void TearDown() override {
    for (pid_t p : running) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
  }
  std::string log() { return platform::read_file(diag / "log.txt").value_or(""); }
  // Starts the application and waits until it has presented its first frame.
  pid_t start_app() {
    std::size_t frames = count(log(), "[launch] first frame");
    pid_t pid = start();
    running.push_back(pid);
    for (int i = 0; i < 500 && count(log(), "[launch] first frame") == frames; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_GT(count(log(), "[launch] first frame"), frames) << log();
    return pid;
  }
  void forget(pid_t pid) { std::erase(running, pid); }
  static std::size_t count(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
      ++n;
    return n;
  }
  bool alive(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }
  bool session_file_of(pid_t pid) { return fs::exists(diag / fmt::format("session-{}.json", pid)); }
};

TEST_F(EndToEnd, ASecondStartHandsOverAndQuitEndsTheFirstInOrder) {
  pid_t first = start_app();
  EXPECT_TRUE(session_file_of(first));
  EXPECT_EQ(run({}), 0);
  EXPECT_TRUE(alive(first));
  auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(run({"--quit"}), 0);
  EXPECT_EQ(wait_exit(first, 5s), 0);
  forget(first);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  EXPECT_FALSE(session_file_of(first));
  EXPECT_EQ(platform::read_file(data / "library.json").value_or(""), "[]");
  EXPECT_TRUE(fs::exists(data / "settings.json"));
  // For whoever reads the log: one line for the start, one for the orderly quit.
  const std::string text = log();
  EXPECT_EQ(count(text, fmt::format("[app] ZIB Audio Recorder 1.5.1 starts (process {}); data "
                                    "folder {}; sound server ",
                                    first, data.string())),
            1u)
      << text;
  EXPECT_EQ(count(text, "[app] quit in order"), 1u) << text;
}

TEST_F(EndToEnd, QuitWithoutAnInstanceStartsNothingAndSaysSo) {
  auto t0 = std::chrono::steady_clock::now();
  fs::path error = env.root() / "stderr.txt";
  EXPECT_EQ(run({"--quit"}, 5s, error), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  EXPECT_FALSE(fs::exists(env.root() / "appdata"));
  EXPECT_NE(platform::read_file(error).value_or("").find("no running ZIB Audio Recorder was found"),
            std::string::npos);
}

// An instance whose socket cannot be made (here: a runtime folder that is not
// there) logs it; a "--quit" or a later start that cannot reach it says so.
TEST_F(EndToEnd, AnInstanceWithoutItsSocketIsReported) {
  ::setenv("XDG_RUNTIME_DIR", (env.root() / "no-runtime").c_str(), 1);
  pid_t first = start_app();
  EXPECT_NE(log().find("[app] couldn't open the instance socket"), std::string::npos) << log();

  fs::path error = env.root() / "stderr.txt";
  EXPECT_EQ(run({"--quit"}, 5s, error), 1);
  EXPECT_NE(platform::read_file(error).value_or("").find("can't be reached"), std::string::npos)
      << platform::read_file(error).value_or("");
  EXPECT_TRUE(alive(first));

  // The instance noted that it cannot be reached: no waiting for it.
  auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(run({}, 20s), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
  EXPECT_NE(log().find("[alert] ZIB Audio Recorder is already running"), std::string::npos)
      << log();
  ::kill(first, SIGTERM);
  EXPECT_EQ(wait_exit(first, 5s), 0);
  forget(first);
}

// A data folder that takes no files is told at the start, not at the first save.
TEST_F(EndToEnd, AnUnwritableDataFolderIsAlertedAtTheStart) {
  // Even root cannot make a folder below a plain file.
  std::ofstream(env.root() / "blocker") << "a file, not a folder";
  ::setenv("APPDATA", (env.root() / "blocker").c_str(), 1);
  fs::path error = env.root() / "stderr.txt";
  pid_t app = start({}, error);
  running.push_back(app);
  auto output = [&] { return platform::read_file(error).value_or(""); };
  for (int i = 0; i < 500 && output().find("[launch] first frame") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(output().find("[alert] The data folder can’t be written"), std::string::npos)
      << output();
  EXPECT_TRUE(alive(app));
  ::kill(app, SIGTERM);
  EXPECT_EQ(wait_exit(app, 5s), 0);
  forget(app);
}

TEST_F(EndToEnd, AKilledInstanceIsReportedByTheNextStart) {
  pid_t first = start_app();
  ::kill(first, SIGKILL);
  ::waitpid(first, nullptr, 0);
  forget(first);
  EXPECT_TRUE(session_file_of(first));
  pid_t second = start_app();
  fs::path ended = diag / "Pending" / fmt::format("ended-{}.json", first);
  ASSERT_TRUE(fs::exists(ended));
  EXPECT_NE(platform::read_file(ended).value_or("").find(R"("log":")"), std::string::npos);
  EXPECT_FALSE(session_file_of(first));
  EXPECT_EQ(count(log(), fmt::format("[app] the run of process {} ended abnormally", first)), 1u)
      << log();
  EXPECT_EQ(run({"--quit"}), 0);
  EXPECT_EQ(wait_exit(second, 5s), 0);
  forget(second);
}

TEST_F(EndToEnd, TwoStartsAtOnceLeaveOneInstance) {
  pid_t a = start(), b = start();
  running = {a, b};
  // The one that is not the instance hands over "open" and ends.
  int a_status = -1, b_status = -1;
  for (int i = 0; i < 1000 && a_status < 0 && b_status < 0; ++i) {
    a_status = wait_exit(a, 5ms);
    if (a_status < 0) b_status = wait_exit(b, 5ms);
  }
  ASSERT_TRUE(a_status == 0 || b_status == 0) << a_status << " " << b_status;
  pid_t instance = a_status == 0 ? b : a;
  forget(a_status == 0 ? a : b);
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(alive(instance));
  EXPECT_EQ(run({"--quit"}), 0);
  EXPECT_EQ(wait_exit(instance, 5s), 0);
  forget(instance);
}

// The session's end, a closed terminal and Ctrl+C in the terminal alike.
TEST_F(EndToEnd, TheEndOfTheSessionEndsInOrder) {
  for (int signal : {SIGTERM, SIGHUP, SIGINT}) {
    pid_t app = start_app();
    ::kill(app, signal);
    EXPECT_EQ(wait_exit(app, 5s), 0) << strsignal(signal);
    forget(app);
    EXPECT_FALSE(session_file_of(app)) << strsignal(signal);
    EXPECT_TRUE(fs::exists(data / "library.json"));
    EXPECT_FALSE(fs::exists(data / "settings.json"));  // only the library is saved
    // The next start files no unclean end.
    EXPECT_FALSE(fs::exists(diag / "Pending" / fmt::format("ended-{}.json", app)));
  }
}

TEST_F(EndToEnd, ASessionEndDuringStartUpIsHandledOnceTheLoopRuns) {
  pid_t app = start();
  running.push_back(app);
  // As soon as the session file exists, start-up is under way.
  for (int i = 0; i < 500 && !session_file_of(app); ++i) std::this_thread::sleep_for(1ms);
  ::kill(app, SIGTERM);
  EXPECT_EQ(wait_exit(app, 5s), 0);
  forget(app);
  EXPECT_FALSE(session_file_of(app));
}

// A display of this test's own, so that it can be taken away: the Xvfb process
// and its DISPLAY, or none when Xvfb cannot be started.
std::optional<std::pair<pid_t, std::string>> private_display() {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string fd = std::to_string(fds[1]);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1000x24", "-nolisten",
             "tcp", "-noreset", nullptr);
    ::_exit(127);
  }
  ::close(fds[1]);
  char buf[32] = {};
  ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
  ::close(fds[0]);
  if (n <= 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return std::nullopt;
  }
  std::string name = ":" + std::string(buf, std::strcspn(buf, "\n"));
  // Wait until the server takes connections, as a desktop's clients would.
  for (int i = 0; i < 200; ++i) {
    if (_XDisplay* d = XOpenDisplay(name.c_str())) {
      XCloseDisplay(d);
      return std::make_pair(pid, name);
    }
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return std::nullopt;
}

TEST_F(EndToEnd, LosingTheDisplayEndsTheSessionInOrder) {
  auto display = private_display();
  if (!display) GTEST_SKIP() << "Xvfb could not be started";
  std::string shared = std::getenv("DISPLAY");
  ::setenv("DISPLAY", display->second.c_str(), 1);
  pid_t app = start_app();
  ::setenv("DISPLAY", shared.c_str(), 1);
  ::kill(display->first, SIGTERM);
  ::waitpid(display->first, nullptr, 0);
  EXPECT_EQ(wait_exit(app, 5s), 0);
  forget(app);
  EXPECT_FALSE(session_file_of(app));
  EXPECT_TRUE(fs::exists(data / "library.json"));
}

// The sum over the process's threads of the times they gave up the processor.
long voluntary_switches(pid_t pid) {
  long total = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("voluntary_ctxt_switches:")) total += std::stol(line.substr(24));
    }
  }
  return total;
}

TEST_F(EndToEnd, AnIdleWindowStaysAsleep) {
  // The main view: the first-run screen's bars breathe, and so keep it awake.
  fs::create_directories(data);
  std::ofstream(data / "settings.json") << R"({"completedFirstRun":true})";
  pid_t app = start_app();
  std::this_thread::sleep_for(1s);  // let start-up settle
  long before = voluntary_switches(app);
  std::this_thread::sleep_for(3s);
  long woken = voluntary_switches(app) - before;
  RecordProperty("wake_ups_in_3s", static_cast<int>(woken));
  EXPECT_LE(woken, 15) << "wake-ups in 3 s";
  EXPECT_EQ(run({"--quit"}), 0);
  EXPECT_EQ(wait_exit(app, 5s), 0);
  forget(app);
}

}  // namespace
}  // namespace zib
