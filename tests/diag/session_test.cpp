// Session files and ended-session records, against real processes.
#include "diag/session.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "log/log.h"
#include "platform/files.h"
#include "support/temp_env.h"

namespace zib {
namespace {

namespace fs = std::filesystem;

// A process id that no process has any more: a child that exited and was reaped.
std::uint32_t dead_pid() {
  pid_t child = ::fork();
  // Leaves at once, without running the exit handlers or flushing the buffers copied from the test
  // runner.
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return static_cast<std::uint32_t>(child);
}

// A child that lives until the test ends it.
struct LiveChild {
  LiveChild() {
    pid = ::fork();
    if (pid == 0) {
      ::pause();
      ::_exit(0);
    }
  }
  // The child sleeps until a signal comes, so it has to be killed first or the wait would block.
  // The wait then reaps it, so no zombie keeps the pid.
  ~LiveChild() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  pid_t pid;
};

struct Sessions : ::testing::Test {
  test::TempEnv env;
  Sessions() { fs::create_directories(pending_dir()); }
  void write_session(std::string_view name, std::string_view text) {
    std::ofstream(diagnostics_dir() / std::string(name)) << text;
  }
  bool exists(std::string_view name) { return fs::exists(diagnostics_dir() / std::string(name)); }
  // Gives nullopt when there is no ended record for this pid, and also when the record doesn't
  // parse.
  std::optional<json::Value> ended(std::uint32_t pid) {
    auto text = platform::read_file(pending_dir() / fmt::format("ended-{}.json", pid));
    if (!text) return std::nullopt;
    auto v = json::parse(*text);
    return v ? std::optional<json::Value>(*v) : std::nullopt;
  }
};

TEST(SessionFileNames, OnlyDecimalUnsigned32BitIdsCount) {
  EXPECT_EQ(session_file_pid("session-77.json"), 77u);
  // A plus sign and leading zeros are accepted, so several file names can stand for the same
  // process.
  EXPECT_EQ(session_file_pid("session-+12.json"), 12u);
  EXPECT_EQ(session_file_pid("session-007.json"), 7u);
  // The largest 32-bit value; one more is refused below instead of wrapping round to 0.
  EXPECT_EQ(session_file_pid("session-4294967295.json"), 4294967295u);
  for (std::string_view bad :
       {"session-.json", "session-+.json", "session--1.json", "session-12a.json",
        "session-4294967296.json", "session-12.txt", "session-1 .json", "xsession-1.json"}) {
    EXPECT_FALSE(session_file_pid(bad)) << bad;
  }
}

TEST_F(Sessions, AGoneProcessLeavesAnEndedRecordWithTheLogTail) {
  // Written before the scan, because the scan puts the log's tail into the record.
  log_line("[test] something happened");
  std::uint32_t pid = dead_pid();
  write_session(fmt::format("session-{}.json", pid),
                R"({"build":"27","version":"1.5.1","zz":[1]})");
  // Neither of these names holds a valid pid, so the scan must leave both files where they are.
  write_session("session-.json", "{}");
  write_session("session-12a.json", "{}");
  scan_session_files();
  EXPECT_FALSE(exists(fmt::format("session-{}.json", pid)));
  auto record = ended(pid);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->find("build")->as_string(), "27");
  // A key the program doesn't know is carried over unchanged.
  EXPECT_TRUE(record->find("zz")->is_array());
  EXPECT_NE(record->find("log")->as_string().find("[test] something happened"), std::string::npos);
  // Keys in byte order, compact.
  auto text = platform::read_file(pending_dir() / fmt::format("ended-{}.json", pid));
  EXPECT_TRUE(text->starts_with(R"({"build":"27","log":")"));
  EXPECT_TRUE(exists("session-.json"));
  EXPECT_TRUE(exists("session-12a.json"));
}

TEST_F(Sessions, BrokenOrNonObjectContentGivesARecordOfOnlyTheLog) {
  std::uint32_t a = dead_pid(), b = dead_pid();
  // Neither content offers fields to carry over, but the process did end, so a record is still
  // due.
  write_session(fmt::format("session-{}.json", a), "{not json");
  // The plus sign is only in the session file's name; the ended record is named by the parsed
  // number.
  write_session(fmt::format("session-+{}.json", b), "[1,2]");
  scan_session_files();
  for (std::uint32_t pid : {a, b}) {
    auto record = ended(pid);
    ASSERT_TRUE(record) << pid;
    EXPECT_EQ(record->as_object().size(), 1u);
    EXPECT_TRUE(record->find("log")->is_string());
  }
}

TEST_F(Sessions, ALiveInstanceIsKeptOnlyWhileItsIdentityMatches) {
  LiveChild child;
  // Read from the running child, so the cases below can agree with it or differ in one field.
  auto identity = platform::read_process_identity(static_cast<std::uint32_t>(child.pid));
  ASSERT_TRUE(identity);
  // The image name is compared without regard to case, so the record in capitals must still match.
  std::string upper = identity->image;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string name = fmt::format("session-{}.json", child.pid);

  // A missing field can't contradict the process, so "{}" is kept. A start time one higher means
  // the pid now belongs to a later process, and the record counts as ended.
  struct Case {
    std::string record;
    bool kept;
  } cases[] = {
      {fmt::format(R"({{"image":"{}","procStart":{}}})", upper, identity->start_time), true},
      {fmt::format(R"({{"image":"{}"}})", identity->image), true},
      {"{}", true},
      {fmt::format(R"({{"procStart":{}}})", identity->start_time), true},
      {fmt::format(R"({{"procStart":-{}}})", identity->start_time + 1), true},  // negative: absent
      {R"({"image":"other"})", false},
      {fmt::format(R"({{"image":"{}","procStart":{}}})", identity->image, identity->start_time + 1),
       false},
  };
  for (const Case& c : cases) {
    // Written afresh for each case, since a scan that finds a mismatch removes the file. The ended
    // record of an earlier case is deleted next, so it can't pass for this one's.
    write_session(name, c.record);
    fs::remove(pending_dir() / fmt::format("ended-{}.json", child.pid));
    scan_session_files();
    EXPECT_EQ(exists(name), c.kept) << c.record;
    // The file is either kept or turned into an ended record, never both and never neither.
    EXPECT_EQ(ended(static_cast<std::uint32_t>(child.pid)).has_value(), !c.kept) << c.record;
  }
}

TEST_F(Sessions, TheOwnSessionFileIsNeverExaminedAndIsWrittenInKeyOrder) {
  std::string own = fmt::format("session-{}.json", ::getpid());
  write_session(own, "left by an earlier process with the same id");
  scan_session_files();
  EXPECT_TRUE(exists(own));
  // Replaces the leftover text entirely; what is read back must parse.
  write_own_session_file();
  auto text = platform::read_file(diagnostics_dir() / own);
  ASSERT_TRUE(text);
  auto v = json::parse(*text);
  ASSERT_TRUE(v);
  std::vector<std::string> keys;
  for (const auto& [k, _] : v->as_object()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"build", "image", "procStart", "startedAt", "version"}));
  // Compares the bytes as well, because the list of keys alone doesn't show how the file is
  // spaced.
  EXPECT_EQ(json::to_compact(*v), *text);
  EXPECT_TRUE(remove_session_file());
  EXPECT_FALSE(exists(own));
}

}  // namespace
}  // namespace zib
