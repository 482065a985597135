// A take: one running recording. `start_take` opens every source the request asks
// for (the computer's sound, a microphone with its follower, the demo song from
// memory), gives each a ring and starts the take writer; `stop_take` stops the
// sources in a fixed order so that every frame up to the stop instant is in the
// file, then lets the writer finish.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture/app_sessions.h"
#include "capture/loopback.h"
#include "capture/mic_input.h"
#include "capture/take_shared.h"
#include "capture/take_writer.h"

namespace zib {

struct TakeRequest {
  std::string clip_id;
  std::filesystem::path master_path;
  bool computer_sound = false;
  std::optional<AudioSession> application;  // none: all sound outside this program
  // None: no microphone; a value: the input with that id, or the default input
  // when the inner value is empty.
  std::optional<std::optional<std::string>> microphone;
  std::optional<InputPair> pair;  // none: no pair chosen for this input
  std::shared_ptr<const std::vector<float>> song_samples;
  std::shared_ptr<SongState> song_state;

  // How the take reaches the rest of the system.
  platform::AudioHost* host = nullptr;  // the system's host when empty
  MasterSinkFactory open_master;
  std::function<void(std::string)> capture_stopped;
  LogFn log;  // log_line when empty
  std::chrono::milliseconds loopback_wait{5000};
  std::function<void(LoopbackRequest)> loopback_body;  // run_loopback when empty
};

class Take {
 public:
  Take() = default;
  Take(const Take&) = delete;
  Take& operator=(const Take&) = delete;
  // Stops the sources; the writer finishes on its own, its result is lost.
  ~Take();

  std::shared_ptr<TakeShared> shared = std::make_shared<TakeShared>();
  std::shared_ptr<std::atomic<bool>> stop_requested = std::make_shared<std::atomic<bool>>(false);
  std::int64_t start_ns = 0;
  double rate = 0;
  std::optional<std::string> input_name;

  // The computer's sound (process or output loopback).
  LoopbackStop loopback_stop;
  std::thread loopback;
  // The microphone follower.
  std::shared_ptr<std::atomic<bool>> follower_stop;
  std::thread follower;
  // The writer and its result.
  std::thread writer;
  std::future<Result<TakeResult>> result;
};

Result<std::unique_ptr<Take>> start_take(TakeRequest request);
// Never fails; a second call stops nothing more.
void stop_take(Take& take);
// Stops the take and waits for its writer's result.
Result<TakeResult> join_take_writer(Take& take);

using TakeStartedFn = std::function<void(std::string clip_id, Result<std::unique_ptr<Take>>)>;
// The body of the thread that starts a take and reports the outcome.
void capture_thread(TakeRequest request, const TakeStartedFn& take_started);

}  // namespace zib
