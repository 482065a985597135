// The lock-free single-producer, single-consumer ring of f32 samples that carries
// every source of a take (loopback, microphone) to the take writer. Both positions
// run over [0, 2N) so that a full and an empty ring can be told apart and all N
// slots are usable. Writers put whole stereo frames; the reader takes whole frames
// only, so a read landing between a frame's two samples never shifts left and right.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace zib {

// 192,000 stereo frames: 4 s at 48 kHz of slack before a source drops audio.
inline constexpr std::uint32_t kRingCapacitySamples = 384000;

class SampleRing {
 public:
  explicit SampleRing(std::uint32_t capacity);
  std::uint32_t capacity() const { return capacity_; }

 private:
  friend class RingWriter;
  friend class RingReader;
  std::uint32_t held(std::uint32_t w, std::uint32_t r) const {
    return w >= r ? w - r : w + 2 * capacity_ - r;
  }
  std::uint32_t advance(std::uint32_t p, std::uint32_t n) const {
    std::uint64_t q = std::uint64_t{p} + n;
    return static_cast<std::uint32_t>(q >= 2ull * capacity_ ? q - 2ull * capacity_ : q);
  }
  std::uint32_t slot(std::uint32_t p) const { return p < capacity_ ? p : p - capacity_; }

  std::uint32_t capacity_;
  std::unique_ptr<float[]> samples_;
  alignas(128) std::atomic<std::uint32_t> read_pos_{0};
  alignas(128) std::atomic<std::uint32_t> write_pos_{0};
};

// The producing end; owned by exactly one callback or thread at a time.
class RingWriter {
 public:
  RingWriter() = default;
  explicit RingWriter(std::shared_ptr<SampleRing> ring) : ring_(std::move(ring)) {}
  explicit operator bool() const { return ring_ != nullptr; }

  std::uint32_t free_slots() const;
  // One sample, published at once (the ring must have a free slot).
  void put(float sample);
  // Both samples of a frame, published together; false (nothing written) when
  // fewer than two slots are free.
  bool put_frame(float left, float right);

 private:
  std::shared_ptr<SampleRing> ring_;
  std::uint32_t write_ = 0;
};

// The consuming end; the take writer is its only user.
class RingReader {
 public:
  RingReader() = default;
  explicit RingReader(std::shared_ptr<SampleRing> ring) : ring_(std::move(ring)) {}
  explicit operator bool() const { return ring_ != nullptr; }

  // Appends every whole frame held (an even number of samples) to `out` and
  // frees their slots. Returns the number of samples taken.
  std::size_t take_all(std::vector<float>& out);

 private:
  std::shared_ptr<SampleRing> ring_;
  std::uint32_t read_ = 0;
};

struct RingEnds {
  RingWriter writer;
  RingReader reader;
};

RingEnds make_sample_ring(std::uint32_t capacity = kRingCapacitySamples);

}  // namespace zib
