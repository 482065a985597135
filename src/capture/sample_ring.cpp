/*
 * Moves samples between one producer and one consumer without a lock. Each end keeps its own
 * position privately and publishes it with a release store, which the other end reads with
 * acquire, so samples are visible before the position that covers them and slots are reused only
 * after they were copied out.
 */
#include "capture/sample_ring.h"

#include <algorithm>

namespace zib {

SampleRing::SampleRing(std::uint32_t capacity)
    : capacity_(capacity), samples_(std::make_unique<float[]>(capacity)) {}

std::uint32_t RingWriter::free_slots() const {
  std::uint32_t r = ring_->read_pos_.load(std::memory_order_acquire);
  return ring_->capacity_ - ring_->held(write_, r);
}

void RingWriter::put(float sample) {
  ring_->samples_[ring_->slot(write_)] = sample;
  write_ = ring_->advance(write_, 1);
  ring_->write_pos_.store(write_, std::memory_order_release);
}

bool RingWriter::put_frame(float left, float right) {
  if (free_slots() < 2) return false;
  ring_->samples_[ring_->slot(write_)] = left;
  std::uint32_t next = ring_->advance(write_, 1);
  ring_->samples_[ring_->slot(next)] = right;
  write_ = ring_->advance(next, 1);
  // One store publishes both samples, so the reader sees the whole frame or none of it.
  ring_->write_pos_.store(write_, std::memory_order_release);
  return true;
}

std::size_t RingReader::take_all(std::vector<float>& out) {
  std::uint32_t w = ring_->write_pos_.load(std::memory_order_acquire);
  std::uint32_t n = ring_->held(w, read_) & ~1u;
  if (n == 0) return 0;
  std::uint32_t start = ring_->slot(read_);
  // The copy takes two pieces when it wraps: with capacity 8, start 6 and n 4, slots 6 and 7 come
  // first, then 0 and 1.
  std::uint32_t first = std::min(n, ring_->capacity_ - start);
  const float* data = ring_->samples_.get();
  out.insert(out.end(), data + start, data + start + first);
  out.insert(out.end(), data, data + (n - first));
  read_ = ring_->advance(read_, n);
  ring_->read_pos_.store(read_, std::memory_order_release);
  return n;
}

RingEnds make_sample_ring(std::uint32_t capacity) {
  auto ring = std::make_shared<SampleRing>(capacity);
  return {RingWriter(ring), RingReader(ring)};
}

}  // namespace zib
