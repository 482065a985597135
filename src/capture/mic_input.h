// Microphones: finding an input by its id ("pulse:" + the source's name), opening
// it in its own format, choosing the two channels that become a take's left and
// right, and the callbacks that copy those channels into a ring, copy a loopback's
// first two channels, or meter every channel for the input probe.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "capture/sample_ring.h"
#include "platform/audio_host.h"

namespace zib {

inline constexpr std::string_view kInputIdPrefix = "pulse:";

enum class PairKind { none, pair, single };

// Which channels of a multi-channel input are recorded.
struct InputPair {
  std::uint64_t first = 0;
  bool single = false;
  PairKind kind() const { return single ? PairKind::single : PairKind::pair; }
};

struct ChannelChoice {
  std::uint32_t left = 0, right = 0;
};
ChannelChoice choose_channels(std::uint32_t channels, PairKind kind, std::uint64_t first);
// "Inputs 3–4" (a no-break space after the word) or "Input 3", from the stored first.
std::string pair_label(std::uint64_t first, bool single);

std::string input_id(const platform::AudioDevice& device);

// A device's name as it may go into a log line: control characters (a line feed
// that would start a forged entry) become U+FFFD.
std::string log_safe(std::string_view name);

struct FoundInput {
  platform::AudioDevice device;
  std::optional<std::string> id;  // the id of the device that answers now
};
// The input with this id, else the default input (never a monitor), else none.
std::optional<FoundInput> find_input_device(platform::AudioHost& host,
                                            const std::optional<std::string>& id);

using FrameCounter = std::shared_ptr<std::atomic<std::uint64_t>>;
using FailedFlag = std::shared_ptr<std::atomic<bool>>;

struct MicStream {
  platform::AudioStreamPtr stream;
  double rate = 0;
};

using LogFn = std::function<void(std::string_view)>;

// Opens and starts one microphone stream feeding `writer`; logs the pair it
// applies ("[take] Inputs 3–4 of 8 inputs") for pair and single kinds.
Result<MicStream> open_mic(platform::AudioHost& host, const platform::AudioDevice& device,
                           RingWriter writer, std::uint64_t first, PairKind kind,
                           FrameCounter counter, FailedFlag failed, const LogFn& log = {});

// Copies the chosen channels of every whole frame into the ring while two slots
// are free, then adds the frames written to the counter.
struct MicInputCallback {
  RingWriter writer;
  FrameCounter counter;
  std::uint32_t channels = 1;
  ChannelChoice pick;
  void operator()(std::span<const float> samples);
};

// The loopback of an output: channels 0 and 1 (or 0 twice) into the ring.
struct StereoInputCallback {
  RingWriter writer;
  std::uint32_t channels = 2;
  void operator()(std::span<const float> samples);
};

inline constexpr std::size_t kMeteredChannels = 64;

// Levels per channel for the input-pair control; written by the capture thread,
// read by the UI without a lock (each value is one atomic word).
struct InputMeters {
  std::array<std::atomic<float>, kMeteredChannels> levels{};
  std::array<std::atomic<float>, kMeteredChannels> holds{};
};

struct PairMeterCallback {
  std::shared_ptr<InputMeters> meters;
  std::uint32_t channels = 1;
  double rate = 48000;
  void operator()(std::span<const float> samples);
};

// Stream error callbacks: a line on standard error (and the flag for the mic).
platform::StreamError mic_error_callback(FailedFlag failed);
platform::StreamError stderr_error_callback(std::string prefix);

}  // namespace zib
