// Pixmaps to and from PNG files (through cairo), for golden-image tests and for
// looking at what the renderer drew.
#pragma once

#include <filesystem>

#include "base/error.h"
#include "render/display_list.h"

namespace zib {

Result<void> write_png(const Pixmap& pixmap, const std::filesystem::path& path);
Result<Pixmap> read_png(const std::filesystem::path& path);

}  // namespace zib
