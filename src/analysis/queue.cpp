/*
 * Moves recordings from whoever queues them to a worker loop that analyzes them one by one and
 * posts the results. The queue is a locked list with a condition variable, and closing it lets the
 * worker finish what is already queued before it ends. Each clip is first checked for a readable
 * master, then given to a child process if one is configured, or analyzed in this process if not
 * or if the child cannot start. A clip that fails posts nothing, and the loop goes on to the next.
 */
#include "analysis/queue.h"

#include <atomic>
#include <cmath>

#include <fmt/format.h>

#include "analysis/analyze.h"
#include "analysis/helper_modes.h"
#include "caf/caf.h"
#include "log/log.h"
#include "platform/child_process.h"

namespace zib {

bool AnalysisQueue::send(Recording rec) {
  {
    std::lock_guard guard(lock_);
    if (closed_) return false;
    clips_.push_back(std::move(rec));
  }
  // Notified after the lock is released, so the woken receiver does not run straight into it.
  ready_.notify_one();
  return true;
}

std::optional<Recording> AnalysisQueue::receive() {
  std::unique_lock guard(lock_);
  ready_.wait(guard, [&] { return closed_ || !clips_.empty(); });
  // Empty here means closed as well, since the wait ends on nothing else. Clips queued before
  // close() are still handed out first.
  if (clips_.empty()) return std::nullopt;
  Recording rec = std::move(clips_.front());
  clips_.pop_front();
  return rec;
}

void AnalysisQueue::close() {
  {
    std::lock_guard guard(lock_);
    closed_ = true;
  }
  // Every waiting receiver has to wake and see the flag, not just one.
  ready_.notify_all();
}

bool analysis_is_stale(const Recording& rec) {
  return !analysis_is_current(rec, kAnalysisVersion);
}

// The pointers refer into `records`, which must stay in place while they are used.
std::vector<const Recording*> clips_to_analyze(std::span<const Recording> records,
                                               const std::filesystem::path& recordings) {
  std::vector<const Recording*> chosen;
  std::size_t missing = 0;
  for (const Recording& rec : records) {
    if (!analysis_is_stale(rec)) continue;
    std::error_code ec;
    // Only a file known to be absent is left out. One whose status cannot be read for another
    // reason stays in, and the check before its analysis reports why.
    if (std::filesystem::status(recordings / rec.master_file, ec).type() ==
        std::filesystem::file_type::not_found) {
      ++missing;
      continue;
    }
    chosen.push_back(&rec);
  }
  if (missing > 0) {
    log_line(fmt::format("[analysis] {} clip(s) not analyzed: their audio files are missing in {}",
                         missing, recordings.string()));
  }
  return chosen;
}

// Two minutes plus twice the clip's length: 180 s gives 480 s. A length that is negative or not
// finite counts as 0, and the cap of one day is applied before the cast so the value fits.
std::chrono::milliseconds helper_deadline(const Recording& rec) {
  double seconds =
      120.0 + 2.0 * (std::isfinite(rec.duration) && rec.duration > 0 ? rec.duration : 0.0);
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(seconds, 86400.0) * 1000.0));
}

namespace {
std::atomic<bool> helpers_enabled{false};
}  // namespace

void enable_analysis_helpers() {
  helpers_enabled = true;
}

std::optional<std::filesystem::path> analysis_helper_executable() {
  // Without our own path there is nothing to start.
  if (!helpers_enabled || !platform::current_executable()) return std::nullopt;
  return platform::self_executable_for_children();
}

