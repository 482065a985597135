// A data file that a loader could not use whole is kept beside it, as
// "<name>.unreadable-<unix seconds>[-n].json", before any save can replace it.
#pragma once

#include <filesystem>

#include "base/error.h"

namespace zib {

// `move` takes the file out of the way (nothing of it could be used); `copy`
// leaves it in place for the next start and keeps a copy (part of it was used).
enum class AsideHow { move, copy };

// The path of the kept file. A move that cannot rename falls back to a copy;
// the error when neither worked (the caller then must not save over the file).
Result<std::filesystem::path> set_file_aside(const std::filesystem::path& file, AsideHow how);

}  // namespace zib
