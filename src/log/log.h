// The diagnostics log: one call, `log_line`, from any thread or helper process.
// Each message goes to standard error and, stamped "YYYY-MM-DD HH:MM" (UTC), to
// "log.txt" in the Diagnostics folder, which rotates to "log.1.txt" once it has
// grown past 256 KiB. The "--analyze" helper writes to standard error only.
// Also the UTC time formats shared by the log, reports and clip records.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace zib {

inline constexpr std::uint64_t kLogRotateAboveBytes = 262144;
inline constexpr std::size_t kLogTailBytes = 65536;

// Never fails its caller; failures drop the file part of that one message.
void log_line(std::string_view message);

std::filesystem::path diagnostics_dir();

// Seconds since 1970-01-01 UTC with fraction; a clock before 1970 gives 0.0.
double unix_seconds_now();
// "YYYY-MM-DDTHH:MM:SSZ" of floor(seconds); NaN counts as 0, huge values saturate.
std::string format_utc_timestamp(double unix_seconds);
// "YYYY-MM-DD HH:MM".
std::string format_log_time(double unix_seconds);

// The end of "log.1.txt" followed by "log.txt", at most 64 KiB, starting on a
// character boundary; invalid UTF-8 is replaced.
std::string read_log_tail();

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string replace_invalid_utf8(std::string_view text);

}  // namespace zib
