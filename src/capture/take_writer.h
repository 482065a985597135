// The take writer: the "take-writer" thread that creates a take's master file and
// every 10 ms drains the take's rings, lines the microphone up with the computer's
// sound behind a cushion that covers the microphone's bursts, converts the
// microphone to the take's rate, mixes in the demo song, writes the frames and
// publishes live peaks and history. A failed write (a full disk) ends the take
// early and keeps every whole frame that reached the disk.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "capture/frame_queue.h"
#include "capture/mic_channel.h"
#include "capture/sample_ring.h"
#include "capture/take_shared.h"

namespace zib {

// Where the master file goes: the library's CAF writer in the program.
class MasterSink {
 public:
  virtual ~MasterSink() = default;
  virtual Result<void> write_frames(std::span<const float> interleaved) = 0;
  virtual std::uint64_t frames() const = 0;  // frames accepted so far
  virtual Result<std::uint64_t> finish() = 0;
  // After a failed write: cuts the file back to the whole frames on disk, at most
  // `accepted`, fixes its size field and returns how many frames it keeps.
  virtual Result<std::uint64_t> cut_back(std::uint64_t accepted) = 0;
};
using MasterSinkFactory = std::function<Result<std::unique_ptr<MasterSink>>(
    const std::filesystem::path& path, double rate)>;

// The master file through the library's CAF writer.
MasterSinkFactory caf_master_sink();

struct TakeResult {
  bool song_complete = false;
  std::uint64_t song_start_frame = 0;
  std::uint64_t song_end_frame = 0;
  std::vector<float> peaks;  // one per 1/200 s
  std::optional<std::string> input_name;
  std::uint64_t frames = 0;
  double rate = 0;
  double lead_in_fraction = 0;
  double tail_fraction = 0;
  float peak = 0;
};

struct TakeWriterInputs {
  std::filesystem::path master_path;
  double rate = 0;
  std::optional<RingReader> computer;
  std::optional<RingReader> mic;
  double mic_step = 1;  // microphone rate / take rate
  std::shared_ptr<MicChannel> mic_switches;
  std::shared_ptr<const std::vector<float>> song_samples;  // at the take's rate
  std::shared_ptr<SongState> song_state;
  // The computer's sound already carries the song (the output's loopback hears
  // this program's own playback): it is placed and timed, but not added again.
  bool song_in_computer_sound = false;
  std::optional<std::string> input_name;
  std::shared_ptr<TakeShared> shared;
  std::shared_ptr<std::atomic<bool>> stop_requested;

  MasterSinkFactory open_master;  // caf_master_sink() when empty
  // Tells the UI that the take stopped by itself (a full disk), with the message.
  std::function<void(std::string)> capture_stopped;
  std::function<void(std::string_view)> log;  // log_line when empty
  std::function<double()> now;                // seconds, steady; the steady clock when empty
  std::function<void()> sleep;                // one pass interval; 10 ms when empty
};

// Drives the passes one at a time, so tests can run a take without a thread.
class TakeWriter {
 public:
  explicit TakeWriter(TakeWriterInputs inputs);
  ~TakeWriter();
  // Creates the master file.
  Result<void> start();
  // One pass; false when the loop is over (stopped or a write failed).
  bool pass();
  Result<TakeResult> finish();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// The thread body.
Result<TakeResult> take_writer(TakeWriterInputs inputs);

}  // namespace zib
