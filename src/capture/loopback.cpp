#include "capture/loopback.h"

#include <chrono>
#include <cmath>
#include <thread>

#include "base/numeric.h"
#include "capture/mic_input.h"

namespace zib {
namespace {

constexpr std::int64_t kNsPerMs = 1'000'000;

}  // namespace

std::int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void request_loopback_stop(const LoopbackStop& stop) {
  std::int64_t expected = 0;
  const std::int64_t now = steady_now_ns();
  stop->compare_exchange_strong(expected, now > 0 ? now : -1);
}

LoopbackTimeline::LoopbackTimeline(RingWriter ring, double rate, std::int64_t start_ns)
    : ring_(std::move(ring)), rate_(rate), start_ns_(start_ns), newest_ns_(start_ns) {}

void LoopbackTimeline::add_stream(std::uint64_t key) {
  sources_[key].live = true;
}

void LoopbackTimeline::end_stream(std::uint64_t key) {
  if (auto it = sources_.find(key); it != sources_.end()) it->second.live = false;
}

void LoopbackTimeline::deliver(std::uint64_t key, std::span<const float> stereo,
                               std::int64_t now_ns) {
  if (stereo.size() < 2) return;
  sources_[key].queue.append(stereo.first(stereo.size() & ~std::size_t{1}));
  any_data_ = true;
  newest_ns_ = now_ns;
}

std::uint64_t LoopbackTimeline::frames_at(std::int64_t ns) const {
  // Seconds in a double: no 64-bit multiply that could overflow on a long uptime.
  return sat_cast<std::uint64_t>(std::trunc(static_cast<double>(ns - start_ns_) / 1e9 * rate_));
}

void LoopbackTimeline::commit(std::uint64_t n) {
  for (std::uint64_t i = 0; i < n; ++i) {
    float l = 0, r = 0;
    for (auto& [key, s] : sources_) {
      if (i < s.queue.frames()) {
        l += s.queue.front()[2 * i];
        r += s.queue.front()[2 * i + 1];
      }
    }
    ring_.put_frame(l, r);  // a full ring drops the frame; the clock counts it anyway
  }
  for (auto it = sources_.begin(); it != sources_.end();) {
    it->second.queue.drop(n);
    if (!it->second.live && it->second.queue.frames() == 0)
      it = sources_.erase(it);
    else
      ++it;
  }
  counter_ += n;
}

bool LoopbackTimeline::turn(std::int64_t now_ns, std::int64_t stop) {
  if (!stop_frame_) {
    if (stop < 0) return false;
    if (stop > 0) {
      stop_frame_ = stop > start_ns_ ? frames_at(stop) : 0;
      stop_seen_ns_ = now_ns;
    }
  }
  auto room = [&](std::uint64_t n) {
    if (!stop_frame_) return n;
    return std::min(n, *stop_frame_ > counter_ ? *stop_frame_ - counter_ : 0);
  };

  // What every live stream has is committed at once.
  // Streams that ended give what they still hold when no live stream waits.
  std::optional<std::uint64_t> ready;
  for (auto& [key, s] : sources_)
    if (s.live) ready = std::min(ready.value_or(UINT64_MAX), s.queue.frames());
  if (!ready)
    for (auto& [key, s] : sources_) ready = std::max(ready.value_or(0), s.queue.frames());
  if (ready) commit(room(*ready));

  // The clock: once data came (or after 0.75 s), never more than 100 ms behind.
  std::uint64_t clock = frames_at(now_ns);
  if (stop_frame_) clock = std::min(clock, std::max(*stop_frame_, counter_));
  const auto fill_after = static_cast<std::uint64_t>(0.75 * rate_);
  const auto tolerance = static_cast<std::uint64_t>(0.1 * rate_);
  if ((any_data_ || clock > fill_after) && clock > counter_ + tolerance) commit(clock - counter_);

  if (!stop_frame_) return true;
  if (counter_ >= *stop_frame_) return false;
  if (now_ns - newest_ns_ >= 120 * kNsPerMs || now_ns - stop_seen_ns_ >= 600 * kNsPerMs) {
    commit(*stop_frame_ - counter_);
    return false;
  }
  return true;
}

namespace {

// One monitor (or the output's loopback) feeding its own small ring.
struct Attached {
  platform::AudioStreamPtr stream;
  RingReader reader;
  std::shared_ptr<std::atomic<bool>> dead = std::make_shared<std::atomic<bool>>(false);
};

bool wanted(const LoopbackRequest& r, const platform::PlaybackStream& s) {
  // Streams without a client belong to the server's own modules (loopbacks,
  // combined sinks): mixing them in would double the sound.
  if (!s.has_client) return false;
  if (r.target_pid) return s.pid && in_process_tree(r.processes, *s.pid, *r.target_pid);
  if (r.target_key) {
    if (!s.pid) return false;
    auto path = r.processes.image_path(*s.pid);
    return path && application_key(*path) == *r.target_key;
  }
  return !s.pid || !in_process_tree(r.processes, *s.pid, r.processes.own_pid);
}

}  // namespace

void run_loopback(LoopbackRequest r) {
  platform::AudioHost& host = *r.host;
  std::map<std::uint64_t, Attached> attached;
  std::vector<float> scratch;
  auto rescan = std::make_shared<std::atomic<bool>>(true);
  std::uint64_t watch = 0;
  double rate = 48000;
  std::uint64_t next_key = 0;

  auto attach = [&](std::uint64_t key, auto open) {
    auto ends = make_sample_ring();
    Attached a;
    a.reader = std::move(ends.reader);
    auto dead = a.dead;
    auto stream = open(std::move(ends.writer), [dead](std::string_view) { dead->store(true); });
    if (!stream) return std::optional<Error>(stream.error());
    a.stream = std::move(*stream);
    attached.emplace(key, std::move(a));
    return std::optional<Error>();
  };
  std::optional<platform::AudioDevice> sink;
  auto open_output_monitor = [&](std::uint64_t key) -> std::optional<Error> {
    sink = host.default_sink();
    if (!sink) return Error{ErrorKind::not_found, 0, "no output device"};
    platform::AudioDevice monitor;
    for (auto& s : host.sources())
      if (s.name == sink->monitor_source) monitor = s;
    if (monitor.name.empty()) return Error{ErrorKind::not_found, 0, "the output has no loopback"};
    const std::uint32_t c = sink->channels;
    return attach(key,
                  [&](RingWriter w, platform::StreamError err) -> Result<platform::AudioStreamPtr> {
                    auto s = host.open_input(monitor, c, sink->rate,
                                             StereoInputCallback{std::move(w), c}, std::move(err));
                    if (s) {
                      if (auto p = (*s)->play(); !p) return fail(p.error());
                    }
                    return s;
                  });
  };
  // Monitors by the server's stream index; the key is ours, so a stream that
  // was moved and re-attached gets a fresh place on the timeline.
  std::map<std::uint32_t, std::uint64_t> key_of;
  auto scan = [&](LoopbackTimeline* timeline) {
    for (const auto& s : host.playback_streams()) {
      if (key_of.count(s.index) || !wanted(r, s)) continue;
      const std::uint64_t key = ++next_key;
      auto error = attach(key, [&](RingWriter w, platform::StreamError err) {
        return host.open_playback_monitor(s.index, StereoInputCallback{std::move(w), 2},
                                          std::move(err));
      });
      if (error) continue;  // it may have ended meanwhile; the next scan sees
      key_of[s.index] = key;
      if (timeline) timeline->add_stream(key);
    }
  };

  if (r.output_monitor) {
    if (auto error = open_output_monitor(++next_key)) {
      r.reply.set_value(fail(*error));
      return;
    }
    rate = sink->rate;
  } else {
    watch = host.watch_playback_streams(
        [rescan](std::uint32_t, platform::PlaybackEvent) { rescan->store(true); });
    scan(nullptr);
    rescan->store(false);
  }
  r.reply.set_value(rate);

  const std::int64_t start = steady_now_ns();
  LoopbackTimeline timeline(std::move(r.ring), rate, start);
  for (auto& [key, a] : attached) timeline.add_stream(key);
  std::int64_t last_scan = start;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::int64_t now = steady_now_ns();
    bool lost = false;
    for (auto it = attached.begin(); it != attached.end();) {
      scratch.clear();
      it->second.reader.take_all(scratch);
      timeline.deliver(it->first, scratch, now);
      if (it->second.dead->load()) {
        // Moved or ended: the stream's monitor is gone; a move shows up again
        // as a stream to attach.
        timeline.end_stream(it->first);
        for (auto k = key_of.begin(); k != key_of.end(); ++k)
          if (k->second == it->first) {
            key_of.erase(k);
            break;
          }
        it = attached.erase(it);
        lost = true;
      } else {
        ++it;
      }
    }
    if (r.output_monitor) {
      // The output went away: take up the new default output's loopback when it
      // runs at the same rate; until then the clock fills silence.
      if (attached.empty() && now - last_scan >= 500 * 1'000'000ll) {
        last_scan = now;
        const std::uint64_t key = ++next_key;
        if (!open_output_monitor(key) && sink && sink->rate == rate)
          timeline.add_stream(key);
        else
          attached.erase(key);
      }
    } else if (lost || rescan->exchange(false) || now - last_scan >= 500 * 1'000'000ll) {
      last_scan = now;
      scan(&timeline);
    }
    if (!timeline.turn(now, r.stop->load())) break;
  }
  if (watch) host.unwatch(watch);
}

}  // namespace zib
