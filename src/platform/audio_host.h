// The sound server as the capture and playback code sees it: devices, defaults,
// record and playback streams of 32-bit float samples with data and error
// callbacks, the playback streams of applications and monitor streams of them.
// One process-wide implementation talks to the server; tests use a fake.
//
// Callbacks run on the host's own thread: they must only copy samples and touch
// atomics. Once a stream is destroyed no callback of it runs any more.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zib::platform {

struct AudioDevice {
  std::string name;         // the server's unique name ("speakers", "mic4")
  std::string description;  // what the user sees
  std::uint32_t channels = 0;
  double rate = 0;
  std::vector<int> channel_map;  // the device's own channel positions (server codes)
  bool is_monitor = false;       // sources: the monitor of a sink
  std::string monitor_source;    // sinks: the name of their monitor source
};

// A playback stream of some application (a "sink input").
struct PlaybackStream {
  std::uint32_t index = 0;
  std::optional<std::uint32_t> pid;  // the client's process, when known
  std::string app_name;
  std::string binary;      // the client's own idea of its executable's name
  bool corked = false;     // paused by the application: not playing
  bool has_client = true;  // false for streams the server's modules own
};

enum class PlaybackEvent { added, changed, removed };

using InputData = std::function<void(std::span<const float> samples)>;
using OutputData = std::function<void(std::span<float> samples)>;
using StreamError = std::function<void(std::string_view text)>;

class AudioStream {
 public:
  virtual ~AudioStream() = default;
  virtual Result<void> play() = 0;
  virtual Result<void> pause() = 0;
};
using AudioStreamPtr = std::unique_ptr<AudioStream>;

class AudioHost {
 public:
  virtual ~AudioHost() = default;

  // Every source, monitors included (flagged), in the server's order.
  virtual std::vector<AudioDevice> sources() = 0;
  virtual std::optional<std::string> default_source_name() = 0;
  // The default sink with its format; none when the server has no sink.
  virtual std::optional<AudioDevice> default_sink() = 0;

  // A record stream on a source (a monitor included) in its own channel map,
  // never moved to another device: a vanished device fails the stream. Built
  // paused; play() starts it.
  virtual Result<AudioStreamPtr> open_input(const AudioDevice& source, std::uint32_t channels,
                                            double rate, InputData data, StreamError error) = 0;
  // A playback stream on a sink with a short buffer, built paused.
  virtual Result<AudioStreamPtr> open_output(const AudioDevice& sink, std::uint32_t channels,
                                             double rate, OutputData data, StreamError error) = 0;

  virtual std::vector<PlaybackStream> playback_streams() = 0;
  // Records exactly what one playback stream plays, as 48 kHz stereo; runs at once.
  // Moving or ending that stream fails the monitor.
  virtual Result<AudioStreamPtr> open_playback_monitor(std::uint32_t stream_index, InputData data,
                                                       StreamError error) = 0;
  // Tells `listener` about playback streams appearing, changing (moved, corked)
  // and ending. Returns a handle for unwatch.
  virtual std::uint64_t watch_playback_streams(
      std::function<void(std::uint32_t index, PlaybackEvent event)> listener) = 0;
  virtual void unwatch(std::uint64_t handle) = 0;
};

// The process's connection to the sound server, made on first use.
AudioHost& system_audio_host();

// Where the connection would go, for the log: $PULSE_SERVER, else the native
// socket in the runtime folder, else "none found". Connects to nothing.
std::string sound_server_description();

}  // namespace zib::platform
