// A scripted audio host for tests: devices and playback streams are plain lists,
// streams deliver only what the test feeds them, failures are injected by name.
#pragma once

#include <map>
#include <mutex>

#include "platform/audio_host.h"

namespace zib::testing {

// One mutex guards the lists, the stream table and the counters inside the methods. Tests also
// read and set the public members directly, without the lock, which works only while no other
// thread is using the host.
class FakeAudioHost final : public platform::AudioHost {
 public:
  struct Stream {
    std::string device;  // source or sink name, or "monitor:<index>"
    std::uint32_t channels = 0;
    double rate = 0;
    bool playing = false;
    // Cleared by fail_stream; the entry itself stays in the table until its handle is destroyed.
    bool alive = true;
    platform::InputData in{};
    platform::OutputData out{};
    platform::StreamError error{};
  };

  // Owns one entry of the host's stream table. It keeps a plain reference to the host, so it has
  // to be destroyed before the host is.
  class Handle final : public platform::AudioStream {
   public:
    Handle(FakeAudioHost& host, int id) : host_(host), id_(id) {}
    ~Handle() override {
      std::lock_guard g(host_.mutex);
      host_.streams.erase(id_);
      ++host_.dropped;
    }
    Result<void> play() override {
      std::lock_guard g(host_.mutex);
      // The entry lives as long as the handle, so operator[] finds it here; for an erased id it
      // would insert a blank stream.
      host_.streams[id_].playing = true;
      return {};
    }
    Result<void> pause() override {
      std::lock_guard g(host_.mutex);
      host_.streams[id_].playing = false;
      ++host_.paused;
      return {};
    }

   private:
    FakeAudioHost& host_;
    int id_;
  };

  std::vector<platform::AudioDevice> sources() override {
    std::lock_guard g(mutex);
    return source_list;
  }
  std::optional<std::string> default_source_name() override {
    std::lock_guard g(mutex);
    return default_source;
  }
  std::optional<platform::AudioDevice> default_sink() override {
    std::lock_guard g(mutex);
    return sink;
  }
  Result<platform::AudioStreamPtr> open_input(const platform::AudioDevice& source,
                                              std::uint32_t channels, double rate,
                                              platform::InputData data,
                                              platform::StreamError error) override {
    // The stream starts with playing false and waits for play(), unlike a playback monitor, which
    // is marked as playing from the start.
    return add({.device = source.name,
                .channels = channels,
                .rate = rate,
                .in = std::move(data),
                .error = std::move(error)});
  }
  Result<platform::AudioStreamPtr> open_output(const platform::AudioDevice& s,
                                               std::uint32_t channels, double rate,
                                               platform::OutputData data,
                                               platform::StreamError error) override {
    return add({.device = s.name,
                .channels = channels,
                .rate = rate,
                .out = std::move(data),
                .error = std::move(error)});
  }
  std::vector<platform::PlaybackStream> playback_streams() override {
    std::lock_guard g(mutex);
    return apps;
  }
  Result<platform::AudioStreamPtr> open_playback_monitor(std::uint32_t index,
                                                         platform::InputData data,
                                                         platform::StreamError error) override {
    // Index 3 becomes "monitor:3"; the same text finds the stream through stream_on and serves as
    // its key in open_failures.
    return add({.device = "monitor:" + std::to_string(index),
                .channels = 2,
                .rate = 48000,
                .playing = true,
                .in = std::move(data),
                .error = std::move(error)});
  }
  std::uint64_t watch_playback_streams(
      std::function<void(std::uint32_t, platform::PlaybackEvent)> fn) override {
    std::lock_guard g(mutex);
    // Stored but not called by this class: a test that wants an event has to call the watcher
    // itself. The increment comes first, so the first handle is 1 and 0 is not handed out.
    watchers[++next_watch] = std::move(fn);
    return next_watch;
  }
  void unwatch(std::uint64_t h) override {
    std::lock_guard g(mutex);
    watchers.erase(h);
  }

  // Test side.
  int stream_on(const std::string& device) {
    std::lock_guard g(mutex);
    // The map is ordered by id, so the oldest open stream wins when several use the same device.
    // The -1 for no match is harmless to pass on to feed, pull or fail_stream, since ids start at
    // 1 and an unknown id is ignored there.
    for (auto& [id, s] : streams)
      if (s.device == device) return id;
    return -1;
  }
  // Copies the callback under the lock and calls it after the lock is released. A callback that
  // opens, pauses or drops a stream takes the same non-recursive mutex and would deadlock
  // otherwise. Neither playing nor alive is checked, so a paused or failed stream still delivers
  // when fed.
  void feed(int id, std::span<const float> samples) {
    platform::InputData fn;
    {
      std::lock_guard g(mutex);
      auto it = streams.find(id);
      if (it == streams.end()) return;
      fn = it->second.in;
    }
    if (fn) fn(samples);
  }
  // Marks the stream dead before its error callback runs, so a callback that looks at the table
  // already sees alive as false.
  void fail_stream(int id, std::string_view text) {
    platform::StreamError fn;
    {
      std::lock_guard g(mutex);
      auto it = streams.find(id);
      if (it == streams.end()) return;
      it->second.alive = false;
      fn = it->second.error;
    }
    if (fn) fn(text);
  }
  void pull(int id, std::span<float> buffer) {
    platform::OutputData fn;
    {
      std::lock_guard g(mutex);
      auto it = streams.find(id);
      if (it == streams.end()) return;
      fn = it->second.out;
    }
    if (fn) fn(buffer);
  }

  std::mutex mutex;
  std::vector<platform::AudioDevice> source_list;
  std::optional<std::string> default_source;
  std::optional<platform::AudioDevice> sink;
  std::vector<platform::PlaybackStream> apps;
  std::map<std::string, std::string> open_failures;  // device name -> error text
  std::map<int, Stream> streams;
  std::map<std::uint64_t, std::function<void(std::uint32_t, platform::PlaybackEvent)>> watchers;
  std::uint64_t next_watch = 0;
  int next_id = 0;
  // Only successful opens count as opened; paused counts calls to pause, even repeated ones on the
  // same stream.
  int opened = 0, dropped = 0, paused = 0;

 private:
  // The scripted failure is checked before an id is taken, so a refused open leaves the table,
  // next_id and opened as they were.
  Result<platform::AudioStreamPtr> add(Stream s) {
    std::lock_guard g(mutex);
    if (auto it = open_failures.find(s.device); it != open_failures.end())
      return fail(Error::other(it->second));
    int id = ++next_id;
    streams[id] = std::move(s);
    ++opened;
    return platform::AudioStreamPtr(std::make_unique<Handle>(*this, id));
  }
};

inline platform::AudioDevice fake_device(std::string name, std::string description,
                                         std::uint32_t channels, double rate,
                                         bool monitor = false) {
  platform::AudioDevice d;
  d.name = std::move(name);
  d.description = std::move(description);
  d.channels = channels;
  d.rate = rate;
  d.is_monitor = monitor;
  return d;
}

}  // namespace zib::testing
