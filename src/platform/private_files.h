// Files only this user may touch: a folder made (or made again) private, and
// a new executable file written whole into it. For downloads that will be run,
// where another account must never be able to plant or swap what runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "base/error.h"

namespace zib::platform {

// Creates `folder` (and its parents) when missing; then it must be a real
// folder (not a link) owned by this user, and its mode becomes 0700.
Result<void> make_private_folder(const std::filesystem::path& folder);

// Replaces `path` by a new file (never following a link) holding `bytes`,
// readable, writable and executable by this user only, flushed to disk.
Result<void> write_private_executable(const std::filesystem::path& path,
                                      std::span<const std::uint8_t> bytes);

}  // namespace zib::platform
