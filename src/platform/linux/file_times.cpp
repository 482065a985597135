/*
 * Reads a path's creation time as fractional Unix seconds, taking the modification time where the
 * file system reports no birth time.
 */
#include "platform/file_times.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace zib::platform {

std::optional<double> file_creation_seconds(const std::filesystem::path& path) {
  struct statx st {};
  // A symbolic link gives its own times, not its target's.
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &st) != 0) {
    return std::nullopt;
  }
  const statx_timestamp& t = (st.stx_mask & STATX_BTIME) ? st.stx_btime : st.stx_mtime;
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace zib::platform
