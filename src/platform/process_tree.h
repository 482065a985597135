// Other processes as the capture code needs them: a process's parent and the
// path of its executable (this process's own id is in process_info.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zib::platform {

// The parent's id; none when the process is gone or unreadable.
std::optional<std::uint32_t> parent_process(std::uint32_t pid);
// The full path of the process's executable; none when it cannot be read.
std::optional<std::string> process_image_path(std::uint32_t pid);
// The ids of every process that can be seen now.
std::vector<std::uint32_t> running_process_ids();

}  // namespace zib::platform
