#include "log/log.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "base/numeric.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/process.h"

namespace zib {

std::filesystem::path diagnostics_dir() {
  return data_dir() / "Diagnostics";
}

double unix_seconds_now() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  if (ns < 0) return 0.0;
  // Whole seconds plus the fraction at the clock's 100-ns resolution.
  std::int64_t ticks = ns / 100;
  return static_cast<double>(ticks / 10'000'000) +
         static_cast<double>(ticks % 10'000'000) * 100.0 / 1e9;
}

std::string format_utc_timestamp(double unix_seconds) {
  std::int64_t s = sat_cast<std::int64_t>(std::floor(unix_seconds));
  // Floor division, so that times before 1970 land on the right day.
  std::int64_t days = s / 86400;
  std::int64_t secs = s % 86400;
  if (secs < 0) {
    secs += 86400;
    days -= 1;
  }
  // Civil date from days since 1970 (the era method), in a wide type: the
  // saturated ends of the range overflow 64 bits otherwise.
  __int128 z = static_cast<__int128>(days) + 719468;
  __int128 era = (z >= 0 ? z : z - 146096) / 146097;
  __int128 doe = z - era * 146097;
  __int128 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  __int128 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  __int128 mp = (5 * doy + 2) / 153;
  int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  __int128 year = yoe + era * 400 + (month <= 2 ? 1 : 0);

  char buf[64];
  long long y = static_cast<long long>(year);
  int hours = static_cast<int>(secs / 3600);
  int minutes = static_cast<int>((secs / 60) % 60);
  int seconds = static_cast<int>(secs % 60);
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02dZ", y, month, day, hours, minutes,
                seconds);
  return buf;
}

std::string format_log_time(double unix_seconds) {
  std::string stamp = format_utc_timestamp(unix_seconds);
  // The date, a space and HH:MM; the date is longer than 10 characters only for
  // years beyond 9999, so cut relative to the "T".
  std::size_t t = stamp.find('T');
  return stamp.substr(0, t) + " " + stamp.substr(t + 1, 5);
}

std::string replace_invalid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = byte(i);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // The length the lead byte announces and the range its second byte must be in
    // (which excludes overlong forms, surrogates and code points past U+10FFFF).
    std::size_t want = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF)
      want = 2;
    else if (c >= 0xE0 && c <= 0xEF)
      want = 3, lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    else if (c >= 0xF0 && c <= 0xF4)
      want = 4, lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    std::size_t n = 1;
    while (want != 0 && n < want && i + n < text.size()) {
      unsigned char b = byte(i + n);
      if (n == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) break;
      ++n;
    }
    if (want != 0 && n == want) {
      out.append(text.data() + i, n);
    } else {
      out += "\xEF\xBF\xBD";  // one replacement for the longest valid prefix
    }
    i += n;
  }
  return out;
}

void log_line(std::string_view message) {
  std::string text = replace_invalid_utf8(message);
  text += '\n';
  platform::write_stderr(text);
  if (platform::first_argument() == "--analyze") return;

  std::filesystem::path dir = diagnostics_dir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::string line = format_log_time(unix_seconds_now());
  line += ' ';
  line += text;
  platform::append_shared(dir / "log.txt", dir / "log.1.txt", kLogRotateAboveBytes, line);
}

std::string read_log_tail() {
  std::filesystem::path dir = diagnostics_dir();
  std::string text;
  for (const char* name : {"log.1.txt", "log.txt"}) {
    if (auto content = platform::read_file(dir / name)) text += replace_invalid_utf8(*content);
  }
  if (text.size() <= kLogTailBytes) return text;
  std::size_t start = text.size() - kLogTailBytes;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return text.substr(start);
}

}  // namespace zib
