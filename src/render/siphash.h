// SipHash-1-3 with a 128-bit key, fed incrementally. The renderer uses it to tell
// drawing commands apart between frames, the UI uses it for stable accessibility
// ids and the caret's fingerprint; only equality of results is ever relied on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace zib {

class SipHasher13 {
 public:
  explicit SipHasher13(std::uint64_t k0 = 0, std::uint64_t k1 = 0);

  void write(const void* data, std::size_t size);
  void write(std::string_view bytes) { write(bytes.data(), bytes.size()); }
  void write_u8(std::uint8_t v) { write_word(v, 1); }
  void write_u32(std::uint32_t v);
  void write_u64(std::uint64_t v);
  void write_f32(float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    write_u32(bits);
  }
  void write_f64(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, 8);
    write_u64(bits);
  }

  // The hash of everything written so far (the hasher itself is not changed).
  std::uint64_t finish() const;

 private:
  void compress(std::uint64_t m);
  void write_word(std::uint64_t v, std::size_t count);

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;  // pending bytes, little-endian
  std::size_t ntail_ = 0;
  std::uint64_t length_ = 0;
};

std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0 = 0, std::uint64_t k1 = 0);

}  // namespace zib
