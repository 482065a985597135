/*
 * Creates folders and executables that only the current user may access. Both functions set the
 * mode explicitly, as the umask can take bits away from the mode given at creation, and both
 * report failures as an Error.
 */
#include "platform/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace zib::platform {

Result<void> make_private_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  // The error is ignored here because a missing parent makes the mkdir below fail and report it.
  std::filesystem::create_directories(folder.parent_path(), ec);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(Error::from_errno(errno, folder.string()));
  }
  struct stat st {};
  // lstat does not follow links, so a symbolic link in the folder's place is refused, even if it
  // leads to a folder.
  if (::lstat(folder.c_str(), &st) != 0) return fail(Error::from_errno(errno, folder.string()));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return fail(Error::other(folder.string() + " is not a folder of this user's"));
  }
  if ((st.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
    return fail(Error::from_errno(errno, folder.string()));
  }
  return {};
}

Result<void> write_private_executable(const std::filesystem::path& path,
                                      std::span<const std::uint8_t> bytes) {
  // O_EXCL below demands that the name be free. Unlinking also leaves a running copy of the old
  // file intact.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return fail(Error::from_errno(errno, path.string()));
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) return fail(Error::from_errno(errno, path.string()));
  // Takes the error code as an argument because close and unlink may overwrite errno.
  auto give_up = [&](int code) {
    ::close(fd);
    ::unlink(path.c_str());
    return fail(Error::from_errno(code, path.string()));
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return give_up(n < 0 ? errno : EIO);
    done += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd, 0700) != 0 || ::fsync(fd) != 0) return give_up(errno);
  // give_up is not used here: the descriptor must not be closed a second time.
  if (::close(fd) != 0) {
    int code = errno;
    ::unlink(path.c_str());
    return fail(Error::from_errno(code, path.string()));
  }
  return {};
}

}  // namespace zib::platform
