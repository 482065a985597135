// Crash payloads, written by real failing child processes.
#include "diag/crash.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "diag/report.h"
#include "diag/session.h"
#include "log/log.h"
#include "platform/files.h"
#include "platform/symbols.h"
#include "support/temp_env.h"

namespace zib {
namespace {

namespace fs = std::filesystem;

// Forks children that crash in different ways, then reads in the parent the JSON payload each
// child left in the pending folder. The child's pid ties the two sides together: run_child stores
// it in last_pid and payload builds the file name from it, so payload has to come after run_child.
// A forked child inherits the environment that TempEnv set up, so both sides use the same folder.
// The tests of thread names, the native format and the frame lines run in the test process itself.
struct Crashes : ::testing::Test {
  test::TempEnv env;
  Crashes() { fs::create_directories(pending_dir()); }

  // Runs `body` in a child with the crash hooks installed; returns its wait status.
  template <class F>
  int run_child(F body) {
    pid_t child = ::fork();
    if (child == 0) {
      // Installed after the fork, so the test runner keeps its own signal and terminate handling.
      install_crash_hooks();
      // A body that returns leads to a plain exit with status 0, which the WIFSIGNALED checks then
      // reject.
      body();
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    last_pid = child;
    return status;
  }
  // Gives nullopt both when the child left no file of this kind and when the file doesn't parse;
  // the second case also records a failure.
  std::optional<json::Value> payload(std::string_view kind) {
    auto text =
        platform::read_file(pending_dir() / fmt::format("payload-{}-{}.json", last_pid, kind));
    if (!text) return std::nullopt;
    auto v = json::parse(*text);
    EXPECT_TRUE(v) << *text;
    if (v) {
      // The bytes on disk must already be in the JSON writer's compact form, so a payload put
      // together by hand in a signal handler can't drift from one made by the writer.
      EXPECT_EQ(json::to_compact(*v), *text);
    }
    return v ? std::optional<json::Value>(*v) : std::nullopt;
  }
  // The result refers into p, so p must outlive it. Nothing is checked here: callers first assert
  // that the payload exists.
  static const json::Value& item(const json::Value& p) {
    return p.find("crashDiagnostics")->as_array().at(0);
  }
  pid_t last_pid = 0;
};

// Kept out of line so that it has a frame and a symbol of its own, which the test looks for by
// name.
[[gnu::noinline]] void write_through_null() {
  // An address the compiler cannot see through, in the unmapped first page.
  volatile std::uintptr_t address = 16;
  *reinterpret_cast<volatile int*>(address) = 1;
}

TEST_F(Crashes, AFaultWritesAnExceptionPayloadAndTheProcessStillDies) {
  int status = run_child([] { write_through_null(); });
  // The hook records the fault but must not turn it into an ordinary exit: the parent still has to
  // see death by SIGSEGV.
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  auto p = payload("exception");
  ASSERT_TRUE(p);
  const json::Value& meta = *item(*p).find("diagnosticMetaData");
  EXPECT_EQ(meta.find("appVersion")->as_string(), "1.5.1");
  EXPECT_EQ(meta.find("reason")->as_string(), "EXCEPTION_ACCESS_VIOLATION");
  EXPECT_EQ(meta.find("buildId")->as_string(), platform::own_build_id());
  // The faulting instruction, then its callers, each placed in its module.
  const auto& lines = item(*p).find("lines")->as_array();
  ASSERT_GE(lines.size(), 4u) << json::to_compact(*p);
  EXPECT_EQ(lines[0].as_string(), "Thread (crashed)");
  // The text before the hex digits is 17 characters long, which is why substr(17) below leaves
  // just the offset.
  EXPECT_TRUE(lines[1].as_string().starts_with("  0  ZIB.exe  +0x")) << lines[1].as_string();
  EXPECT_TRUE(lines[2].as_string().starts_with("  1  ZIB.exe  +0x")) << lines[2].as_string();
  bool in_libc = false;
  for (const auto& line : lines)
    in_libc |= line.as_string().find("  libc.so.6  +0x") != std::string::npos;
  EXPECT_TRUE(in_libc) << json::to_compact(*p);  // the test runner's start
  // The program's symbol table names the faulting function.
  std::uintptr_t offset = std::stoull(lines[1].as_string().substr(17), nullptr, 16);
  EXPECT_EQ(platform::own_function_at(offset).value_or(""),
            "zib::(anonymous namespace)::write_through_null()");
  // A report made by the same build names the frames.
  std::string report = build_report_text(scan_pending_reports(), {}, current_report_machine());
  EXPECT_NE(report.find("  0  ZIB.exe  +0x" + lines[1].as_string().substr(17) +
                        "  zib::(anonymous namespace)::write_through_null()\n"),
            std::string::npos)
      << report;
  // A fault leaves one kind of payload; it must not be recorded as a panic too.
  EXPECT_FALSE(fs::exists(pending_dir() / fmt::format("payload-{}-panic.json", last_pid)));
}

// Volatile, so the compiler has to read it at each level and can't treat the recursion as endless.
volatile bool keep_going = true;

[[gnu::noinline]] int recurse_forever(int depth) {
  // A kilobyte per call uses up the stack quickly. Reading pad[0] after the recursive call keeps
  // the frame in use, so the call can't become a jump that needs no stack.
  volatile char pad[1024];
  pad[0] = static_cast<char>(depth);
  return (keep_going ? recurse_forever(depth + 1) : 0) + pad[0];
}

TEST_F(Crashes, AStackOverflowOnAWorkerThreadStillLeavesAPayload) {
  int status = run_child([] {
    std::thread([] {
      // A handler can't run on an exhausted stack, and an alternate signal stack belongs to a
      // single thread, so the preparation is done on the worker itself before it recurses.
      platform::prepare_thread_for_fatal_signals();
      recurse_forever(0);
    }).join();
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  auto p = payload("exception");
  ASSERT_TRUE(p);
  EXPECT_EQ(item(*p).find("diagnosticMetaData")->find("reason")->as_string(),
            "EXCEPTION_ACCESS_VIOLATION");
}

TEST_F(Crashes, AnUncaughtExceptionOnANamedThreadWritesOnePanicPayload) {
  int status = run_child([] {
    std::thread([] {
      platform::set_current_thread_name("analysis");
      // An exception that leaves a thread's function ends in std::terminate, so the join never
      // returns and the child dies by SIGABRT.
      throw std::runtime_error("the model file is short");
    }).join();
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  auto p = payload("panic");
  ASSERT_TRUE(p);
  EXPECT_EQ(item(*p).find("diagnosticMetaData")->find("reason")->as_string(), "a panic");
  const auto& lines = item(*p).find("lines")->as_array();
  ASSERT_GE(lines.size(), 2u);
  // The heading and at most 48 frames.
  EXPECT_LE(lines.size(), 49u);
  // A thrown exception carries no source position, hence the question mark; a call of panic,
  // tested below, gives its file.
  EXPECT_EQ(lines[0].as_string(), "panic on thread analysis at ?: the model file is short");
  // The abort that ends a recorded panic is not a second crash.
  EXPECT_FALSE(fs::exists(pending_dir() / fmt::format("payload-{}-exception.json", last_pid)));
}

TEST_F(Crashes, AThreadNamedElsewhereIsNamedAndAnUnnamedOneIsNot) {
  std::string named, unnamed;
  std::thread([&] {
    ::pthread_setname_np(::pthread_self(), "export");
    named = platform::current_thread_name();
  }).join();
  // On Linux a new thread starts with its creator's name, yet one that was never given a name must
  // read as a question mark.
  std::thread([&] { unnamed = platform::current_thread_name(); }).join();
  EXPECT_EQ(named, "export");
  EXPECT_EQ(unnamed, "?");
}

TEST_F(Crashes, APanicNamesItsPlaceAndTheMainThread) {
  int line = 0;
  int status = run_child([&] {
    line = __LINE__ + 1;
    panic("library state is inconsistent");
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  auto p = payload("panic");
  ASSERT_TRUE(p);
  std::string first = item(*p).find("lines")->as_array()[0].as_string();
  EXPECT_TRUE(first.starts_with("panic on thread main at ")) << first;
  EXPECT_NE(first.find("crash_test.cpp:"), std::string::npos) << first;
  EXPECT_TRUE(first.ends_with(": library state is inconsistent")) << first;
}

TEST(CrashPayload, TheNativeFormNeedsNoAllocationAndMatchesTheWriter) {
  platform::SignalSafeFrame frames[3];
  // Own code is shown as ZIB.exe whatever its module name, with the offset from the base: 0x1234 -
  // 0x1000 = 0x234.
  frames[0] = {0x1234, true, true, "zib", 0x1000};
  // The quote and the backslash must come out escaped just as the JSON writer escapes them.
  frames[1] = {0x7f0010, true, false, "lib\"odd\\.so", 0x7f0000};
  // The remaining fields are zero, so the frame has no module and its line is the bare address.
  frames[2] = {0xabc};
  char buffer[512];
  std::size_t n = format_native_crash_payload(platform::FatalSignal::illegal_instruction, frames, 3,
                                              "0a1b", buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, n),
            json::to_compact(build_crash_payload("EXCEPTION_ILLEGAL_INSTRUCTION",
                                                 {"Thread (crashed)", "  0  ZIB.exe  +0x234",
                                                  "  1  lib\"odd\\.so  +0x10", "  2  0xabc"},
                                                 "0a1b")));
  // Numbering starts from the frames passed in, so the third frame becomes 0 here. An empty build
  // id gives the same text as leaving it out.
  n = format_native_crash_payload(platform::FatalSignal::other, frames + 2, 1, "", buffer,
                                  sizeof buffer);
  EXPECT_EQ(std::string(buffer, n),
            json::to_compact(
                build_crash_payload("exception 0x00000000", {"Thread (crashed)", "  0  0xabc"})));
  // Forty bytes can't hold the payload. The result is then 0, not the length of a cut-off text
  // that wouldn't parse.
  EXPECT_EQ(format_native_crash_payload(platform::FatalSignal::other, frames, 3, "", buffer, 40),
            0u);
}

TEST(CrashPayload, FrameLines) {
  platform::StackFrame own{0x5010, true, true, "zib", 0x5000};
  platform::StackFrame lib{0x7f0010, true, false, "libc.so.6", 0x7f0000};
  platform::StackFrame none{0xabc, false, false, "", 0};
  EXPECT_EQ(frame_line(0, own), "  0  ZIB.exe  +0x10");
  EXPECT_EQ(frame_line(1, lib), "  1  libc.so.6  +0x10");
  // The number isn't padded, so a two-digit index makes the line one character longer.
  EXPECT_EQ(frame_line(47, none), "  47  0xabc");
}

}  // namespace
}  // namespace zib
