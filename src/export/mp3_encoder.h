// MP3 export: 48 kHz stereo, constant 320 kbit/s, encoded by the LAME library
// loaded at run time (it is optional; without it only MP3 export is missing),
// with our own ID3v2.4 tag in front and LAME's info frame rewritten at the
// start of the audio once the stream is complete, so players know the exact
// length.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "export/export_source.h"
#include "model/recording.h"

namespace zib {

inline constexpr std::string_view kMp3EncoderMissing = "the MP3 encoder couldn’t be loaded";

// Writes the MP3 through "<stem>.partial.mp3" and moves it to `final_path`.
Result<void> encode_mp3(const std::filesystem::path& final_path, const Recording& rec,
                        ExportSource& source);

// Where the encoder library is looked for, in order: next to the executable,
// then the system's library folders. Tests replace the list.
std::vector<std::string> default_mp3_library_candidates();
void set_mp3_library_candidates(std::vector<std::string> candidates);

}  // namespace zib
