// Names of exported files: the stem a clip is exported under (its title, then its
// key and tempo unless the title already says them, safe as a file name on every
// desktop and at most 200 bytes), the tonic parser the stem and the WAV root note
// share, and the name of the temporary file a writer fills before the final move.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "model/recording.h"

namespace zib {

inline constexpr std::size_t kMaxExportStemBytes = 200;

// "Clip 3 - F#min 120 bpm" for title "Clip 3", key "F♯ minor", bpm 120.
std::string export_file_stem(const Recording& rec);

// The tonic of a key text in NoteSyntax::lenient: an upper-case A-G, then +1 for
// every "#" or "♯" and -1 for every "b" or "♭"; other characters are ignored; the
// sum modulo 12. None when the first character is not A-G.
std::optional<int> note_pitch_class(std::string_view text);

// The final path with the extension of its file name (the text after the last
// period, when that period is not the name's first character) replaced by
// `replacement`: "Song.wav" -> "Song.partial". A name without one gains it.
std::filesystem::path temporary_path(const std::filesystem::path& final_path,
                                     std::string_view replacement);

}  // namespace zib
