/*
 * Tracks running instances through one JSON file per process id and, at start-up, turns the files
 * of dead ones into ended records in Pending. A live id alone proves little, since the system
 * reuses ids, so a record also carries the image name and process start time where they could be
 * read, and the scan compares them with the process now holding the id. start_diagnostics creates
 * Pending before the scan writes into it. An orderly quit has to call remove_session_file, or a
 * later scan counts the run as abnormal.
 */
#include "diag/session.h"

#include <fmt/format.h>

#include <system_error>

#include "diag/crash.h"
#include "log/log.h"
#include "platform/files.h"

namespace zib {

namespace fs = std::filesystem;

namespace {

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A procStart as the record holds it: only a non-negative integer counts.
std::optional<std::uint64_t> recorded_start(const json::Value& record) {
  const json::Value* v = record.find("procStart");
  if (v == nullptr || !v->is_integer()) return std::nullopt;
  // is_integer admits an unsigned or a signed value, so once the unsigned form is ruled out,
  // std::get can take the signed one without throwing.
  if (const auto* u = std::get_if<std::uint64_t>(&v->storage())) return *u;
  std::int64_t i = std::get<std::int64_t>(v->storage());
  if (i < 0) return std::nullopt;
  return static_cast<std::uint64_t>(i);
}

}  // namespace

fs::path session_file_path(std::uint32_t pid) {
  return diagnostics_dir() / fmt::format("session-{}.json", pid);
}

fs::path pending_dir() {
  return diagnostics_dir() / "Pending";
}

std::optional<std::uint32_t> session_file_pid(std::string_view name) {
  constexpr std::string_view prefix = "session-", suffix = ".json";
  if (name.size() < prefix.size() + suffix.size() + 1 || !name.starts_with(prefix) ||
      !name.ends_with(suffix)) {
    return std::nullopt;
  }
  std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after every digit, so the 64-bit value cannot wrap however long the name is:
    // 4294967295 passes, 4294967296 gives none.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

bool session_record_matches(const json::Value& record,
                            const std::optional<platform::ProcessIdentity>& identity) {
  // A running process that cannot be examined counts as the owner, so its file stays and no ended
  // record is made.
  if (!identity) return true;
  if (const json::Value* image = record.find("image"); image != nullptr && image->is_string()) {
    if (!equal_ignoring_ascii_case(image->as_string(), identity->image)) return false;
  }
  // Either key is compared only if present, so a record with neither matches whatever process has
  // the id.
  if (auto start = recorded_start(record)) return *start == identity->start_time;
  return true;
}

json::Value own_session_record() {
  json::Object record;
  record["build"] = json::Value(kAppBuild);
  record["version"] = json::Value(kAppVersion);
  record["startedAt"] = json::Value(unix_seconds_now());
  if (auto identity = platform::read_process_identity(platform::current_process_id())) {
    record["image"] = json::Value(identity->image);
    record["procStart"] = json::Value(identity->start_time);
  }
  return json::Value(std::move(record));
}

void scan_session_files() {
  std::error_code ec;
  fs::directory_iterator it(diagnostics_dir(), ec);
  if (ec) return;
  std::uint32_t own = platform::current_process_id();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = replace_invalid_utf8(it->path().filename().string());
    auto pid = session_file_pid(name);
    if (!pid || *pid == own) continue;

    json::Value record;
    if (auto text = platform::read_file(it->path())) {
      if (auto parsed = json::parse(*text)) record = std::move(*parsed);
    }
    // Unreadable or malformed content becomes an empty object, so as_object() below works and the
    // ended record is still built, holding only the log.
    if (!record.is_object()) record = json::Value(json::Object{});
    if (platform::process_running(*pid) &&
        session_record_matches(record, platform::read_process_identity(*pid))) {
      continue;
    }
    record.as_object()["log"] = json::Value(read_log_tail());
    (void)platform::write_replace(pending_dir() / fmt::format("ended-{}.json", *pid),
                                  json::to_compact(record), ".json.tmp");
    // The loop's increment overwrites ec, so a failed removal does not end the scan.
    fs::remove(it->path(), ec);
    log_line(fmt::format("[app] the run of process {} ended abnormally (no orderly quit)", *pid));
  }
}

void write_own_session_file() {
  (void)platform::write_replace(session_file_path(platform::current_process_id()),
                                json::to_compact(own_session_record()), ".json.tmp");
}

Result<void> remove_session_file() {
  std::error_code ec;
  // remove also returns false, with ec clear, when the file was not there; that counts as success.
  if (!fs::remove(session_file_path(platform::current_process_id()), ec) && ec) {
    return fail(Error::from_errno(ec.value(), "session file"));
  }
  return {};
}

void start_diagnostics() {
  std::error_code ec;
  fs::create_directories(pending_dir(), ec);
  scan_session_files();
  write_own_session_file();
  install_crash_hooks();
}

}  // namespace zib
