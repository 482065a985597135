// A real crash of the program under a display (Xvfb): the payload it leaves,
// the next start that keeps it for the report prompt, and the report that
// answering "Send report…" writes, free of the user's name and home folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "app/app.h"
#include "app/fakes.h"
#include "app/notices.h"
#include "app/report_prompt.h"
#include "diag/session.h"
#include "json/json.h"
#include "log/log.h"
#include "platform/files.h"
#include "platform/system_info.h"
#include "support/run_tool.h"
#include "support/temp_env.h"

namespace zib {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string zib_path = std::string(ZIB_BINARY_DIR) + "/src/entry/zib";

struct CrashReport : ::testing::Test {
  test::TempEnv env;
  fs::path data = env.root() / "appdata" / "ZIB Audio Recorder";
  std::vector<pid_t> running;

  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (Xvfb)";
    ::unsetenv("XDG_RUNTIME_DIR");
    // The main view, not the first-run screen, so that the prompt may show.
    fs::create_directories(data);
    std::ofstream(data / "settings.json") << R"({"completedFirstRun":true})";
  }
  void TearDown() override {
    for (pid_t p : running) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
  }
  std::string log() { return platform::read_file(diagnostics_dir() / "log.txt").value_or(""); }
  pid_t start_app(std::vector<std::string> args = {}) {
    pid_t pid = ::fork();
    if (pid == 0) {
      std::vector<char*> argv{const_cast<char*>(zib_path.c_str())};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(zib_path.c_str(), argv.data());
      ::_exit(127);
    }
    running.push_back(pid);
    return pid;
  }
  void wait_for_log(std::string_view what, std::size_t count) {
    auto seen = [&] {
      std::size_t n = 0;
      std::string text = log();
      for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
      return n;
    };
    for (int i = 0; i < 1000 && seen() < count; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GE(seen(), count) << log();
  }
  int wait_status(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::erase(running, pid);
    return status;
  }
};

TEST_F(CrashReport, ASegfaultedInstanceLeavesItsPayloadAndTheReportLeavesOutTheUser) {
  pid_t first = start_app();
  wait_for_log("[launch] first frame", 1);
  ::kill(first, SIGSEGV);
  int status = wait_status(first);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);

  fs::path payload_file = pending_dir() / fmt::format("payload-{}-exception.json", first);
  auto payload = json::parse(platform::read_file(payload_file).value_or(""));
  ASSERT_TRUE(payload) << platform::read_file(payload_file).value_or("(none)");
  const json::Value& item = payload->find("crashDiagnostics")->as_array().at(0);
  EXPECT_EQ(item.find("diagnosticMetaData")->find("reason")->as_string(),
            "EXCEPTION_ACCESS_VIOLATION");
  // The main thread waited in the event loop: its frames run from the C
  // library through the toolkit to the program's own image.
  const json::Array& lines = item.find("lines")->as_array();
  ASSERT_GE(lines.size(), 3u) << json::to_compact(*payload);
  std::regex frame(R"(  \d+  (?:(\S+)  \+0x[0-9a-f]+|0x[0-9a-f]+))");
  bool own = false, library = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::smatch m;
    const std::string& line = lines[i].as_string();
    ASSERT_TRUE(std::regex_match(line, m, frame)) << line;
    if (m[1].matched) (m[1] == "ZIB.exe" ? own : library) = true;
  }
  EXPECT_TRUE(own && library) << json::to_compact(*payload);

  // The next start finds the unclean end and offers a report in the alert
  // popup; its first button, "Send report…", answers it (Enter).
  pid_t second = start_app();
  wait_for_log("[launch] first frame", 2);
  EXPECT_TRUE(fs::exists(payload_file));
  std::string popup;
  for (int i = 0; i < 600 && popup.empty(); ++i, std::this_thread::sleep_for(20ms)) {
    popup = test::shell_output(
        fmt::format("xdotool search --all --onlyvisible --pid {} --name '^ZIB$'", second));
  }
  ASSERT_FALSE(popup.empty()) << log();
  (void)test::shell_output("xdotool key Return");
  wait_for_log("[report] Mail can't send it", 1);
  // The notice that follows offers a copy; Escape declines it.
  (void)test::shell_output("xdotool key Escape");
  pid_t quit = start_app({"--quit"});
  EXPECT_EQ(wait_status(quit), 0);
  EXPECT_EQ(wait_status(second), 0);

  fs::path outbox = diagnostics_dir() / "Outbox";
  ASSERT_TRUE(fs::exists(outbox));
  auto report_path = fs::directory_iterator(outbox)->path();
  std::string report = platform::read_file(report_path).value_or("");
  EXPECT_NE(report.find("  · ZIB quit unexpectedly: EXCEPTION_ACCESS_VIOLATION.\n"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("didn’t close normally"), std::string::npos) << report;
  EXPECT_NE(report.find("── Crash 1 ──\nThread (crashed)\n  0  "), std::string::npos) << report;
  platform::AccountNames account = platform::account_names();
  for (const std::string& folder : {std::string(std::getenv("HOME")), account.home}) {
    if (folder.size() > 1) {
      EXPECT_EQ(report.find(folder), std::string::npos) << folder;
    }
  }
  if (!account.login.empty()) {
    std::regex login("\\b" + account.login + "\\b", std::regex::icase);
    EXPECT_FALSE(std::regex_search(report, login)) << account.login << "\n" << report;
  }
  EXPECT_FALSE(fs::exists(payload_file));
  EXPECT_FALSE(fs::exists(pending_dir() / fmt::format("ended-{}.json", first)));
  EXPECT_NE(log().find("[report] Mail can't send it"), std::string::npos);
}

}  // namespace
}  // namespace zib
