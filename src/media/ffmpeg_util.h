// Pieces every FFmpeg user here shares: the printable text of an FFmpeg error
// code and a library log level that keeps FFmpeg's chatter off standard error.
#pragma once

#include <string>

namespace zib {

// "<FFmpeg's description> (0x<code as 8 upper-case hex digits>)", or the code
// alone when FFmpeg has no description.
std::string ffmpeg_error_text(int code);

// Sets FFmpeg's own logging to errors only, once per process.
void quiet_ffmpeg_log();

}  // namespace zib
