/*
 * Runs the two child-process modes over plain stdio streams. The analysis mode reads one whole
 * job, works on it and writes one answer before it returns. The live mode loops instead, taking a
 * fixed-size header and then that many samples, and answers each block before it reads the next.
 * Neither mode keeps state between calls, and end of input is what moves both of them on.
 */
#include "analysis/helper_modes.h"

#include <charconv>

#include <fmt/format.h>

#include "analysis/analyze.h"
#include "analysis/live.h"
#include "analysis/records.h"
#include "caf/caf.h"
#include "log/log.h"
#include "platform/child_process.h"

namespace zib {

namespace {

std::string footprint_mb() {
  auto bytes = platform::peak_memory_bytes();
  return fmt::format("{:.1f}", bytes ? static_cast<double>(*bytes) / 1048576.0 : 0.0);
}

bool read_exactly(std::FILE* in, void* to, std::size_t bytes) {
  return bytes == 0 || std::fread(to, 1, bytes, in) == bytes;
}

}  // namespace

// A value counts only if digits fill it to the end: "--threads=4" gives 4, while "--threads=4x" or
// an overflowing number is passed over and the search goes on.
unsigned helper_thread_share(std::span<const std::string_view> args) {
  for (std::string_view arg : args) {
    if (!arg.starts_with("--threads=")) continue;
    arg.remove_prefix(10);
    unsigned n = 0;
    auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), n);
    if (ec == std::errc() && end == arg.data() + arg.size()) return n;
  }
  return 0;
}

int run_analysis_helper(std::FILE* in, std::FILE* out, unsigned thread_share) {
  std::string text;
  char chunk[65536];
  // Reads until end of input, so the job is complete only once the parent closes its end of the
  // pipe.
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, in)) > 0;) text.append(chunk, n);
  std::string answer = "null";
  int status = 0;
  if (auto job = read_job_json(text)) {
    if (auto readable = check_master_readable(job->master); !readable) {
      log_line(fmt::format("[helper] no analysis: {}", readable.error().text));
    } else if (auto analysis = analyze_clip(job->recording, job->master, {}, thread_share)) {
      answer = write_analysis_json(*analysis);
    }
  } else {
    log_line(fmt::format("[helper] unreadable job: {}", job.error().text));
    status = 1;
  }
  std::fwrite(answer.data(), 1, answer.size(), out);
  std::fflush(out);
  log_line(fmt::format("[helper] peak footprint {} MB", footprint_mb()));
  return status;
}

int run_live_helper(std::FILE* in, std::FILE* out) {
  std::vector<float> samples;
  for (;;) {
    std::byte header[kLiveBlockHeaderBytes];
    // End of input, even in the middle of a header, is the normal way out of the loop.
    if (!read_exactly(in, header, sizeof header)) break;
    LiveBlockHeader h = decode_live_block_header(std::span(header));
    // A count no take can send (or whose byte length overflows) ends the
    // exchange; the parent then guesses by itself.
    if (h.samples > kMaxLiveBlockSamples) break;
    samples.resize(static_cast<std::size_t>(h.samples));
    if (!read_exactly(in, samples.data(), samples.size() * sizeof(float))) break;
    // A rate no audio has gives no guess rather than a meaningless one.
    LiveGuess guess;
    if (h.rate >= 1.0 && h.rate <= 1e6) guess = live_guess(samples, h.rate, h.seconds);
    std::string line = write_live_guess(guess);
    // Each line is flushed at once because the parent waits for it before sending another block.
    if (std::fwrite(line.data(), 1, line.size(), out) != line.size() || std::fflush(out) != 0)
      break;
  }
  log_line(fmt::format("[live] helper peak footprint {} MB", footprint_mb()));
  return 0;
}

}  // namespace zib
