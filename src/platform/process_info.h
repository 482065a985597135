// What the diagnostics ask about processes by id: whether one still runs and
// its identity (executable file name and start time), used to tell whether a
// session file belongs to a live instance.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zib::platform {

struct ProcessIdentity {
  std::string image;         // file name of the executable
  std::uint64_t start_time;  // the kernel's start time of the process, as a stable tick count
};

std::uint32_t current_process_id();
// True while the process exists and has not exited (a zombie counts as ended).
bool process_running(std::uint32_t pid);
// None when the process cannot be examined.
std::optional<ProcessIdentity> read_process_identity(std::uint32_t pid);

// Flushes standard output and error and ends the process at once, without
// running destructors or exit handlers.
[[noreturn]] void end_process(int status);

}  // namespace zib::platform
