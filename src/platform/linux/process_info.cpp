#include "platform/process_info.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/files.h"

namespace zib::platform {

namespace {

// The fields of /proc/PID/stat after the command name, which may itself hold
// spaces and parentheses: everything after the last ")".
std::optional<std::string> stat_fields(std::uint32_t pid) {
  auto text = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  std::size_t close = text->rfind(')');
  if (close == std::string::npos || close + 2 > text->size()) return std::nullopt;
  return text->substr(close + 2);
}

}  // namespace

std::uint32_t current_process_id() {
  return static_cast<std::uint32_t>(::getpid());
}

bool process_running(std::uint32_t pid) {
  auto fields = stat_fields(pid);
  if (!fields || fields->empty()) return false;
  char state = (*fields)[0];
  return state != 'Z' && state != 'X' && state != 'x';
}

std::optional<ProcessIdentity> read_process_identity(std::uint32_t pid) {
  auto fields = stat_fields(pid);
  if (!fields) return std::nullopt;
  // starttime is field 22 of the whole line; here field 3 is the state, so it
  // is the 20th after it. Kept as the kernel's raw count since boot: it is only
  // compared for equality, and converting it to wall time can jitter.
  std::size_t pos = 0;
  for (int i = 0; i < 19 && pos != std::string::npos; ++i) pos = fields->find(' ', pos + 1);
  if (pos == std::string::npos) return std::nullopt;
  std::uint64_t start = 0;
  bool any = false;
  for (std::size_t i = pos + 1; i < fields->size() && (*fields)[i] >= '0' && (*fields)[i] <= '9';
       ++i) {
    start = start * 10 + static_cast<std::uint64_t>((*fields)[i] - '0');
    any = true;
  }
  if (!any) return std::nullopt;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return std::nullopt;
  std::string image = exe.filename().string();
  // A replaced executable reads as "name (deleted)"; the name is what counts.
  constexpr std::string_view deleted = " (deleted)";
  if (image.size() > deleted.size() && image.ends_with(deleted)) {
    image.resize(image.size() - deleted.size());
  }
  if (image.empty()) return std::nullopt;
  return ProcessIdentity{image, start};
}

void end_process(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace zib::platform
