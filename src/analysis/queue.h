// Background analysis of clips, one at a time: a first-in-first-out queue of
// clip records and the body of the "analysis" thread, which has each clip
// analysed by an "--analyze" helper process (killed if it overruns its
// deadline) or, when no helper can be started, analyses it itself.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "analysis/model_runs.h"
#include "analysis/records.h"
#include "model/recording.h"

namespace zib {

// The threads one clip's analysis may take while a take is recorded beside it: the
// calling thread and one more, leaving the other processors to the take.
inline constexpr unsigned kAnalysisShareBesideTake = 2;

// Multi-producer, single-consumer, unbounded.
class AnalysisQueue {
 public:
  // False once the queue is closed.
  bool send(Recording rec);
  // Blocks for the next clip; none once the queue is closed and empty.
  std::optional<Recording> receive();
  void close();

  // Set by the application while a take runs or starts: the next clip's analysis
  // then takes no more than kAnalysisShareBesideTake threads.
  void set_take_running(bool running) { take_running_ = running; }
  bool take_running() const { return take_running_; }

 private:
  std::atomic<bool> take_running_{false};
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<Recording> clips_;
  bool closed_ = false;
};

// A clip counts as stale when it is not analysed or its stored analysis is
// missing or older than this build's.
bool analysis_is_stale(const Recording& rec);

// The stale clips of `records`, in order, that have their master in
// `recordings`. A clip whose master is missing is left out until the file is
// back (a helper could only fail on it); how many were left out goes to the log
// in one line.
std::vector<const Recording*> clips_to_analyze(std::span<const Recording> records,
                                               const std::filesystem::path& recordings);

struct AnalysisDoneReport {
  Analysis analysis;
  std::string clip_id;
  std::string master_file;
};

struct AnalysisWorkerOptions {
  // The executable to run as "--analyze"; none analyses every clip in-process.
  std::optional<std::filesystem::path> helper;
  std::filesystem::path recordings;  // where masters live
  ModelSource models;                // for the in-process analysis
  // The helper's time limit, when not helper_deadline of the clip.
  std::optional<std::chrono::milliseconds> deadline;
  // Posts a result; false when nobody takes it any more.
  std::function<bool(AnalysisDoneReport)> post;
};

// Helpers run only from the application itself (a test binary started with
// "--analyze" would not be one): the application's entry switches them on.
void enable_analysis_helpers();
// What to start as a helper, or none (analyse in-process).
std::optional<std::filesystem::path> analysis_helper_executable();

// How long one helper may take before it is killed: generous, growing with the clip.
std::chrono::milliseconds helper_deadline(const Recording& rec);

// Analyses one clip as the worker does (helper or in-process), posting the
// result. A master that cannot be read is logged with the reason and skipped.
// A thread share above 0 bounds the threads the analysis takes (the helper is
// told it as "--threads=N").
void analyze_queued_clip(const Recording& rec, const AnalysisWorkerOptions& options,
                         unsigned thread_share = 0);
// The body of the "analysis" thread; runs until the queue is closed and empty.
void analysis_worker(std::shared_ptr<AnalysisQueue> queue, AnalysisWorkerOptions options);

}  // namespace zib
