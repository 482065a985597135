// An ID3 version 2.4 tag of UTF-8 text frames, written ahead of an MP3's audio:
// the title (TIT2), the tempo (TBPM) and the key (TKEY) that music programs read.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "model/recording.h"

namespace zib {

// The text frames for a clip: TIT2 (title without NULs, when not empty), TBPM
// (bpm > 0) and TKEY (the short key name with # and b, e.g. "G#m").
std::vector<std::pair<std::string, std::string>> mp3_tag_frames(const Recording& rec);

// The whole tag; empty when there are no frames.
std::vector<std::uint8_t> id3v24_tag(
    const std::vector<std::pair<std::string, std::string>>& frames);

}  // namespace zib
