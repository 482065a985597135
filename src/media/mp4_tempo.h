// The MP4 metadata tempo item: a 'tmpo' entry in moov/udta/meta/ilst (with an
// 'mdir' handler), added to a finished M4A by rewriting the file in memory.
// Whatever levels the file lacks are created; when moov lies before the media
// data, the chunk offset tables are moved by the inserted length. The step is
// best effort: a layout it cannot follow leaves the file as it was. Pure byte
// work; m4a_encoder.h does the file part.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zib {

struct Mp4Box {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::string type;
};

// The boxes of bytes [start, end); none when a box is malformed or runs past `end`.
std::optional<std::vector<Mp4Box>> list_mp4_boxes(std::string_view bytes, std::uint64_t start,
                                                  std::uint64_t end);

// The first level missing on the path moov/udta/meta/ilst/tmpo.
enum class TempoLevel { Tmpo, Ilst, Meta, Udta };
std::string build_tempo_atoms(TempoLevel missing, std::uint16_t tempo);

// Adds `delta` to every 'stco'/'co64' entry above `threshold` in the tracks of
// bytes [start, end); false when a table is malformed or an entry would overflow.
bool shift_chunk_offsets(std::string& bytes, std::uint64_t start, std::uint64_t end,
                         std::uint64_t threshold, std::int64_t delta);

// The rewritten file, or none when its layout is not followed.
std::optional<std::string> with_m4a_tempo(std::string_view file, std::uint16_t tempo);

}  // namespace zib
