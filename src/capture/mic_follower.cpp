/*
 * Keeps a take's microphone delivering by polling it. Each pass compares the frame counter with
 * the last value seen, reads the failed flag and resolves the requested input again; if one of
 * these gives a reason, it opens an input into a new ring and sends the reading end to the take
 * writer through the channel. The loop owns the open stream and swaps its counter and flag
 * together with it, so a late callback of the old stream can't disturb the checks on the new one.
 */
#include "capture/mic_follower.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "log/log.h"

namespace zib {
namespace {

std::string rate_text(double rate) {
  return rate == std::floor(rate) ? fmt::format("{:.0f}", rate) : fmt::format("{}", rate);
}

void close_stream(std::optional<MicStream>& stream) {
  if (!stream) return;
  if (stream->stream) (void)stream->stream->pause();
  stream.reset();
}

}  // namespace

void mic_follow(MicFollower f) {
  auto now = [&] {
    if (f.now) return f.now();
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  auto log = [&](const std::string& line) { f.log ? f.log(line) : log_line(line); };
  double last_change = now();
  std::uint64_t seen = 0;
  int attempts = 0;

  while (!f.stop->load()) {
    if (f.sleep)
      f.sleep();
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (f.stop->load()) break;

    const std::uint64_t count = f.counter ? f.counter->load() : 0;
    if (count != seen) {
      last_change = now();
      attempts = 0;
      seen = count;
    }
    const bool stalled = now() - last_change > 1.0;
    auto found = find_input_device(*f.host, f.requested_id);

    const char* reason = nullptr;
    // Failure is tested first: a dead stream whose device has also changed is then closed before
    // the new one opens, not kept open as a working one.
    if (f.failed && f.failed->load()) {
      reason = "the input failed";
    } else if (!found) {
      if (stalled) reason = "nothing came in for a second";
    } else if (!found->id) {
      if (f.active_id)
        reason = "another input";
      else if (stalled)
        reason = "nothing came in for a second";
    } else if (!f.active_id || *f.active_id != *found->id) {
      reason = "another input";
    } else if (stalled) {
      reason = "nothing came in for a second";
    }
    if (!reason) continue;

    // Up to three attempts run one per pass; after that the wait since the last change grows with
    // them. With 3 attempts made, the next needs 6 whole seconds, with 4 it needs 8. Arriving
    // frames set the count back to 0.
    if (attempts >= 3 && std::floor(now() - last_change) < 2.0 * attempts) continue;
    const bool make_before_break = std::string_view(reason) == "another input" && f.stream;
    if (!make_before_break) close_stream(f.stream);
    ++attempts;

    found = find_input_device(*f.host, f.requested_id);
    if (!found) {
      log(fmt::format("[mic] {}; no input to take over", reason));
      continue;
    }
    auto ring = make_sample_ring();
    auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto failed = std::make_shared<std::atomic<bool>>(false);
    auto opened = open_mic(*f.host, found->device, std::move(ring.writer), f.pair.first, f.kind,
                           counter, failed, f.log);
    if (!opened) {
      log(fmt::format("[mic] {}; {} couldn't open: {}", reason, log_safe(found->device.description),
                      log_safe(opened.error().text)));
      continue;  // a working stream stays as it was
    }
    log(fmt::format("[mic] {}: {} takes over at {} Hz", reason, log_safe(found->device.description),
                    rate_text(opened->rate)));
    close_stream(f.stream);
    f.stream = std::move(*opened);
    f.counter = std::move(counter);
    f.failed = std::move(failed);
    f.active_id = found->id;
    last_change = now();
    if (f.writer_channel) f.writer_channel->send({std::move(ring.reader), f.stream->rate});
    // The new counter starts at 0; keeping the old count here would look like arriving frames on
    // the next pass and clear the attempts.
    seen = 0;
  }
  close_stream(f.stream);
}

}  // namespace zib
