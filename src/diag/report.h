// Crash reports: what the Pending folder holds after an unclean end (crash
// payloads and ended-session records), and the plain-text report made from it
// for the user to send by e-mail. Everything below the report's header is
// scrubbed of personal data: user folders, disk names, e-mail addresses, clip
// titles, the user's names and device names such as a person's phone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace zib {

// The maker's address that reports are sent to (named in the report header
// and in the notice that asks the user to mail it).
inline constexpr std::string_view kSupportAddress = "support@brimble.audio";

// What `scan_pending_reports` found: the parsed "ended-" records and
// "payload-" files, and the paths of exactly those files, in path order.
struct PendingReports {
  std::vector<json::Value> ended;
  std::vector<json::Value> payloads;
  std::vector<std::filesystem::path> files;
};

// Reads Diagnostics/Pending; unreadable or invalid files are skipped (and so
// never counted or deleted).
PendingReports scan_pending_reports();
// The elements of every payload's "crashDiagnostics" array, payload by payload.
std::vector<const json::Value*> count_crash_items(const std::vector<json::Value>& payloads);

// "ZIB report YYYY-MM-DD HHMM.txt" for the given time.
std::string report_file_name(double unix_seconds);

// What a report knows about the machine and the person beyond the pending
// files; `current_report_machine` reads the real ones.
struct ReportMachine {
  double now_s = 0;
  std::string os_text;   // "Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18-amd64"
  std::string log_tail;  // the current log, used when no ended record is pending
  // The names to leave out (login, full name, folder names), any order.
  std::vector<std::string> user_names;
  // Home folders to show as "~" (the account's and $HOME).
  std::vector<std::string> home_folders;
  // The build id of the running program and the functions of its image by
  // offset: frames of a payload from the same build are named with them.
  std::string build_id;
  std::function<std::optional<std::string>(std::uintptr_t offset)> own_function;
};
ReportMachine current_report_machine();

// A crash item's description: its reason, else its exception and signal
// names, else "a crash".
std::string describe_crash_item(const json::Value& item);
// A crash or hang item's stack lines: its text lines, then its call-stack tree.
std::vector<std::string> item_stack_lines(const json::Value& item);
// Appends the lines of a call-stack tree's frames, depth first.
void frame_lines(const json::Array& frames, int depth, std::vector<std::string>& out);

// The whole report: header, blank line, scrubbed body, final line feed.
std::string build_report_text(const PendingReports& pending, const std::vector<std::string>& titles,
                              const ReportMachine& machine);

// The body with personal data replaced by "~", "‹disk›", "‹email›", "‹clip›"
// and "‹name›".
std::string scrub_report_text(std::string_view body, const std::vector<std::string>& titles,
                              const ReportMachine& machine);

// Characters are code points; text outside UTF-8 becomes U+FFFD.
std::u32string replace_whole_words(const std::u32string& text, const std::u32string& needle,
                                   bool ignore_case, const std::u32string& mark);
bool matches_at(const std::u32string& text, std::size_t at, const std::u32string& needle,
                bool ignore_case);

}  // namespace zib
