/*
 * Hashes a byte stream in eight-byte words: bytes that do not yet fill a word wait in tail_, and
 * each full word goes through one mixing round. The result depends on the key and the bytes in
 * order, not on how they were split between calls. finish works on copies of the state, so writing
 * can go on after it.
 */
#include "render/siphash.h"

#include <bit>

namespace zib {

namespace {

inline void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}

}  // namespace

SipHasher13::SipHasher13(std::uint64_t k0, std::uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

void SipHasher13::compress(std::uint64_t m) {
  v3_ ^= m;
  sip_round(v0_, v1_, v2_, v3_);
  v0_ ^= m;
}

void SipHasher13::write(const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  length_ += size;
  // Completes a partly filled tail first, so the loop below can take whole words directly.
  while (size > 0 && ntail_ != 0) {
    tail_ |= std::uint64_t(*p++) << (8 * ntail_);
    --size;
    if (++ntail_ == 8) {
      compress(tail_);
      tail_ = 0;
      ntail_ = 0;
    }
  }
  while (size >= 8) {
    std::uint64_t m;
    std::memcpy(&m, p, 8);
    if constexpr (std::endian::native == std::endian::big) m = std::byteswap(m);
    compress(m);
    p += 8;
    size -= 8;
  }
  while (size > 0) {
    tail_ |= std::uint64_t(*p++) << (8 * ntail_++);
    --size;
  }
}

// Appends `count` (1..8) little-endian bytes of `v` to the pending tail without
// going byte by byte: commands are hashed field by field on every frame.
void SipHasher13::write_word(std::uint64_t v, std::size_t count) {
  length_ += count;
  const std::size_t free = 8 - ntail_;
  if (count < free) {
    // v must have no bits above its `count` bytes, or they would be ORed into the places of later
    // bytes.
    tail_ |= v << (8 * ntail_);
    ntail_ += count;
    return;
  }
  const std::uint64_t m = ntail_ == 0 ? v : tail_ | (v << (8 * ntail_));
  compress(m);
  const std::size_t rest = count - free;
  // With ntail_ 6 and count 4, two bytes complete the word and the upper two of v become the new
  // tail. An empty tail gives free 8 but rest 0, which avoids an undefined shift by 64.
  tail_ = rest == 0 ? 0 : (v >> (8 * free)) & ((std::uint64_t(1) << (8 * rest)) - 1);
  ntail_ = rest;
}

void SipHasher13::write_u32(std::uint32_t v) {
  write_word(v, 4);
}

void SipHasher13::write_u64(std::uint64_t v) {
  write_word(v, 8);
}

std::uint64_t SipHasher13::finish() const {
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  // The tail holds at most seven bytes, so the top byte is free for the length modulo 256 (300
  // bytes give 44).
  const std::uint64_t b = (length_ << 56) | tail_;
  v3 ^= b;
  sip_round(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0, std::uint64_t k1) {
  SipHasher13 h(k0, k1);
  h.write(bytes);
  return h.finish();
}

}  // namespace zib
