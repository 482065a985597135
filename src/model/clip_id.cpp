/*
 * Makes and checks clip ids: new_clip_id takes 16 random bytes, or clock bytes if that fails, and
 * clip_id_text formats either kind.
 */
#include "model/clip_id.h"

#include <atomic>
#include <chrono>

#include "log/log.h"
#include "platform/process.h"

namespace zib {

std::string clip_id_text(ClipIdBytes bytes) {
  static constexpr char hex[] = "0123456789ABCDEF";
  // Forces the 13th hexadecimal digit to 4 and the 17th to 8, 9, A or B, whatever the bytes held.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += hex[bytes[i] >> 4];
    text += hex[bytes[i] & 0x0F];
  }
  return text;
}

ClipIdBytes clip_id_bytes_from_clock(std::uint64_t clock_ns, std::uint64_t sequence) {
  ClipIdBytes bytes{};
  for (std::size_t i = 0; i < 16; ++i) {
    bytes[i] = static_cast<std::uint8_t>(((clock_ns >> (8 * (i % 8))) & 0xFF) ^ ((97 * i) % 256));
  }
  // Starts at byte 9 because clip_id_text overwrites bits of bytes 6 and 8; from here on no bit of
  // the counter is lost. Its low 56 bits are used.
  for (std::size_t i = 9; i < 16; ++i) {
    bytes[i] ^= static_cast<std::uint8_t>((sequence >> (8 * (i - 9))) & 0xFF);
  }
  return bytes;
}

std::string new_clip_id() {
  ClipIdBytes bytes{};
  if (platform::fill_random(std::as_writable_bytes(std::span(bytes)))) return clip_id_text(bytes);
  // Only reachable when the kernel gives no random bytes at all.
  static std::atomic<std::uint64_t> sequence{0};
  log_line("[library] no random source; the clip id comes from the clock");
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  // Integer division cuts to whole 100 ns, so 1234 becomes 1200; a clock before 1970 counts as 0.
  std::uint64_t t = ns < 0 ? 0 : static_cast<std::uint64_t>(ns) / 100 * 100;
  // The atomic increment gives threads that get here together different sequence values.
  return clip_id_text(clip_id_bytes_from_clock(t, sequence++));
}

bool is_clip_id(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace zib
