// The state a running take publishes for the user interface and the live analysis:
// live peaks, the mono history of the last ~30 s, progress counters and flags.
// The two lists sit behind their own locks; everything else is a plain atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace zib {

struct TakeShared {
  std::mutex peaks_lock;
  std::vector<float> peaks;  // one per 1/200 s of the take so far

  std::mutex history_lock;
  std::vector<float> history;  // mono (l + r) / 2 from the first window with sound on
  std::vector<float> window;   // the current 20-ms window, not yet judged
  double history_rate = 0;
  std::uint64_t sound_frames = 0;
  bool sound_seen = false;

  std::atomic<std::uint64_t> frames_written{0};
  std::atomic<double> rate{0};
  std::atomic<std::uint64_t> stop_time_us{0};  // 0: not stopped
  std::atomic<std::uint64_t> song_end{0};      // take frame where the song ended, plus 1
  std::atomic<float> peak{0};
  std::atomic<bool> paused{false};

  // Sets the stop time only when none was set yet; true when this call set it.
  bool set_stop_time(std::uint64_t micros) {
    std::uint64_t expected = 0;
    return stop_time_us.compare_exchange_strong(expected, micros);
  }
};

}  // namespace zib

namespace zib {

// The demo song's playback position, shared by its output callback (the only
// writer of `position`), the UI thread (the only writer of `playing`) and the take.
struct SongState {
  std::atomic<std::uint64_t> position{0};  // frames played so far
  std::uint64_t frame_count = 0;
  double rate = 0;  // the output device's rate, the rate of the song's samples
  std::atomic<bool> playing{false};
};

}  // namespace zib
