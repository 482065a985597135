// The "--analyze" and "--live" modes through the built executable: what they
// answer, and that they end normally whatever they are given.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <thread>

#include "analysis/analyze.h"
#include "analysis/helper_modes.h"
#include "analysis/records.h"
#include "pipeline_support.h"
#include "platform/child_process.h"
#include "platform/files.h"

namespace zib {
namespace {

using namespace std::chrono_literals;

struct HelperRun {
  std::string out;
  std::optional<platform::ChildExit> exit;
};

HelperRun run_helper(const char* mode, std::string_view input) {
  auto child = platform::ChildProcess::start(ZIB_EXE, {mode});
  EXPECT_TRUE(child) << child.error().text;
  if (!child) return {};
  auto deadline = std::chrono::steady_clock::now() + 60s;
  child->write_all(std::as_bytes(std::span(input)), deadline);
  child->close_input();
  HelperRun r;
  EXPECT_EQ(child->read_to_end(r.out, deadline), platform::IoOutcome::done);
  r.exit = child->wait();
  return r;
}

TEST(PipelineHelpers, AnalyzeAnswersAnAnalysisOrNull) {
  test::TempDir dir;
  auto song = test::beat_song(44100.0, 120.0, 12.0);
  Recording rec = test::write_clip(dir.path / "clip.caf", song, 44100.0);
  auto job = write_job_json(rec, dir.path / "clip.caf");
  ASSERT_TRUE(job);
  HelperRun good = run_helper("--analyze", *job);
  ASSERT_TRUE(good.exit && good.exit->code == 0);
  auto reply = read_analysis_reply(good.out);
  ASSERT_TRUE(reply && *reply) << good.out;
  EXPECT_EQ((*reply)->analysis_version, 26);
  ASSERT_TRUE((*reply)->bpm) << good.out;
  EXPECT_EQ(*(*reply)->bpm, 120) << good.out;

  // A master that is missing or whose rate field is damaged (a rate that would
  // size buffers beyond memory) answers null normally; a job that does not read
  // and no input at all answer null with a failing status.
  auto missing = write_job_json(rec, dir.path / "gone.caf");
  auto damaged_rate = [&](double rate) {
    std::string bytes = platform::read_file(dir.path / "clip.caf").value();
    const auto field = std::bit_cast<std::uint64_t>(rate);
    for (int i = 0; i < 8; ++i) bytes[20 + i] = static_cast<char>(field >> (56 - 8 * i));
    const auto path = dir.path / fmt::format("rate-{}.caf", rate);
    EXPECT_TRUE(platform::write_replace(path, bytes, ".tmp"));
    return *write_job_json(rec, path);
  };
  struct Case {
    std::string input;
    int status;
  } cases[] = {
      {*missing, 0}, {damaged_rate(1e12), 0}, {damaged_rate(1e9), 0}, {"{\"recording\":1}", 1},
      {"", 1},
  };
  for (const Case& c : cases) {
    auto started = std::chrono::steady_clock::now();
    HelperRun r = run_helper("--analyze", c.input);
    EXPECT_EQ(r.out, "null") << c.input;
    ASSERT_TRUE(r.exit);
    EXPECT_EQ(r.exit->code, c.status) << c.input << " " << platform::exit_text(r.exit);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << c.input;
  }
}

// Polls until `done` holds, at most `limit`.
template <class Done>
bool eventually(Done done, std::chrono::milliseconds limit = 5s) {
  for (auto end = std::chrono::steady_clock::now() + limit;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
}

TEST(PipelineHelpers, ThreadShareComesFromItsArgument) {
  using Args = std::vector<std::string_view>;
  const std::pair<Args, unsigned> cases[] = {
      {{"zib", "--analyze"}, 0u},
      {{"zib", "--analyze", "--threads=2"}, 2u},
      {{"zib", "--analyze", "--threads=12"}, 12u},
      {{"zib", "--analyze", "--threads="}, 0u},
      {{"zib", "--analyze", "--threads=2x"}, 0u},
      {{"zib", "--analyze", "--threads=-1"}, 0u},
  };
  for (const auto& [args, share] : cases)
    EXPECT_EQ(helper_thread_share(args), share) << (args.size() > 2 ? args[2] : "none");
}

TEST(PipelineHelpers, AHelperNamesItselfInProcessLists) {
  for (auto [mode, name] :
       {std::pair{"--analyze", analysis_helper_name}, {"--live", live_helper_name}}) {
    auto child = platform::ChildProcess::start(ZIB_EXE, {mode}, {}, name);
    ASSERT_TRUE(child) << child.error().text;
    const auto proc = std::filesystem::path("/proc") / std::to_string(child->pid());
    EXPECT_TRUE(eventually([&] {
      return platform::read_file(proc / "comm").value_or("") == std::string(name) + "\n";
    })) << platform::read_file(proc / "comm").value_or("");
    EXPECT_EQ(platform::read_file(proc / "cmdline").value_or(""),
              std::string(name) + '\0' + mode + '\0');
  }
}

// A helper whose parent is killed ends too, also when the parent was gone
// before the helper could arrange it.
TEST(PipelineHelpers, AHelperEndsWithItsParent) {
  // Orphans come to this process, so that their end can be waited for.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  for (auto parent_life : {0ms, 500ms}) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t parent = ::fork();
    if (parent == 0) {
      auto child = platform::ChildProcess::start(ZIB_EXE, {"--analyze"}, {}, analysis_helper_name);
      if (!child) ::_exit(2);
      // Another process keeps the helper's standard input open: only the end
      // of its parent may end it.
      pid_t holder = ::fork();
      if (holder == 0) {
        ::sleep(30);
        ::_exit(0);
      }
      pid_t both[2] = {child->pid(), holder};
      (void)!::write(fds[1], both, sizeof both);
      std::this_thread::sleep_for(parent_life);
      ::_exit(0);  // as if killed: no destructor kills the helper
    }
    ::close(fds[1]);
    pid_t both[2] = {-1, -1};
    ASSERT_EQ(::read(fds[0], both, sizeof both), static_cast<ssize_t>(sizeof both));
    ::close(fds[0]);
    ::waitpid(parent, nullptr, 0);
    const bool ended = eventually([&] { return ::waitpid(both[0], nullptr, WNOHANG) == both[0]; });
    for (pid_t p : ended ? std::vector{both[1]} : std::vector{both[0], both[1]}) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
    EXPECT_TRUE(ended) << "parent lived " << parent_life.count() << " ms";
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

std::string block(double rate, double seconds, std::uint64_t n, std::span<const float> samples) {
  std::string out(kLiveBlockHeaderBytes, '\0');
  encode_live_block_header({rate, seconds, n},
                           std::span<std::byte, kLiveBlockHeaderBytes>(
                               reinterpret_cast<std::byte*>(out.data()), kLiveBlockHeaderBytes));
  out.append(reinterpret_cast<const char*>(samples.data()), samples.size() * sizeof(float));
  return out;
}

TEST(PipelineHelpers, LiveAnswersOneLinePerWholeBlock) {
  auto stereo = test::beat_song(22050.0, 100.0, 10.0);
  std::vector<float> mono(stereo.size() / 2);
  for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = stereo[2 * i];
  std::string input = block(22050.0, 0.0, 0, {}) + block(22050.0, 10.0, mono.size(), mono) +
                      block(0.0, 10.0, 4, std::vector<float>(4));
  // A block cut short gets no line.
  input += block(22050.0, 10.0, 1000, std::vector<float>(10));
  HelperRun r = run_helper("--live", input);
  ASSERT_TRUE(r.exit);
  EXPECT_EQ(r.exit->code, 0);
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < r.out.size();) {
    auto nl = r.out.find('\n', at);
    ASSERT_NE(nl, std::string::npos) << r.out;
    lines.push_back(r.out.substr(at, nl + 1 - at));
    at = nl + 1;
  }
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines[0], "[null,null]\n");
  auto guess = read_live_guess(lines[1]);
  ASSERT_TRUE(guess);
  EXPECT_EQ(guess->bpm, 100) << lines[1];
  EXPECT_EQ(lines[2], "[null,null]\n");

  // A count no take sends ends the exchange at once, normally.
  HelperRun huge = run_helper("--live", block(48000.0, 5.0, ~std::uint64_t{0}, {}));
  EXPECT_EQ(huge.out, "");
  ASSERT_TRUE(huge.exit);
  EXPECT_EQ(huge.exit->code, 0);
}

}  // namespace
}  // namespace zib
