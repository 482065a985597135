/*
 * Decodes a WAV linked into the program to float stereo, resamples it to the output's rate and
 * plays it from memory. `prepare_song` builds samples and state first and shares them with the
 * callback, which then only copies frames and moves the position on. Failures come back as text in
 * place of the playback.
 */
#include "capture/demo_song.h"

#include <cstring>

#include "capture/mic_input.h"
#include "capture/resample.h"

// Only the addresses of these two count: the second marks the end of the bytes, so their
// difference is the length.
extern "C" const unsigned char zib_demo_song_wav[];
extern "C" const unsigned char zib_demo_song_wav_end[];

namespace zib {

std::span<const unsigned char> demo_song_wav() {
  return {zib_demo_song_wav, static_cast<std::size_t>(zib_demo_song_wav_end - zib_demo_song_wav)};
}

std::vector<float> demo_song_samples() {
  auto wav = demo_song_wav();
  std::vector<float> out(kDemoSongFrames * 2);
  // The 44 header bytes are skipped without being parsed. If fewer samples follow than expected,
  // the zero-filled rest of `out` stays silent.
  const std::size_t available = wav.size() > 44 ? (wav.size() - 44) / 2 : 0;
  for (std::size_t i = 0; i < std::min(out.size(), available); ++i) {
    const auto lo = wav[44 + 2 * i], hi = wav[44 + 2 * i + 1];
    // Low byte first: 0x00, 0x80 make 0x8000, which is -32768 as a signed value and about -0.891
    // after scaling.
    const auto s = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
    out[i] = static_cast<float>(s) / 32768.0f * 0.8912509f;
  }
  return out;
}

void SongOutputCallback::operator()(std::span<float> buffer) {
  const std::size_t c = std::max<std::uint32_t>(channels, 1);
  const std::size_t frames = buffer.size() / c;
  const bool playing = state->playing.load(std::memory_order_relaxed);
  std::uint64_t pos = state->position.load(std::memory_order_relaxed);
  const std::uint64_t count = state->frame_count;
  const float* song = samples->data();
  for (std::size_t f = 0; f < frames; ++f) {
    float l = 0, r = 0;
    if (playing && pos < count) {
      l = song[2 * pos];
      r = song[2 * pos + 1];
      ++pos;
    }
    float* out = buffer.data() + f * c;
    out[0] = l;
    // A mono output gets the left side only.
    if (c >= 2) out[1] = r;
    for (std::size_t k = 2; k < c; ++k) out[k] = 0;
  }
  state->position.store(pos, std::memory_order_relaxed);
}

SongStarted prepare_song(platform::AudioHost& host) {
  auto sink = host.default_sink();
  if (!sink) return std::string("no output device");
  if (sink->channels == 0 || sink->rate <= 0) return std::string("Device does not support output");
  auto samples = std::make_shared<const std::vector<float>>(
      resample_stereo(demo_song_samples(), kDemoSongRate, sink->rate));
  auto state = std::make_shared<SongState>();
  // Set before the stream opens, because the callback checks its position against this count.
  state->frame_count = samples->size() / 2;
  state->rate = sink->rate;
  auto stream = host.open_output(*sink, sink->channels, sink->rate,
                                 SongOutputCallback{state, samples, sink->channels},
                                 stderr_error_callback("song"));
  if (!stream) return stream.error().text;
  if (auto played = (*stream)->play(); !played) return played.error().text;
  return SongPlayback{std::move(*stream), std::move(state), std::move(samples)};
}

void play_song(platform::AudioHost& host, const std::function<void(SongStarted)>& deliver) {
  deliver(prepare_song(host));
}

}  // namespace zib
