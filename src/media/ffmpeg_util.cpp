/*
 * Gives FFmpeg callers one error text format and one log level, with a once flag as its only
 * state.
 */
#include "media/ffmpeg_util.h"

#include <fmt/format.h>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include <mutex>

namespace zib {

std::string ffmpeg_error_text(int code) {
  // The unsigned cast prints a negative code as its 32-bit pattern: -1 gives 0xFFFFFFFF.
  const std::string hex = fmt::format("0x{:08X}", static_cast<std::uint32_t>(code));
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av_strerror(code, text, sizeof text) == 0 && text[0] != '\0') {
    return fmt::format("{} ({})", text, hex);
  }
  return hex;
}

void quiet_ffmpeg_log() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
}

}  // namespace zib
