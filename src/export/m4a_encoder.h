// M4A export: AAC-LC at 48 kHz stereo and 192 kbit/s from 16-bit PCM, through
// FFmpeg's AAC encoder and MP4 ("ipod") muxer, then our own tempo item
// (mp4_tempo.h) so that music programs read the clip's BPM.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/error.h"
#include "export/export_source.h"
#include "model/recording.h"

namespace zib {

// Writes the M4A through "<stem>.partial.m4a", moves it to `final_path`, then
// adds the tempo item when the clip's bpm is 1..65535. Failures read
// "the M4A encoder stopped (<step>: <error>)".
Result<void> encode_m4a(const std::filesystem::path& final_path, const Recording& rec,
                        ExportSource& source);

// Rewrites the file at `path` with the tempo item through "<stem>.tempo.m4a";
// never fails its caller: a layout it cannot follow is logged, a read or write
// failure leaves the file as encoded.
void add_m4a_tempo(const std::filesystem::path& path, std::uint16_t tempo);

}  // namespace zib
