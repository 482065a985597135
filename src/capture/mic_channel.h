// The channel on which the microphone follower hands a fresh ring to the take
// writer after it reopened the input. Unbounded; the writer polls it each pass.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "capture/sample_ring.h"

namespace zib {

struct MicSwitch {
  RingReader reader;
  double rate = 0;
};

class MicChannel {
 public:
  void send(MicSwitch message) {
    std::lock_guard guard(mutex_);
    queue_.push_back(std::move(message));
  }
  std::optional<MicSwitch> try_receive() {
    std::lock_guard guard(mutex_);
    if (queue_.empty()) return std::nullopt;
    MicSwitch m = std::move(queue_.front());
    queue_.pop_front();
    return m;
  }

 private:
  std::mutex mutex_;
  std::deque<MicSwitch> queue_;
};

}  // namespace zib
