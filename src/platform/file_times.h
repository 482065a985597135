// When a file was made, for ordering files that a crashed run left behind.
#pragma once

#include <filesystem>
#include <optional>

namespace zib::platform {

// The file's creation (birth) time in seconds since 1970 with fraction, or its
// last change when the file system keeps no birth time; none when the file's
// metadata cannot be read.
std::optional<double> file_creation_seconds(const std::filesystem::path& path);

}  // namespace zib::platform