namespace {

// Titles come from file names, which may hold line breaks; a log line stays one line.
std::string loggable(std::string_view title) {
  std::string out = replace_invalid_utf8(title);
  for (char& c : out) {
    // Without the cast, bytes above 0x7f would be negative where char is signed, and UTF-8 letters
    // would turn into spaces.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return out;
}

enum class HelperOutcome { result, no_result, no_helper };

// `no_helper` is returned only when the child could not be started, and it alone makes the caller
// analyze in process. A helper that ran and failed gives `no_result`, so the same clip is not
// tried again here.
HelperOutcome run_helper(const Recording& rec, const std::filesystem::path& exe,
                         const std::string& job, std::chrono::milliseconds limit,
                         unsigned thread_share, std::optional<Analysis>& result) {
  std::vector<std::string> args{"--analyze"};
  if (thread_share > 0) args.push_back(fmt::format("--threads={}", thread_share));
  auto child = platform::ChildProcess::start(exe, args, {}, analysis_helper_name);
  if (!child) {
    log_line(fmt::format("[analysis] no helper ({}): analyzing here", child.error().text));
    return HelperOutcome::no_helper;
  }
  // One deadline covers both sending the job and waiting for the reply.
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto wrote = child->write_all(std::as_bytes(std::span(job)), deadline);
  // The helper reads its job up to end of input, so it would not begin without this.
  child->close_input();
  std::string reply;
  // A write that failed without timing out still goes on to the read, so that the reply and exit
  // status can be reported.
  auto read = wrote == platform::IoOutcome::timed_out ? wrote : child->read_to_end(reply, deadline);
  child->close_output();
  if (read == platform::IoOutcome::timed_out) {
    auto exit = child->kill_and_wait();
    log_line(
        fmt::format("[analysis] {}: the helper failed ({}, killed after {} s without an answer)",
                    loggable(rec.title), platform::exit_text(exit),
                    std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
    return HelperOutcome::no_result;
  }
  auto exit = child->wait();
  auto parsed = read_analysis_reply(reply);
  if (!parsed) {
    log_line(fmt::format("[analysis] {}: the helper failed ({}, {})", loggable(rec.title),
                         platform::exit_text(exit), parsed.error().text));
    return HelperOutcome::no_result;
  }
  // A well-formed null answer means there is no analysis, not that the helper broke, so nothing is
  // logged.
  if (!*parsed) return HelperOutcome::no_result;
  result = std::move(**parsed);
  return HelperOutcome::result;
}

}  // namespace

void analyze_queued_clip(const Recording& rec, const AnalysisWorkerOptions& options,
                         unsigned thread_share) {
  auto started = std::chrono::steady_clock::now();
  std::filesystem::path master = options.recordings / rec.master_file;
  // Told here once, before any helper is started for a clip it could only fail on.
  if (auto readable = check_master_readable(master); !readable) {
    log_line(fmt::format("[analysis] {}: not analyzed ({})", loggable(rec.title),
                         replace_invalid_utf8(readable.error().text)));
    return;
  }
  std::optional<Analysis> result;
  bool in_process = !options.helper;
  if (options.helper) {
    auto job = write_job_json(rec, master);
    if (!job) return;  // a path the helper could not be told: the clip is skipped
    in_process =
        run_helper(rec, *options.helper, *job, options.deadline.value_or(helper_deadline(rec)),
                   thread_share, result) == HelperOutcome::no_helper;
  }
  if (in_process) result = analyze_clip(rec, master, options.models, thread_share);
  if (!result) return;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  started);
  log_line(fmt::format("[analysis] {}: {} {} BPM, {} chords, {} ms", loggable(rec.title),
                       result->key.value_or("no key"),
                       result->bpm ? std::to_string(*result->bpm) : std::string("no"),
                       result->chords.size(), ms.count()));
  if (options.post) options.post({std::move(*result), rec.id, rec.master_file});
}

// The share is chosen afresh for each clip once it is received, so a take that starts later limits
// the next clip and not the one under way. 0 sets no limit.
void analysis_worker(std::shared_ptr<AnalysisQueue> queue, AnalysisWorkerOptions options) {
  while (auto rec = queue->receive())
    analyze_queued_clip(*rec, options, queue->take_running() ? kAnalysisShareBesideTake : 0);
}

}  // namespace zib
