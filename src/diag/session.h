// Session files: every running application instance keeps
// Diagnostics/session-{pid}.json from its start until it quits in order. At the
// next start, a session file whose process is gone becomes an ended-session
// record, Diagnostics/Pending/ended-{pid}.json (the old keys plus the log tail
// in "log"), which makes the program offer a report of the unclean end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "json/json.h"
#include "platform/process_info.h"

namespace zib {

std::filesystem::path session_file_path(std::uint32_t pid);
std::filesystem::path pending_dir();

// The process id of a session file's name: "session-" + a decimal unsigned
// 32-bit number (one leading "+" allowed) + ".json"; none for any other name.
std::optional<std::uint32_t> session_file_pid(std::string_view file_name);

// Whether a session file's record still belongs to the live process that has
// its id, given what that process is now (none: it could not be examined).
bool session_record_matches(const json::Value& record,
                            const std::optional<platform::ProcessIdentity>& identity);

// The record of this process: build, image, procStart, startedAt, version.
json::Value own_session_record();

// Turns the session files of instances that are gone into ended-session
// records. Never fails; files that cannot be handled stay.
void scan_session_files();

// Writes this process's session file (errors ignored).
void write_own_session_file();

// Deletes this process's session file.
Result<void> remove_session_file();

// The diagnostics part of start-up, in order: the Pending folder, the scan, the
// own session file and the crash hooks.
void start_diagnostics();

}  // namespace zib
