// The interface font built into the program ("Uncut Sans" regular, OpenType with
// CFF outlines, SIL Open Font License) and how it reaches fontconfig: fontconfig
// only loads fonts from files, so it is first written to a private file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "base/error.h"

namespace zib {

std::span<const std::uint8_t> embedded_font_bytes();

// Writes the font into `private_dir` (created with mode 0700 when missing) and
// returns the file's path; an existing identical file is reused.
Result<std::filesystem::path> write_embedded_font(const std::filesystem::path& private_dir);

}  // namespace zib
