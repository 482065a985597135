/*
 * Turns an audio device into frames in a ring. A lookup resolves the requested id to a device,
 * open_mic picks two of its channels and starts a stream, and from then on the callbacks run for
 * each block of interleaved samples, copying two channels or updating the meters. The microphone
 * callback reports back through two shared values, a count of frames written and a failed flag,
 * which the follower polls to decide when to reopen.
 */
#include "capture/mic_input.h"

#include <fmt/format.h>

#include <cmath>

#include "log/log.h"
#include "platform/files.h"

namespace zib {

// Keeps both indexes below the channel count, because the callbacks index a frame with them
// unchecked. With 4 channels and a pair, first 2 gives {2, 3}, while first 3 or 9 gives {3, 3}:
// the last channel on both sides. A mono input gives channel 0 twice.
ChannelChoice choose_channels(std::uint32_t channels, PairKind kind, std::uint64_t first) {
  if (channels < 2) return {0, 0};
  const auto clamped = static_cast<std::uint32_t>(std::min<std::uint64_t>(first, channels - 1));
  switch (kind) {
    case PairKind::none:
      return {0, 1};
    case PairKind::single:
      return {clamped, clamped};
    case PairKind::pair:
      return {clamped, clamped + 1 < channels ? clamped + 1 : clamped};
  }
  return {0, 1};
}

std::string pair_label(std::uint64_t first, bool single) {
  if (single) return fmt::format("Input\u00A0{}", first + 1);
  return fmt::format("Inputs\u00A0{}–{}", first + 1, first + 2);
}

std::string input_id(const platform::AudioDevice& device) {
  return std::string(kInputIdPrefix) + device.name;
}

// Works byte by byte: the bytes of a multi-byte UTF-8 character are 0x80 or above, so they pass
// through unchanged.
std::string log_safe(std::string_view name) {
  std::string out;
  for (char ch : name) {
    const auto u = static_cast<unsigned char>(ch);
    if (u < 0x20 || u == 0x7F)
      out += "\uFFFD";
    else
      out += ch;
  }
  return out;
}

// An id that matches no source falls through to the default input, and the result carries the id
// of the device found, not the one asked for. The follower compares that id with its active one,
// which is how it notices that the requested input has come back.
std::optional<FoundInput> find_input_device(platform::AudioHost& host,
                                            const std::optional<std::string>& id) {
  auto sources = host.sources();
  if (id) {
    for (auto& s : sources)
      if (!s.is_monitor && input_id(s) == *id) return FoundInput{s, input_id(s)};
  }
  // A monitor is the computer's own sound, never a microphone: a monitor as the
  // server's default source means there is no default input.
  auto name = host.default_source_name();
  if (!name) return std::nullopt;
  for (auto& s : sources)
    if (s.name == *name) {
      if (s.is_monitor) return std::nullopt;
      return FoundInput{s, input_id(s)};
    }
  return std::nullopt;
}

void MicInputCallback::operator()(std::span<const float> samples) {
  const std::size_t n = std::max<std::uint32_t>(channels, 1);
  const std::size_t frames = samples.size() / n;
  std::uint64_t written = 0;
  for (std::size_t f = 0; f < frames; ++f) {
    const float* frame = samples.data() + f * n;
    if (!writer.put_frame(frame[pick.left], frame[pick.right])) break;
    ++written;
  }
  // Counts what entered the ring, not what arrived, so a ring that stays full looks to the
  // follower like an input that delivers nothing.
  counter->fetch_add(written);
}

void StereoInputCallback::operator()(std::span<const float> samples) {
  const std::size_t n = std::max<std::uint32_t>(channels, 1);
  const std::size_t right = n >= 2 ? 1 : 0;
  const std::size_t frames = samples.size() / n;
  for (std::size_t f = 0; f < frames; ++f) {
    const float* frame = samples.data() + f * n;
    if (!writer.put_frame(frame[0], frame[right])) break;
  }
}

void PairMeterCallback::operator()(std::span<const float> samples) {
  const std::size_t c = std::max<std::uint32_t>(channels, 1);
  if (samples.size() < c) return;
  const std::size_t frames = samples.size() / c;
  // The block's duration drives both meters, so their speed doesn't depend on the block size. For
  // 480 frames at 48000 Hz dt is 0.01 s: a hold keeps exp(-0.04), about 96 %, and a level moves
  // 0.25 % of the way to the block's peak.
  const double dt = static_cast<double>(frames) / rate;
  const auto decay = static_cast<float>(std::exp(-4.0 * dt));
  const auto alpha = static_cast<float>(std::min(0.25 * dt, 1.0));
  for (std::size_t i = 0; i < std::min(c, kMeteredChannels); ++i) {
    float peak = 0;
    for (std::size_t k = i; k < samples.size(); k += c)
      if (!std::isnan(samples[k])) peak = std::max(peak, std::abs(samples[k]));
    const float level = meters->levels[i].load(std::memory_order_relaxed);
    meters->levels[i].store(level + (peak - level) * alpha, std::memory_order_relaxed);
    const float held = meters->holds[i].load(std::memory_order_relaxed) * decay;
    meters->holds[i].store(std::isnan(held) ? peak : std::max(peak, held),
                           std::memory_order_relaxed);
  }
}

// The callback holds its own reference to the flag, so it stays valid even after the follower has
// moved on to another stream's flag.
platform::StreamError mic_error_callback(FailedFlag failed) {
  return [failed](std::string_view text) {
    platform::write_stderr(fmt::format("[mic] {}\n", text));
    failed->store(true);
  };
}

platform::StreamError stderr_error_callback(std::string prefix) {
  return [prefix = std::move(prefix)](std::string_view text) {
    platform::write_stderr(fmt::format("[{}] {}\n", prefix, text));
  };
}

Result<MicStream> open_mic(platform::AudioHost& host, const platform::AudioDevice& device,
                           RingWriter writer, std::uint64_t first, PairKind kind,
                           FrameCounter counter, FailedFlag failed, const LogFn& log) {
  if (device.channels == 0 || device.rate <= 0)
    return fail(Error::other("the input's format can't be read"));
  const std::uint32_t c = device.channels;
  const ChannelChoice pick = choose_channels(c, kind, first);
  if (kind != PairKind::none) {
    // The label's no-break space reads as a plain one in the log.
    const std::string line =
        kind == PairKind::single
            ? fmt::format("[take] Input {} of {} inputs", first + 1, c)
            : fmt::format("[take] Inputs {}–{} of {} inputs", first + 1, first + 2, c);
    log ? log(line) : log_line(line);
  }
  // The writer and counter move into the callback here, so a caller that gets an error back needs
  // a new ring for its next attempt. If play fails, the opened stream is released on return.
  auto stream = host.open_input(device, c, device.rate,
                                MicInputCallback{std::move(writer), std::move(counter), c, pick},
                                mic_error_callback(std::move(failed)));
  if (!stream) return fail(stream.error());
  if (auto played = (*stream)->play(); !played) return fail(played.error());
  return MicStream{std::move(*stream), device.rate};
}

}  // namespace zib
