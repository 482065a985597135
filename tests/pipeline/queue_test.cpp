// The analysis worker: helper runs and their outcomes, the in-process
// fallback, the order of results, and the helper's deadline.
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "analysis/queue.h"
#include "pipeline_support.h"

namespace zib {
namespace {

using namespace std::chrono_literals;

std::filesystem::path script(const std::filesystem::path& dir, const std::string& name,
                             const std::string& body) {
  auto path = dir / name;
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

struct Fixture {
  test::TempDir dir;
  Recording clip;
  std::vector<AnalysisDoneReport> posted;
  AnalysisWorkerOptions options;
  Fixture() {
    auto song = test::beat_song(44100.0, 120.0, 8.0);
    clip = test::write_clip(dir.path / "clip.caf", song, 44100.0);
    options.recordings = dir.path;
    options.models = test::failing_model_source("no models in this test");
    options.post = [this](AnalysisDoneReport r) {
      posted.push_back(std::move(r));
      return true;
    };
  }
};

TEST(PipelineQueue, HelperResultsAndFailures) {
  Fixture f;
  struct Case {
    std::optional<std::string> helper_body;  // none: the real executable
    bool posted;
  } cases[] = {
      {std::nullopt, true},
      // Half an answer and a failing status: logged, nothing posted, no retry here.
      {"cat >/dev/null; printf '{\"chords\":['; exit 3", false},
      {"cat >/dev/null; printf null", false},
      // A helper that never answers is killed at its deadline.
      {"exec sleep 30", false},
  };
  for (const auto& c : cases) {
    f.posted.clear();
    f.options.helper = c.helper_body ? script(f.dir.path, "helper", *c.helper_body)
                                     : std::filesystem::path(ZIB_EXE);
    // The real executable gets time to load its models, even in a sanitizer build;
    // the scripts answer at once or never.
    f.options.deadline = c.helper_body ? 2s : 300s;
    auto started = std::chrono::steady_clock::now();
    analyze_queued_clip(f.clip, f.options);
    if (c.helper_body) {
      EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    }
    ASSERT_EQ(f.posted.size(), c.posted ? 1u : 0u) << c.helper_body.value_or("zib");
    if (c.posted) {
      EXPECT_EQ(f.posted[0].clip_id, "clip");
      EXPECT_EQ(f.posted[0].master_file, "clip.caf");
      EXPECT_EQ(f.posted[0].analysis.bpm, 120);
    }
  }
}

TEST(PipelineQueue, NoHelperAnalysesInProcessAndResultsKeepTheirOrder) {
  Fixture f;
  f.options.helper = f.dir.path / "no-such-helper";
  auto queue = std::make_shared<AnalysisQueue>();
  Recording second = f.clip, gone = f.clip;
  second.id = "second";
  gone.id = "gone";
  gone.master_file = "gone.caf";
  for (const Recording& r : {f.clip, gone, second}) ASSERT_TRUE(queue->send(r));
  queue->close();
  EXPECT_FALSE(queue->send(f.clip));
  analysis_worker(queue, f.options);
  ASSERT_EQ(f.posted.size(), 2u);
  EXPECT_EQ(f.posted[0].clip_id, "clip");
  EXPECT_EQ(f.posted[1].clip_id, "second");
  EXPECT_EQ(f.posted[1].analysis.bpm, 120);
}

// A master that cannot be read would fail its helper the same way at every
// start: the reason is logged and no helper is started for it.
TEST(PipelineQueue, AnUnreadableMasterIsLoggedAndStartsNoHelper) {
  Fixture f;
  auto runs = f.dir.path / "runs.txt";
  f.options.helper =
      script(f.dir.path, "helper", "cat >/dev/null; echo run >> '" + runs.string() + "'");
  std::ofstream(f.dir.path / "bad.caf") << "RIFF0000WAVE";
  for (auto [file, reason] : {std::pair{"gone.caf", "No such file"}, {"bad.caf", "not a CAF"}}) {
    Recording rec = f.clip;
    rec.master_file = file;
    testing::internal::CaptureStderr();
    analyze_queued_clip(rec, f.options);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[analysis] " + rec.title + ": not analyzed"), std::string::npos) << log;
    EXPECT_NE(log.find(reason), std::string::npos) << log;
  }
  EXPECT_FALSE(std::filesystem::exists(runs));
  EXPECT_TRUE(f.posted.empty());
}

// Clips whose master is missing are not queued at all until the file is back,
// and are told in one line, not one a clip.
TEST(PipelineQueue, ClipsWithoutTheirMasterWaitForIt) {
  Fixture f;
  std::vector<Recording> records(4, f.clip);
  records[1].master_file = "gone-1.caf";
  records[2].master_file = "gone-2.caf";
  records[3].analyzed = true;
  set_clip_extra(records[3], "analysisVersion", json::Value(kAnalysisVersion));
  testing::internal::CaptureStderr();
  auto chosen = clips_to_analyze(records, f.dir.path);
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_EQ(chosen[0], &records[0]);
  EXPECT_NE(log.find("2 clip(s) not analyzed: their audio files are missing"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("\n"), log.size() - 1) << log;

  std::filesystem::copy_file(f.dir.path / "clip.caf", f.dir.path / "gone-2.caf");
  chosen = clips_to_analyze(records, f.dir.path);
  ASSERT_EQ(chosen.size(), 2u);
  EXPECT_EQ(chosen[1], &records[2]);
}

TEST(PipelineQueue, StaleRule) {
  Recording r;
  EXPECT_TRUE(analysis_is_stale(r));
  r.analyzed = true;
  EXPECT_TRUE(analysis_is_stale(r));
  for (auto [value, stale] : {std::pair{json::Value(25), true},
                              {json::Value(26), false},
                              {json::Value(27), false},
                              {json::Value(26.0), true},
                              {json::Value("26"), true},
                              {json::Value(std::uint64_t{1} << 63), true}}) {
    set_clip_extra(r, "analysisVersion", value);
    EXPECT_EQ(analysis_is_stale(r), stale) << json::to_compact(value);
  }
}

}  // namespace
}  // namespace zib

namespace zib {
namespace {

TEST(PipelineQueue, OneHelperAtATimeInQueueOrder) {
  Fixture f;
  auto log = f.dir.path / "runs.txt";
  f.options.helper = script(f.dir.path, "helper",
                            "cat >/dev/null; echo start >> '" + log.string() +
                                "'; sleep 0.1; echo end >> '" + log.string() + "'; printf null");
  auto queue = std::make_shared<AnalysisQueue>();
  for (int i = 0; i < 3; ++i) queue->send(f.clip);
  queue->close();
  analysis_worker(queue, f.options);
  std::ifstream in(log);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(all, "start\nend\nstart\nend\nstart\nend\n");
  EXPECT_TRUE(f.posted.empty());  // null answers: nothing posted, nothing retried
}

}  // namespace
}  // namespace zib
