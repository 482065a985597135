// The seam between the UI thread and the sound server: the lists of inputs and
// of applications playing sound, one input's channel count, the input probe,
// starting a take, playing the demo song and watching who plays during a take.
// Every call but the lists may block; the UI runs them on spawned threads and
// gets their results back as tasks. Tests hand the `AppState` a scripted port.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "capture/app_sessions.h"
#include "capture/demo_song.h"
#include "capture/input_list.h"
#include "capture/take.h"
#include "capture/take_shared.h"
#include "capture/take_writer.h"

namespace zib {

// A take the capture side started; the UI thread holds it until it stops it.
class TakeHandle {
 public:
  virtual ~TakeHandle() = default;
  virtual std::shared_ptr<TakeShared> shared() const = 0;
  // Sets the stop time once, stops the inputs and waits for the writer's result:
  // "no writer" when it has none, "the writer stopped" when it ended abnormally.
  virtual Result<TakeResult> join() = 0;
};

class CapturePort {
 public:
  virtual ~CapturePort() = default;
  virtual std::vector<AudioSession> audio_sessions() = 0;
  // Whether a process of the application with this identity runs (with or
  // without a stream of sound right now).
  virtual bool application_running(const std::string& key) = 0;
  virtual std::vector<Microphone> microphones() = 0;
  virtual MicInfo mic_info(const std::string& id) = 0;
  virtual ProbeResult open_probe(const std::string& id) = 0;
  virtual Result<std::unique_ptr<TakeHandle>> start_take(TakeRequest request) = 0;
  virtual SongStarted play_song() = 0;
  // Returns once the application with `key` (any, without one) played, or the
  // flag is gone.
  virtual void watch_others_playing(std::optional<std::string> key,
                                    std::weak_ptr<std::atomic<bool>> flag) = 0;
};

// The sound server of this system (connected on first use).
std::shared_ptr<CapturePort> system_capture_port();

}  // namespace zib
