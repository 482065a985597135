// Opening a file that must be a regular one, for the readers of the Linux side.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/error.h"

namespace zib::platform {

// An open descriptor (close-on-exec) of `path` and its status. Opened without
// blocking, so that a FIFO cannot hang the reader, and refused unless it is a
// regular file, so that a device such as /dev/zero cannot fill the memory.
struct RegularFile {
  int fd = -1;
  struct stat status {};
};

inline Result<RegularFile> open_regular_file(const std::filesystem::path& path) {
  RegularFile file;
  file.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (file.fd < 0) return fail(Error::from_errno(errno, path.string()));
  if (::fstat(file.fd, &file.status) != 0) {
    int e = errno;
    ::close(file.fd);
    return fail(Error::from_errno(e, path.string()));
  }
  if (!S_ISREG(file.status.st_mode)) {
    ::close(file.fd);
    return fail(Error::invalid(path.string() + ": not a regular file"));
  }
  return file;
}

}  // namespace zib::platform
