/*
 * Asks the system for its kernel release, its distribution's name, the account's names and the
 * number of processors. The functions are independent and keep nothing between calls. A failed
 * query gives a fallback rather than an error.
 */
#include "platform/system_info.h"

#include <pwd.h>
#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <string_view>
#include <vector>

#include "platform/files.h"

namespace zib::platform {

std::string kernel_release() {
  utsname names{};
  if (::uname(&names) != 0 || names.release[0] == '\0') return "0";
  return names.release;
}

std::optional<std::string> os_pretty_name() {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    auto text = read_file(path);
    if (!text) continue;
    std::string_view rest = *text;
    while (!rest.empty()) {
      std::size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      // A last line without a newline leaves `end` at npos, which empties `rest` and ends the
      // loop.
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (!line.starts_with("PRETTY_NAME=")) continue;
      std::string_view value = line.substr(12);
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
          value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
      }
      std::string out;
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) ++i;  // shell-style escapes
        out.push_back(value[i]);
      }
      // An empty value does not end the search: later lines and then the second file are still
      // tried.
      if (!out.empty()) return out;
    }
  }
  return std::nullopt;
}

AccountNames account_names() {
  AccountNames names;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no limit, hence the fixed size.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    return names;
  }
  if (entry.pw_name != nullptr) names.login = entry.pw_name;
  if (entry.pw_dir != nullptr) names.home = entry.pw_dir;
  if (entry.pw_gecos != nullptr) {
    std::string_view gecos = entry.pw_gecos;
    // The full name is the part before the first comma; without a comma, the whole field is taken.
    names.full_name = std::string(gecos.substr(0, gecos.find(',')));
  }
  return names;
}

unsigned usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts just the processors this process may run on, which can be fewer than
  // those online.
  if (sched_getaffinity(0, sizeof set, &set) != 0) {
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1u;
  }
  int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<unsigned>(count) : 1u;
}

}  // namespace zib::platform
