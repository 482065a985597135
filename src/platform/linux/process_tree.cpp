#include "platform/process_tree.h"

#include <unistd.h>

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
  if (!(fields >> state >> ppid) || ppid < 0 || ppid > 0xFFFFFFFFll) return std::nullopt;
  return static_cast<std::uint32_t>(ppid);
}

std::optional<std::string> process_image_path(std::uint32_t pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string buf(4096, '\0');
  const ssize_t n = readlink(link.c_str(), buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

}  // namespace zib::platform
