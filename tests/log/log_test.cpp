/*
 * Checks the timestamp helpers, then the log file through a fixture that points the diagnostics
 * folder at a temporary environment. Some tests call log_line in this process. Others start the
 * LOG_WRITER program, which inherits the environment and so writes to the same log. The tests
 * place files of chosen sizes, log to them and compare the bytes of the current and the previous
 * log.
 */
#include "log/log.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <regex>
#include <sstream>

#include "support/temp_env.h"

// posix_spawn needs the environment passed explicitly; unistd.h does not declare this variable on
// all platforms.
extern char** environ;

namespace zib {
namespace {

namespace fs = std::filesystem;

// A missing or unreadable file gives an empty string, so a failed read shows up as a text mismatch
// in the caller.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces any earlier content. The temporary stream closes at the end of its statement, so the
// bytes are written out before the caller logs or reads.
void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Returns the exit code, or -1 if the spawn failed or a signal ended the program. Without waiting
// it returns 0 once the child has started, and the caller must then reap it through pid_out.
int run_writer(const char* mode, int count, const char* tag, bool wait_for_it = true,
               pid_t* pid_out = nullptr) {
  // Slot 2 is filled in below, because the number's text needs a string that stays alive until the
  // spawn.
  const char* argv[] = {LOG_WRITER, mode, nullptr, tag, nullptr};
  std::string n = std::to_string(count);
  argv[2] = n.c_str();
  pid_t pid = 0;
  int rc = posix_spawn(&pid, LOG_WRITER, nullptr, nullptr, const_cast<char**>(argv), environ);
  if (rc != 0) return -1;
  if (pid_out) *pid_out = pid;
  if (!wait_for_it) return 0;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(UtcTime, Timestamps) {
  struct Case {
    double seconds;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {1.9, "1970-01-01T00:00:01Z"},
      {1709634030.9, "2024-03-05T10:20:30Z"},
      {std::nan(""), "1970-01-01T00:00:00Z"},
      {-62135596800.0, "0001-01-01T00:00:00Z"},
      {-62198755200.0, "-001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_utc_timestamp(c.seconds), c.text) << c.seconds;
  // Beyond the 64-bit range the seconds saturate; no undefined behaviour on the way.
  EXPECT_FALSE(format_utc_timestamp(1e300).empty());
  EXPECT_FALSE(format_utc_timestamp(-1e300).empty());
  EXPECT_FALSE(format_utc_timestamp(std::numeric_limits<double>::infinity()).empty());
  // The instant is 09:07:33.5 UTC: seconds are dropped, not rounded to the nearest minute.
  EXPECT_EQ(format_log_time(1714554453.5), "2024-05-01 09:07");
  double now = unix_seconds_now();
  EXPECT_GT(now, 1.7e9);
}

class LogTest : public ::testing::Test {
 protected:
  // Must stay the first member: the two paths below are computed in declaration order and need the
  // temporary environment in place.
  test::TempEnv env;
  fs::path log = diagnostics_dir() / "log.txt";
  fs::path old_log = diagnostics_dir() / "log.1.txt";
};

TEST_F(LogTest, AppendsStampedLines) {
  log_line("[report] Mail can't send it");
  log_line("[a] two\nlines");
  std::string text = slurp(log);
  std::regex form(
      "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d \\[report\\] Mail can't send it\n"
      "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d \\[a\\] two\nlines\n");
  EXPECT_TRUE(std::regex_match(text, form)) << text;
}

TEST_F(LogTest, RotatesOnlyPastTheLimit) {
  std::string full(262144, 'a');
  put(log, full);
  log_line("[t] a");
  EXPECT_FALSE(fs::exists(old_log));
  // A file of exactly 256 KiB still takes the line. 17 is the 16-character time plus a space, 6 is
  // "[t] a" plus the newline.
  EXPECT_EQ(fs::file_size(log), 262144u + 17 + 6);

  std::string over(262145, 'b');
  put(log, over);
  log_line("[t] a");
  EXPECT_EQ(slurp(old_log), over);
  std::string fresh = slurp(log);
  EXPECT_EQ(fresh.size(), 17u + 6);
  EXPECT_EQ(fresh.substr(16), " [t] a\n");
}

TEST_F(LogTest, InvalidUtf8IsReplacedNotDropped) {
  log_line("[t] bad \xff\xfe end \xe2\x82");
  std::string text = slurp(log);
  // The two stray bytes become one replacement character each; the unfinished three-byte sequence
  // at the end becomes a single one.
  EXPECT_NE(text.find("[t] bad \xEF\xBF\xBD\xEF\xBF\xBD end \xEF\xBF\xBD\n"), std::string::npos);
}

TEST_F(LogTest, AnalyzeHelperWritesStandardErrorOnly) {
  // This run must come first, since the second one creates the folder whose absence is checked
  // here.
  ASSERT_EQ(run_writer("--analyze", 3, "h"), 0);
  EXPECT_FALSE(fs::exists(diagnostics_dir()));
  ASSERT_EQ(run_writer("--live", 3, "h"), 0);
  EXPECT_TRUE(fs::exists(log));
}

TEST_F(LogTest, ConcurrentProcessesNeverTearLines) {
  // Two processes cross the rotation limit several times between them.
  pid_t a = 0, b = 0;
  ASSERT_EQ(run_writer("plain", 5000, "A", false, &a), 0);
  ASSERT_EQ(run_writer("plain", 5000, "B", false, &b), 0);
  for (pid_t pid : {a, b}) {
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // A line is at most 92 bytes with its newline, which is why 100 bytes of excess are enough
  // below.
  const std::regex line_form("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d \\[test\\] [AB] \\d+ x{60}");
  std::size_t lines = 0;
  // Rotation discards older generations, so the surviving lines are checked for form, not for
  // their number.
  for (const fs::path& p : {old_log, log}) {
    std::istringstream in(slurp(p));
    for (std::string line; std::getline(in, line);) {
      ASSERT_TRUE(std::regex_match(line, line_form)) << line;
      ++lines;
    }
  }
  EXPECT_GT(lines, 0u);
  // The previous generation was rotated once when it passed the limit: it holds
  // at most one line beyond it (two writers rotating it twice would leave a stub).
  std::uintmax_t old_size = fs::file_size(old_log);
  EXPECT_GT(old_size, 262144u);
  EXPECT_LE(old_size, 262144u + 100);
}

TEST_F(LogTest, TailKeepsTheEndOnACharacterBoundary) {
  EXPECT_EQ(read_log_tail(), "");
  put(old_log, std::string(40000, 'o'));
  put(log, std::string(40000, 'n'));
  std::string tail = read_log_tail();
  // The tail is 65,536 bytes across both files: all 40,000 of the current log and the last 25,536
  // of the previous one.
  EXPECT_EQ(tail, std::string(25536, 'o') + std::string(40000, 'n'));

  // A 3-byte character across the cut: the tail starts at the next character.
  fs::remove(old_log);
  // The text is 70,000 bytes, so the cut falls at offset 4,464. The character starts at 4,463, and
  // its two remaining bytes have to be skipped.
  std::string text = std::string(70000 - 65536 - 1, 'a') + "\xE2\x82\xAC" + std::string(65534, 'b');
  put(log, text);
  tail = read_log_tail();
  EXPECT_EQ(tail, std::string(65534, 'b'));

  // A damaged previous generation is kept with its bad bytes replaced.
  put(old_log, "old \xff line\n");
  put(log, "new line\n");
  EXPECT_EQ(read_log_tail(), "old \xEF\xBF\xBD line\nnew line\n");
}

}  // namespace
}  // namespace zib
