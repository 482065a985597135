#include "platform/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/linux/regular_file.h"

namespace zib::platform {

namespace {

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Result<void> write_replace(const fs::path& path, std::string_view bytes,
                           std::string_view temp_extension) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(Error::from_errno(ec.value(), path.parent_path().string()));
  fs::path temp = path;
  temp.replace_extension(fs::path(std::string(temp_extension)));
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(Error::from_errno(errno, temp.string()));
  auto written = write_all(fd, bytes);
  // fsync before the rename, so that a crash right after it never leaves an
  // empty file under the real name.
  if (written && ::fsync(fd) != 0 && errno != EINVAL) written = fail(Error::from_errno(errno));
  if (::close(fd) != 0 && written) written = fail(Error::from_errno(errno));
  if (!written) {
    ::unlink(temp.c_str());
    return fail(written.error().within(temp.string()));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    return fail(Error::from_errno(e, path.string()));
  }
  return {};
}

Result<void> rename_noreplace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int e = errno;
  if (e != EINVAL && e != ENOSYS) return fail(Error::from_errno(e, from.string()));
  // File systems without RENAME_NOREPLACE: a hard link fails when the target exists.
  if (::link(from.c_str(), to.c_str()) != 0) return fail(Error::from_errno(errno, from.string()));
  if (::unlink(from.c_str()) != 0) return fail(Error::from_errno(errno, from.string()));
  return {};
}

Result<std::string> read_file(const fs::path& path) {
  auto file = open_regular_file(path);
  if (!file) return fail(file.error());
  const int fd = file->fd;
  const struct stat& st = file->status;
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(Error::from_errno(e, path.string()));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

void write_stderr(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void append_shared(const fs::path& file, const fs::path& rotated, std::uint64_t rotate_above,
                   std::string_view bytes) {
  // Each writer locks the file it opened, then checks that it is still the file
  // under the name: another writer may have rotated it meanwhile.
  for (int attempt = 0; attempt < 8; ++attempt) {
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    struct stat opened {
    }, named{};
    if (::fstat(fd, &opened) != 0) {
      ::close(fd);
      return;
    }
    if (::stat(file.c_str(), &named) != 0 || named.st_ino != opened.st_ino ||
        named.st_dev != opened.st_dev) {
      ::close(fd);  // rotated under us: open the new file
      continue;
    }
    if (static_cast<std::uint64_t>(opened.st_size) > rotate_above) {
      bool moved = ::rename(file.c_str(), rotated.c_str()) == 0;
      ::close(fd);
      if (moved) continue;  // append to a fresh file
      fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      if (fd < 0) return;
      while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
    // One write call: with O_APPEND and the lock held, the line lands whole.
    (void)write_all(fd, bytes);
    ::close(fd);
    return;
  }
}

}  // namespace zib::platform
