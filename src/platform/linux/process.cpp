/*
 * Supplies random bytes, the first command-line argument and the user's home folder, straight from
 * the system. The three functions are independent; only the argument is cached.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.h"

namespace zib::platform {

// On false, out may be partly filled and must not be used. An empty span succeeds at once.
bool fill_random(std::span<std::byte> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled == out.size()) return true;
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The fallback starts over and refills the whole buffer.
  filled = 0;
  while (filled < out.size()) {
    ssize_t n = ::read(fd, out.data() + filled, out.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return filled == out.size();
}

// Read once and kept for the process's lifetime. From "zib\0--tray\0" the start is 4 and the end
// 10, which gives "--tray"; without an argument the result is empty.
const std::string& first_argument() {
  static const std::string arg = [] {
    auto cmdline = read_file("/proc/self/cmdline");
    if (!cmdline) return std::string();
    // NUL-separated: program path, then the arguments.
    std::size_t end_of_program = cmdline->find('\0');
    if (end_of_program == std::string::npos || end_of_program + 1 >= cmdline->size()) {
      return std::string();
    }
    std::size_t start = end_of_program + 1;
    std::size_t end = cmdline->find('\0', start);
    return cmdline->substr(start, end == std::string::npos ? std::string::npos : end - start);
  }();
  return arg;
}

std::string account_home_dir() {
  const passwd* pw = ::getpwuid(::getuid());
  // The return copies pw_dir into a string, as later calls may overwrite getpwuid's storage.
  if (pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir != '\0') return pw->pw_dir;
  return "/";
}

}  // namespace zib::platform
