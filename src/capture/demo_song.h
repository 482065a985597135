// The demo song: the embedded 16-second WAV, and its playback on the default
// output, which plays silence until the take of the song has started (the UI
// raises `playing`) and then the song from its first frame. The take mixes the
// same samples from memory.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "capture/take_shared.h"
#include "platform/audio_host.h"

namespace zib {

inline constexpr std::size_t kDemoSongBytes = 2822444;
inline constexpr std::size_t kDemoSongFrames = 705600;
inline constexpr double kDemoSongRate = 44100;

// The embedded file, header included.
std::span<const unsigned char> demo_song_wav();
// Its samples as floats at 44,100 Hz, 1 dB below the file's level.
std::vector<float> demo_song_samples();

struct SongPlayback {
  platform::AudioStreamPtr stream;  // the playback lasts while this lives
  std::shared_ptr<SongState> state;
  std::shared_ptr<const std::vector<float>> samples;  // at state->rate
};

// The output callback: whole frames of C samples, the song while playing.
struct SongOutputCallback {
  std::shared_ptr<SongState> state;
  std::shared_ptr<const std::vector<float>> samples;
  std::uint32_t channels = 2;
  void operator()(std::span<float> buffer);
};

using SongStarted = std::variant<SongPlayback, std::string>;
SongStarted prepare_song(platform::AudioHost& host);
// The body of the song thread: prepares and hands over the one result.
void play_song(platform::AudioHost& host, const std::function<void(SongStarted)>& deliver);

}  // namespace zib
