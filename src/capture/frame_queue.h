// A first-in, first-out queue of interleaved stereo frames between a ring and the
// take writer's mix; it keeps one growing buffer and compacts it now and then.
#pragma once

#include <algorithm>
#include <span>
#include <vector>

namespace zib {

class FrameQueue {
 public:
  std::size_t frames() const { return (samples_.size() - head_) / 2; }
  const float* front() const { return samples_.data() + head_; }
  void append(std::span<const float> interleaved) {
    samples_.insert(samples_.end(), interleaved.begin(), interleaved.end());
  }
  void push_frame(float left, float right) {
    samples_.push_back(left);
    samples_.push_back(right);
  }
  void drop(std::size_t frames) {
    head_ += 2 * std::min(frames, this->frames());
    if (head_ > 65536 && head_ * 2 > samples_.size()) {
      samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }
  // Moves the oldest `frames` frames to the end of `out`.
  void move_to(std::vector<float>& out, std::size_t frames) {
    frames = std::min(frames, this->frames());
    out.insert(out.end(), front(), front() + 2 * frames);
    drop(frames);
  }

 private:
  std::vector<float> samples_;
  std::size_t head_ = 0;
};

}  // namespace zib
