// The clip player: plays a clip, or a span of it, on the default output. A loader
// thread opens the master (mapped, or converted in memory to the device's rate),
// opens the output stream and hands a `Player` back; the stream's callback reads
// the samples with a 3-ms fade-in and fade-out, 3-ms crossfades on seeks and loop
// wraps, a 0.4-s gain ramp and a hard clip, and publishes its position. Thread
// "playback read-ahead" keeps the mapped pages ahead of the position warm. The UI
// side watches for stalls and output changes and reopens where it left off.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "caf/caf.h"
#include "model/recording.h"
#include "platform/audio_host.h"

namespace zib {

// A clip's audio as interleaved stereo f32 from its start offset on.
struct PlayerAudio {
  std::shared_ptr<const MasterAudio> master;         // the opened master file
  std::shared_ptr<const std::vector<float>> memory;  // or samples converted in memory
  std::size_t offset = 0;                            // samples skipped at the start
  std::span<const float> all() const {
    return memory ? std::span<const float>(*memory) : master->samples();
  }
  std::span<const float> playable() const { return all().subspan(std::min(offset, all().size())); }
  std::uint64_t frames() const { return playable().size() / 2; }
  bool mapped() const { return !memory && master && master->is_mapped(); }
};

inline constexpr std::uint64_t kNoSeek = ~std::uint64_t{0};

// The cells shared by the UI, the output callback and the read-ahead thread.
struct PlayerState {
  std::atomic<std::uint64_t> position{0};
  std::atomic<bool> ended{false};
  std::atomic<std::uint64_t> loop_start{0}, loop_end{0};
  std::atomic<bool> looping{false};
  std::atomic<std::uint64_t> seek{kNoSeek};
  std::atomic<float> gain{1.0f};
  std::atomic<bool> read_ahead_running{true};
};

// The callback's own state and the callback itself.
struct PlayerOutput {
  std::shared_ptr<PlayerState> cells;
  std::shared_ptr<const PlayerAudio> audio;
  std::uint32_t channels = 2;
  std::uint64_t p = 0;
  bool crossfading = false;
  std::uint64_t q = 0, n = 0, i = 0;
  std::uint64_t fade = 1;  // K: 3 ms of frames
  float g = 1, target = 1, step = 0;
  float ramp = 1;  // R: 0.4 s of frames
  bool ended = false;

  PlayerOutput(std::shared_ptr<PlayerState> cells, std::shared_ptr<const PlayerAudio> audio,
               std::uint32_t channels, double rate, float gain, std::uint64_t start);
  void operator()(std::span<float> buffer);
};

class Player {
 public:
  Player() = default;
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;
  // Ends the read-ahead, then stops and closes the stream.
  ~Player();

  double position_seconds() const { return static_cast<double>(cells->position.load()) / rate; }
  // The play range from start to end seconds; seeks to its start when the
  // position lies outside it.
  void set_loop_range(double start_seconds, double end_seconds);

  platform::AudioStreamPtr stream;
  std::optional<std::string> device_name;  // the output's unique name
  std::string device_label;                // what the log shows
  std::shared_ptr<PlayerState> cells = std::make_shared<PlayerState>();
  double rate = 0;
};

struct PlayRequest {
  Recording recording;
  std::shared_ptr<const PlayerAudio> cached;  // the last clip's opened audio
  double cached_rate = 0;
  double start_seconds = 0, end_seconds = 0;
  std::uint64_t generation = 0;
  float gain = 1;
  bool looping = false;
  platform::AudioHost* host = nullptr;  // the system's host when empty
  std::filesystem::path recordings;     // recordings_dir() when empty
};

struct LoadedPlayer {
  std::unique_ptr<Player> player;
  std::shared_ptr<const PlayerAudio> audio;  // as opened, before any conversion
  double file_rate = 0;
};
struct PlayerLoaded {
  std::uint64_t generation = 0;
  std::string clip_id;
  std::variant<LoadedPlayer, std::string> outcome;
};

PlayerLoaded load_player(PlayRequest request);
// The loader thread's body: loads and hands over the one result.
void start_playback(PlayRequest request, const std::function<void(PlayerLoaded)>& deliver);

// Linear conversion of the playable audio to another rate, in memory; a clip too
// long for the memory gives a clear failure.
Result<std::vector<float>> convert_for_output(std::span<const float> playable, double file_rate,
                                              double output_rate);

// The UI's half-second check while a player exists: the default output's name,
// or "(stalled)" when the position stood still at two checks in a row.
class PlaybackWatch {
 public:
  std::optional<std::string> check(double position_seconds,
                                   std::optional<std::string> default_output);

 private:
  double last_ = -1;
  int unchanged_ = 0;
};

// "[player] the output changed ("A" → "B"): on from 1.25 s".
std::string output_changed_line(const std::optional<std::string>& from,
                                const std::optional<std::string>& to, double seconds);

}  // namespace zib
