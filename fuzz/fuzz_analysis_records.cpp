// The readers of what the analysis helpers send back and what "--analyze"
// reads: any bytes give a record or an error, and every record read writes
// back to a text that reads to the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "analysis/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto reply = zib::read_analysis_reply(text); reply && *reply) {
    std::string once = zib::write_analysis_json(**reply);
    auto again = zib::read_analysis_reply(once);
    if (!again || !*again || zib::write_analysis_json(**again) != once) __builtin_trap();
  }
  if (auto guess = zib::read_live_guess(text)) {
    auto again = zib::read_live_guess(zib::write_live_guess(*guess));
    if (!again || !(*again == *guess)) __builtin_trap();
  }
  (void)zib::read_job_json(text);
  if (size >= zib::kLiveBlockHeaderBytes) {
    auto h = zib::decode_live_block_header(std::span<const std::byte, zib::kLiveBlockHeaderBytes>(
        reinterpret_cast<const std::byte*>(data), zib::kLiveBlockHeaderBytes));
    (void)h;
  }
  return 0;
}
