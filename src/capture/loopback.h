// The computer's sound for a take. On this system the server hands out one
// monitor stream per application playback stream, so the "process loopback" is
// a set of such monitors (one application's process tree, or everything outside
// this program's own tree), attached as streams appear, move or end, and mixed
// onto one timeline. The output loopback (the default sink's monitor) is the
// fallback. Both keep their own frame clock: silence fills any time in which
// nothing arrives, so the take's timeline stays exact, and the stop ends the
// timeline exactly at the stop frame.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "capture/app_sessions.h"
#include "capture/frame_queue.h"
#include "capture/sample_ring.h"

namespace zib {

// The stop request: 0 keep running, > 0 the steady-clock instant (ns) to stop at,
// < 0 stop at once without writing silence up to a stop frame.
using LoopbackStop = std::shared_ptr<std::atomic<std::int64_t>>;
std::int64_t steady_now_ns();

// The timeline of one take's computer sound: streams deliver into their own
// queues; each turn commits what all live streams have, fills silence once the
// clock runs more than 100 ms ahead, and cuts at the stop frame.
class LoopbackTimeline {
 public:
  LoopbackTimeline(RingWriter ring, double rate, std::int64_t start_ns);

  void add_stream(std::uint64_t key);
  // The stream delivers no more; what it queued is still mixed in.
  void end_stream(std::uint64_t key);
  void deliver(std::uint64_t key, std::span<const float> stereo, std::int64_t now_ns);
  // One turn; false when the timeline has ended.
  bool turn(std::int64_t now_ns, std::int64_t stop);

  std::uint64_t frames() const { return counter_; }

 private:
  struct Source {
    FrameQueue queue;
    bool live = true;
  };
  std::uint64_t frames_at(std::int64_t ns) const;
  // Commits n frames: each source gives what it has of them, silence for the rest.
  void commit(std::uint64_t n);

  RingWriter ring_;
  double rate_;
  std::int64_t start_ns_;
  std::uint64_t counter_ = 0;
  bool any_data_ = false;
  std::int64_t newest_ns_;
  std::optional<std::uint64_t> stop_frame_;
  std::int64_t stop_seen_ns_ = 0;
  std::map<std::uint64_t, Source> sources_;
};

struct LoopbackRequest {
  platform::AudioHost* host = nullptr;
  // Present: that process's tree; absent: everything outside this program's tree.
  std::optional<std::uint32_t> target_pid;
  // Without a process: the application with this key (its executable's path in
  // lower case), whose streams are attached whenever they appear.
  std::optional<std::string> target_key;
  // Set: record the default sink's monitor instead (the output loopback).
  bool output_monitor = false;
  RingWriter ring;
  LoopbackStop stop;
  // Answered once: the rate it records at, or why it could not start.
  std::promise<Result<double>> reply;
  ProcessView processes = system_process_view();
};

// The body of the "process loopback" thread (and of the output loopback's).
void run_loopback(LoopbackRequest request);

// Asks a running loopback to stop at this instant, unless a stop is already set.
void request_loopback_stop(const LoopbackStop& stop);

}  // namespace zib
