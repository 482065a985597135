// Clip ids: 36-character upper-case UUID version 4 texts
// (XXXXXXXX-XXXX-4XXX-[89AB]XXX-XXXXXXXXXXXX) made from the kernel's random source.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace zib {

using ClipIdBytes = std::array<std::uint8_t, 16>;

std::string new_clip_id();

// The text form of 16 bytes with the version and variant bits applied.
std::string clip_id_text(ClipIdBytes bytes);

// The bytes used when no random source answers: byte i is byte (i mod 8) of the
// clock value (100-ns resolution nanoseconds since 1970) XOR (97 i mod 256);
// `sequence` (a per-process counter) is mixed into bytes 9-15 so that two ids
// within one clock tick still differ.
ClipIdBytes clip_id_bytes_from_clock(std::uint64_t clock_ns, std::uint64_t sequence);

// True for a text of the id form (upper-case hexadecimal digits in groups of 8-4-4-4-12).
bool is_clip_id(std::string_view text);

}  // namespace zib
