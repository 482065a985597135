// The "--analyze" and "--live" modes through the built executable: what they
// answer, and that they end normally whatever they are given.
#include <gtest/gtest.h>

#include "analysis/analyze.h"
#include "analysis/records.h"
#include "pipeline_support.h"
#include "platform/child_process.h"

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

  // A missing master, a job that does not read, and no input at all: null, status 0.
  auto missing = write_job_json(rec, dir.path / "gone.caf");
  for (std::string input : {*missing, std::string("{\"recording\":1}"), std::string()}) {
    HelperRun r = run_helper("--analyze", input);
    EXPECT_EQ(r.out, "null") << input;
    ASSERT_TRUE(r.exit);
    EXPECT_EQ(r.exit->code, 0);
  }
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
