// The microphone follower, the "mic-follow" thread of a take with a microphone:
// every half second it checks that the input still delivers, has not failed and
// is still the one the take's request resolves to; otherwise it opens the input
// that answers now in a fresh ring and hands that ring to the take writer. When
// another input takes over, the new one is opened before the working one closes,
// so a new device that fails to open never costs the take its microphone.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "capture/mic_channel.h"
#include "capture/mic_input.h"

namespace zib {

struct MicFollower {
  platform::AudioHost* host = nullptr;
  std::optional<MicStream> stream;
  std::shared_ptr<MicChannel> writer_channel;
  std::optional<std::string> requested_id;
  std::optional<std::string> active_id;
  InputPair pair;
  PairKind kind = PairKind::none;
  std::shared_ptr<std::atomic<bool>> stop;
  FailedFlag failed;
  FrameCounter counter;

  LogFn log;                    // log_line when empty
  std::function<double()> now;  // steady seconds; the steady clock when empty
  std::function<void()> sleep;  // the 500-ms wait; a real sleep when empty
};

void mic_follow(MicFollower follower);

}  // namespace zib
