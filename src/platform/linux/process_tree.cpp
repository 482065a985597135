/*
 * Answers questions about running processes from /proc: a process's parent, its executable's path
 * and the list of ids. Nothing is cached, so a process may end between two calls, and the lookups
 * then return an empty optional.
 */
#include "platform/process_tree.h"

#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace zib::platform {

std::optional<std::uint32_t> parent_process(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces and parentheses: the fields follow the last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string state;
  long long ppid = -1;
  // ppid is read as a wider signed type so that values outside 32 bits are refused, not wrapped. A
  // line ending in ") S 7 1" gives 7.
  if (!(fields >> state >> ppid) || ppid < 0 || ppid > 0xFFFFFFFFll) return std::nullopt;
  return static_cast<std::uint32_t>(ppid);
}

std::optional<std::string> process_image_path(std::uint32_t pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string buf(4096, '\0');
  const ssize_t n = readlink(link.c_str(), buf.data(), buf.size());
  // readlink cuts long targets silently, so a full buffer counts as failure; the longest path
  // returned has 4095 bytes.
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

std::vector<std::uint32_t> running_process_ids() {
  std::vector<std::uint32_t> ids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    std::uint32_t pid = 0;
    const auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // The whole name must be a number: "42" is kept, "self" is not.
    if (err == std::errc() && end == name.data() + name.size()) ids.push_back(pid);
  }
  return ids;
}

}  // namespace zib::platform
