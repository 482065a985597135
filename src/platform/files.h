// File-system services the rest of the program needs in its own terms: whole-file
// replacement, moves that never overwrite, and the shared append of the log.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zib::platform {

namespace fs = std::filesystem;

// Writes `bytes` to a temporary sibling (the file name with its extension
// replaced by `temp_extension`, e.g. ".json.tmp"), then renames it over `path`.
// The parent folder is created first. Readers see the old or the new file, never
// a part. On failure the temporary file is removed and `path` is untouched.
Result<void> write_replace(const fs::path& path, std::string_view bytes,
                           std::string_view temp_extension);

// Moves `from` to `to` only when `to` does not exist; never overwrites.
Result<void> rename_noreplace(const fs::path& from, const fs::path& to);

// The whole content of a regular file; anything else (a FIFO, a device, a
// folder) is refused without blocking on it.
Result<std::string> read_file(const fs::path& path);

// Writes the bytes to standard error with one call; every failure is ignored.
void write_stderr(std::string_view bytes);

// Appends `bytes` with one write to `file` while holding an exclusive lock on it,
// so concurrent writers (threads or processes) never tear or interleave lines.
// Before appending, a file larger than `rotate_above` bytes is renamed to
// `rotated` (replacing it); with several writers it is rotated once. Every
// failure is ignored.
void append_shared(const fs::path& file, const fs::path& rotated, std::uint64_t rotate_above,
                   std::string_view bytes);

}  // namespace zib::platform
