/*
 * Turns the JSON files in the pending folder into one plain-text report. `scan_pending_reports`
 * sorts them into ended sessions and payloads, and `build_report_text` lays out a summary, stack
 * lines, logs and the raw payloads. The joined body then goes through `scrub_report_text`, and the
 * header is added afterwards. Scrubbing works on code points instead of bytes, and the order of
 * its passes matters, because each one matches the text the earlier ones left. Details of the
 * machine are gathered beforehand in a ReportMachine and handed in.
 */
#include "diag/report.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "diag/crash.h"
#include "diag/session.h"
#include "log/log.h"
#include "platform/files.h"
#include "platform/symbols.h"
#include "platform/system_info.h"

// Sections: pending files; machine; descriptions and stack lines; the report
// text; characters; scrubbing passes.

namespace zib {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Pending files

PendingReports scan_pending_reports() {
  PendingReports pending;
  std::error_code ec;
  fs::directory_iterator it(pending_dir(), ec);
  // A folder that is missing or can't be opened counts as nothing pending.
  if (ec) return pending;
  std::vector<fs::path> paths;
  // A failed step ends the walk, but the paths found before it are still read.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    paths.push_back(it->path());
  }
  // Directory order is unspecified; sorting gives the report the same order each time.
  std::sort(paths.begin(), paths.end());
  for (const fs::path& path : paths) {
    auto text = platform::read_file(path);
    // If replacing invalid UTF-8 changes the text, the file held some, and it is skipped like one
    // that can't be read or parsed.
    if (!text || replace_invalid_utf8(*text) != *text) continue;
    auto value = json::parse(*text);
    if (!value) continue;
    // A Linux file name may hold arbitrary bytes, so it is made valid before the prefix is
    // compared. The path itself is kept unchanged for `files`.
    std::string name = replace_invalid_utf8(path.filename().string());
    if (name.starts_with("ended-")) {
      pending.ended.push_back(std::move(*value));
    } else if (name.starts_with("payload-")) {
      pending.payloads.push_back(std::move(*value));
    } else {
      continue;
    }
    // Reached only by files that parsed and had a known prefix, so `files` lists exactly what the
    // report draws on.
    pending.files.push_back(path);
  }
  return pending;
}

namespace {

// A missing key and a value of another type both give null. The pointer leads into `v` and is good
// only while `v` lives unchanged.
const json::Array* array_at(const json::Value& v, std::string_view key) {
  const json::Value* found = v.find(key);
  return found != nullptr && found->is_array() ? &found->as_array() : nullptr;
}

// Accepts null so that the result of a `find` can be passed straight in.
const std::string* string_at(const json::Value* v, std::string_view key) {
  if (v == nullptr) return nullptr;
  const json::Value* found = v->find(key);
  return found != nullptr && found->is_string() ? &found->as_string() : nullptr;
}

std::optional<std::int64_t> integer_at(const json::Value* v, std::string_view key) {
  if (v == nullptr) return std::nullopt;
  const json::Value* found = v->find(key);
  if (found == nullptr || !found->is_integer()) return std::nullopt;
  return found->as_int64();
}

// The pointers lead into `payloads`, which must outlive them. Order is kept: a payload with two
// items followed by one with a single item gives three, in that order.
std::vector<const json::Value*> items_of(const std::vector<json::Value>& payloads,
                                         std::string_view key) {
  std::vector<const json::Value*> items;
  for (const json::Value& p : payloads) {
    if (const json::Array* a = array_at(p, key)) {
      for (const json::Value& item : *a) items.push_back(&item);
    }
  }
  return items;
}

}  // namespace

// Returns the items themselves; the count is the size of the vector.
std::vector<const json::Value*> count_crash_items(const std::vector<json::Value>& payloads) {
  return items_of(payloads, "crashDiagnostics");
}

std::string report_file_name(double unix_seconds) {
  std::string t = format_log_time(unix_seconds);
  // Relies on `format_log_time` putting the date in the first ten characters and the time from the
  // twelfth on. Colons are dropped because some file systems refuse them in names: "07:08" becomes
  // "0708".
  std::string hhmm = t.substr(11);
  std::erase(hhmm, ':');
  return fmt::format("ZIB report {} {}.txt", t.substr(0, 10), hhmm);
}

// ---------------------------------------------------------------------------
// Machine

ReportMachine current_report_machine() {
  ReportMachine m;
  m.now_s = unix_seconds_now();
  m.os_text = fmt::format("{}, Linux {}", platform::os_pretty_name().value_or("Linux"),
                          platform::kernel_release());
  m.log_tail = read_log_tail();
  platform::AccountNames account = platform::account_names();
  // Duplicates are welcome here, since `replace_user_names` removes them.
  auto add_name = [&](std::string name) {
    if (!name.empty()) m.user_names.push_back(std::move(name));
  };
  auto add_home = [&](const std::string& folder) {
    // Normalising and cutting trailing slashes gives the form that `replace_home_folder` compares:
    // "/home/jane/" becomes "/home/jane". A bare "/" is dropped, as it would match at the root of
    // ordinary paths.
    fs::path p = fs::path(folder).lexically_normal();
    std::string text = p.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    if (text.size() <= 1) return;
    m.home_folders.push_back(text);
    add_name(fs::path(text).filename().string());
  };
  for (const char* var : {"USER", "LOGNAME", "USERNAME"}) {
    if (const char* v = std::getenv(var)) add_name(v);
  }
  add_name(account.login);
  add_name(account.full_name);
  if (const char* profile = std::getenv("USERPROFILE")) {
    add_name(fs::path(profile).filename().string());
  }
  // The environment and the account record may disagree about the home folder, and a log may
  // mention either, so both are added.
  if (const char* home = std::getenv("HOME")) add_home(home);
  if (!account.home.empty()) add_home(account.home);
  // The build id and the lookup function belong together: `named_stack_lines` uses the function
  // only for items that carry this id.
  m.build_id = platform::own_build_id();
  m.own_function = &platform::own_function_at;
  return m;
}

// ---------------------------------------------------------------------------
// Descriptions and stack lines

namespace {

// The numbers are the Mach exception types of macOS; one without a name here is shown as it is, so
// 13 gives "exception 13".
std::string exception_name(std::int64_t type) {
  switch (type) {
    case 1:
      return "EXC_BAD_ACCESS";
    case 2:
      return "EXC_BAD_INSTRUCTION";
    case 3:
      return "EXC_ARITHMETIC";
    case 6:
      return "EXC_BREAKPOINT";
    case 10:
      return "EXC_CRASH";
    case 12:
      return "EXC_GUARD";
    default:
      return fmt::format("exception {}", type);
  }
}

// Uses macOS signal numbers, written out because the platform's own macros differ: 10 is SIGBUS on
// macOS but SIGUSR1 on Linux.
std::string signal_name(std::int64_t signal) {
  switch (signal) {
    case 4:
      return "SIGILL";
    case 5:
      return "SIGTRAP";
    case 6:
      return "SIGABRT";
    case 8:
      return "SIGFPE";
    case 10:
      return "SIGBUS";
    case 11:
      return "SIGSEGV";
    default:
      return fmt::format("signal {}", signal);
  }
}

// "  3  ZIB.exe  +0x1a2b": the frame's number and offset in the program's image.
std::optional<std::pair<std::size_t, std::uintptr_t>> own_frame(std::string_view line) {
  // Starts just past the two leading spaces that the next line checks for.
  std::size_t at = 2;
  if (!line.starts_with("  ")) return std::nullopt;
  std::size_t number = 0, digits = 0;
  for (; at < line.size() && line[at] >= '0' && line[at] <= '9'; ++at, ++digits) {
    number = number * 10 + static_cast<std::size_t>(line[at] - '0');
  }
  // Must equal what `frame_line` writes, to the character. Frames of other modules and bare
  // addresses fail this comparison and so stay unnamed.
  constexpr std::string_view middle = "  ZIB.exe  +0x";
  if (digits == 0 || line.substr(at, middle.size()) != middle) return std::nullopt;
  at += middle.size();
  std::uintptr_t offset = 0;
  std::size_t hex_digits = 0;
  for (; at < line.size(); ++at, ++hex_digits) {
    char c = line[at];
    // Only lower-case digits count, as the writers produce no others. Sixteen digits fill 64 bits,
    // so a seventeenth rejects the line instead of overflowing. Text after the offset rejects it
    // too. "1a2b" runs through 1, 26, 418 to 6699.
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0 || hex_digits >= 16) return std::nullopt;
    offset = offset * 16 + static_cast<std::uintptr_t>(d);
  }
  if (hex_digits == 0) return std::nullopt;
  return std::make_pair(number, offset);
}

// The item's stack lines, with the program's own frames named when the item
// comes from the running build.
std::vector<std::string> named_stack_lines(const json::Value& item, const ReportMachine& machine) {
  std::vector<std::string> lines = item_stack_lines(item);
  // An offset means something only in the build that produced it; in another build it would name
  // the wrong function. Without a matching id the lines are returned unnamed.
  const std::string* build = string_at(item.find("diagnosticMetaData"), "buildId");
  if (build == nullptr || machine.build_id.empty() || *build != machine.build_id ||
      !machine.own_function) {
    return lines;
  }
  // Frame 0 of a crashed thread is the faulting instruction itself; every other
  // frame is a return address, just past its call.
  bool crashed_thread = !lines.empty() && lines.front() == "Thread (crashed)";
  for (std::string& line : lines) {
    auto frame = own_frame(line);
    if (!frame) continue;
    auto [number, offset] = *frame;
    // A call can be the last instruction of its function, so its return address may already belong
    // to the next one. With a return address of 0x2000, looking up 0x1fff stays inside the caller.
    // Offset 0 is kept, since subtracting would wrap. A panic's first line is not "Thread
    // (crashed)", so its frame 0 is treated as a return address as well.
    std::uintptr_t lookup = (crashed_thread && number == 0) || offset == 0 ? offset : offset - 1;
    if (auto name = machine.own_function(lookup)) line += "  " + *name;
  }
  return lines;
}

}  // namespace

std::string describe_crash_item(const json::Value& item) {
  const json::Value* meta = item.find("diagnosticMetaData");
  // The payloads written by crash.cpp carry a reason, which wins. Otherwise the numeric fields are
  // used: type 1 with signal 11 gives "EXC_BAD_ACCESS (SIGSEGV)".
  if (const std::string* reason = string_at(meta, "reason")) return *reason;
  auto type = integer_at(meta, "exceptionType");
  auto signal = integer_at(meta, "signal");
  if (type && signal) return fmt::format("{} ({})", exception_name(*type), signal_name(*signal));
  if (type) return exception_name(*type);
  if (signal) return signal_name(*signal);
  return "a crash";
}

// Walks the tree depth first and adds each frame before its sub-frames. The number printed is the
// depth, so siblings share one. The recursion goes as deep as the JSON is nested.
void frame_lines(const json::Array& frames, int depth, std::vector<std::string>& out) {
  for (const json::Value& frame : frames) {
    const std::string* name = string_at(&frame, "binaryName");
    const std::string* uuid = string_at(&frame, "binaryUUID");
    std::uint64_t offset = 0;
    // The parsed number may be stored as unsigned or signed, so both are tried. A negative or
    // non-integer value leaves the offset at 0.
    if (const json::Value* v = frame.find("offsetIntoBinaryTextSegment")) {
      if (const auto* u = std::get_if<std::uint64_t>(&v->storage())) offset = *u;
      if (const auto* i = std::get_if<std::int64_t>(&v->storage()); i && *i >= 0)
        offset = static_cast<std::uint64_t>(*i);
    }
    out.push_back(fmt::format("  {:>2}  {}  [{} +0x{:x}]", depth, name ? *name : "?",
                              uuid ? *uuid : "?", offset));
    if (const json::Array* sub = array_at(frame, "subFrames")) frame_lines(*sub, depth + 1, out);
  }
}

// Handles two shapes: ready-made text in "lines", as crash.cpp writes it, and a "callStackTree" of
// nested frames. An item with both gives the text first.
std::vector<std::string> item_stack_lines(const json::Value& item) {
  std::vector<std::string> out;
  if (const json::Array* lines = array_at(item, "lines")) {
    for (const json::Value& line : *lines) {
      if (line.is_string()) out.push_back(line.as_string());
    }
  }
  const json::Value* tree = item.find("callStackTree");
  const json::Array* stacks = tree != nullptr ? array_at(*tree, "callStacks") : nullptr;
  if (stacks == nullptr) return out;
  // Counts only the stacks that are objects, so a skipped entry leaves no gap in the thread
  // numbers.
  std::size_t k = 0;
  for (const json::Value& stack : *stacks) {
    if (!stack.is_object()) continue;
    const json::Value* attributed = stack.find("threadAttributed");
    bool crashed = attributed != nullptr && attributed->is_bool() && attributed->as_bool();
    // The number makes this "Thread 0 (crashed)", which differs from the line `named_stack_lines`
    // looks for, so the frame 0 rule there does not apply to these.
    out.push_back(fmt::format("Thread {}{}", k++, crashed ? " (crashed)" : ""));
    if (const json::Array* roots = array_at(stack, "callStackRootFrames")) {
      frame_lines(*roots, 0, out);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// The report text

std::string build_report_text(const PendingReports& pending, const std::vector<std::string>& titles,
                              const ReportMachine& machine) {
  // Both lists point into `pending.payloads`, which the caller keeps alive for the whole call.
  std::vector<const json::Value*> crashes = count_crash_items(pending.payloads);
  std::vector<const json::Value*> hangs = items_of(pending.payloads, "hangDiagnostics");
  auto ended_text = [](const json::Value& record, std::string_view key) {
    const std::string* s = string_at(&record, key);
    return s ? *s : std::string("?");
  };
  auto started_at = [](const json::Value& record) {
    const json::Value* v = record.find("startedAt");
    return v != nullptr && v->is_number() ? format_log_time(v->as_double()) : std::string();
  };

  std::vector<std::string> body{"What happened"};
  for (const json::Value* item : crashes) {
    body.push_back(fmt::format("  · ZIB quit unexpectedly: {}.", describe_crash_item(*item)));
  }
  for (const json::Value& record : pending.ended) {
    body.push_back(fmt::format("  · ZIB {} ({}) didn’t close normally: started {}.",
                               ended_text(record, "version"), ended_text(record, "build"),
                               started_at(record)));
  }
  for (const json::Value* item : hangs) {
    const std::string* d = string_at(item->find("diagnosticMetaData"), "hangDuration");
    body.push_back(
        fmt::format("  · ZIB stopped responding{}.", d ? fmt::format(" for {}", *d) : ""));
  }
  // Puts an empty line before the heading. An entry may itself hold many lines, as a log does,
  // because the body is only joined with line breaks later.
  auto section = [&](std::string heading, const std::vector<std::string>& lines) {
    body.emplace_back();
    body.push_back(std::move(heading));
    body.insert(body.end(), lines.begin(), lines.end());
  };
  // Numbered from 1 in the same order as the summary above, so the second "quit unexpectedly" line
  // belongs to "Crash 2".
  for (std::size_t n = 0; n < crashes.size(); ++n) {
    section(fmt::format("── Crash {} ──", n + 1), named_stack_lines(*crashes[n], machine));
  }
  for (std::size_t n = 0; n < hangs.size(); ++n) {
    section(fmt::format("── Hang {} ──", n + 1), named_stack_lines(*hangs[n], machine));
  }
  for (const json::Value& record : pending.ended) {
    const std::string* log = string_at(&record, "log");
    section(
        fmt::format("── The log when ZIB {} ({}) ended, started {} ──",
                    ended_text(record, "version"), ended_text(record, "build"), started_at(record)),
        {log ? *log : std::string()});
  }
  // An ended session brings its own log; the current log tail is used only when there is no such
  // session.
  if (pending.ended.empty()) section("── The log ──", {machine.log_tail});
  // The raw payloads join the body before scrubbing, so the strings in them go through the same
  // passes as the rest.
  for (std::size_t n = 0; n < pending.payloads.size(); ++n) {
    section(fmt::format("── MetricKit payload {}, as macOS gave it ──", n + 1),
            {json::to_compact(pending.payloads[n])});
  }

  std::string joined;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += body[i];
  }
  // The header is built apart from the scrubbed body, so the passes can't replace anything in it,
  // the support address included.
  std::string header = fmt::format(
      "ZIB Audio Recorder report, made {} on ZIB {} ({}), {}, {}.\n"
      "It holds no audio and nothing about the clips. Times are UTC. Send it to {}.\n",
      format_log_time(machine.now_s), kAppVersion, kAppBuild, machine.os_text, "x86_64",
      kSupportAddress);
  return header + "\n" + scrub_report_text(joined, titles, machine) + "\n";
}

// ---------------------------------------------------------------------------
// Characters

namespace {

std::u32string decode(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  // U8_NEXT works with signed 32-bit positions and advances `i` itself.
  std::int32_t i = 0, n = static_cast<std::int32_t>(text.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    // U8_NEXT gives a negative value for an ill-formed sequence. Turning it into U+FFFD keeps
    // `out` to valid code points, which `encode` depends on.
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

std::string encode(const std::u32string& text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    // Four bytes is the longest UTF-8 form. The unsafe macro checks neither the room nor the code
    // point, so the text must come from `decode` or from valid literals.
    std::uint8_t bytes[4];
    std::int32_t n = 0;
    U8_APPEND_UNSAFE(bytes, n, c);
    out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(n));
  }
  return out;
}

// Characters above U+FFFF count as two, so a single emoji has length 2. The length limits and
// longest-first sorting of titles and names use this measure.
std::size_t utf16_length(const std::u32string& text) {
  std::size_t n = 0;
  for (char32_t c : text) n += c > 0xFFFF ? 2 : 1;
  return n;
}

bool is_ascii_letter(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char32_t c) {
  return c >= '0' && c <= '9';
}
bool is_white_space(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}
// Decides where words end for the whole-word passes. ASCII is answered without a Unicode lookup;
// beyond it, number characters such as "½" count as part of a word too.
bool is_alphanumeric(char32_t c) {
  if (is_ascii_letter(c) || is_ascii_digit(c)) return true;
  if (c < 0x80) return false;
  auto u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  auto type = u_charType(u);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}
// U+00C0 is the first upper-case character after ASCII, so nothing below it needs a lookup.
bool is_upper(char32_t c) {
  return (c >= 'A' && c <= 'Z') ||
         (c > 0xBF && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE));
}
// U+00AA is the first character after ASCII with the lower-case property, hence the bound;
// `is_letter` uses the same one.
bool is_lower(char32_t c) {
  return (c >= 'a' && c <= 'z') ||
         (c > 0xA9 && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE));
}
bool is_letter(char32_t c) {
  return is_ascii_letter(c) ||
         (c > 0xA9 && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC));
}
// Accepts the typographic apostrophe too, since device names often contain it.
bool is_apostrophe(char32_t c) {
  return c == U'\'' || c == U'\u2019';
}

// The full lower-case mapping of one character: one character for all but
// U+0130, whose mapping is "i" and a combining dot.
std::u32string lower(char32_t c) {
  // u_tolower maps one character to one and can't produce this pair. Keeping the dot means U+0130
  // does not match a plain "i".
  if (c == U'\u0130') return U"i\u0307";
  return std::u32string(1, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
}

bool starts_with_at(const std::u32string& text, std::size_t at, std::u32string_view word) {
  // The position is checked first because substr throws when it lies past the end.
  return at <= text.size() && std::u32string_view(text).substr(at).starts_with(word);
}

}  // namespace

bool matches_at(const std::u32string& text, std::size_t at, const std::u32string& needle,
                bool ignore_case) {
  // Testing `at` first keeps the subtraction from wrapping.
  if (at > text.size() || text.size() - at < needle.size()) return false;
  for (std::size_t k = 0; k < needle.size(); ++k) {
    char32_t a = text[at + k], b = needle[k];
    if (a == b) continue;
    // Compares character by character, so a match always has the needle's length, and callers may
    // add that length to find its end. "ß" therefore never matches "SS".
    if (!ignore_case || lower(a) != lower(b)) return false;
  }
  return true;
}

std::u32string replace_whole_words(const std::u32string& text, const std::u32string& needle,
                                   bool ignore_case, const std::u32string& mark) {
  // An empty needle would match without moving `i`, and the loop would not end.
  if (needle.empty()) return text;
  std::u32string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = i + needle.size();
    // Both neighbours must be outside a word. With the needle "Ann", the text "Ann, Annie" becomes
    // "‹name›, Annie" under the name mark: the comma ends the first, while the "i" after the
    // second keeps it.
    if (matches_at(text, i, needle, ignore_case) && (i == 0 || !is_alphanumeric(text[i - 1])) &&
        (end >= text.size() || !is_alphanumeric(text[end]))) {
      out += mark;
      i = end;
    } else {
      out += text[i++];
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Scrubbing passes

namespace {

// The angle quotes are not alphanumeric, so a word right beside a mark still counts as whole in
// later passes.
const std::u32string kNameMark = U"‹name›", kClipMark = U"‹clip›", kDiskMark = U"‹disk›",
                     kEmailMark = U"‹email›";

bool ends_folder_name(char32_t c) {
  switch (c) {
    case U'/':
    case U'"':
    case U'\'':
    case U'\u201C':
    case U'\u201D':
    case U'\u2018':
    case U'\u2019':
    case U':':
    case U',':
    case U';':
    case U'(':
    case U')':
    case U'[':
    case U']':
      return true;
    default:
      return is_white_space(c);
  }
}
bool ends_windows_folder_name(char32_t c) {
  return c == U'\\' || ends_folder_name(c);
}
// Spaces, commas and brackets don't end a disk name, unlike a folder name, so "USB DISK" is taken
// whole.
bool ends_disk_name(char32_t c) {
  return c == U'\n' || c == U'"' || c == U'/' || c == U'\u201C' || c == U'\u201D';
}

// Returns `from` itself when the name is empty and the text's size when nothing stops the run.
std::size_t run_end(const std::u32string& text, std::size_t from, bool (*stops)(char32_t)) {
  while (from < text.size() && !stops(text[from])) ++from;
  return from;
}

// Every occurrence of `prefix` followed by a non-empty folder name: the two are
// handed to `replace`, which writes the replacement and says where to go on.
template <class Replace>
std::u32string replace_folder(const std::u32string& text, const std::u32string& prefix,
                              bool ignore_case, bool (*stops)(char32_t), Replace replace) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (matches_at(text, i, prefix, ignore_case)) {
      std::size_t start = i + prefix.size();
      std::size_t end = run_end(text, start, stops);
      // A prefix with no name after it holds nothing to hide and is copied like other text.
      if (end > start) {
        // The prefix has not been written to `out`, so `replace` writes it again if it should
        // stay. The position it returns must lie past `i`, or the loop would not advance.
        i = replace(out, end);
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

// The account's own home folder, whatever it is called, where a path starts
// with it: "/var/lib/jane/x" becomes "~/x".
std::u32string replace_home_folder(const std::u32string& text, const std::u32string& home) {
  std::u32string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = i + home.size();
    // The match must begin and end at folder boundaries. For "/home/jane", the text "/home/janet"
    // stays because "t" continues the name, and "/mnt/home/jane" stays because "t" comes before
    // the match. `home` must not be empty, which `add_home` ensures.
    if (matches_at(text, i, home, false) && (i == 0 || ends_folder_name(text[i - 1])) &&
        (end >= text.size() || ends_windows_folder_name(text[end]))) {
      out += U'~';
      i = end;
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::u32string replace_user_folders(const std::u32string& text) {
  // Drops the prefix together with the name, so "/home/jane/x" becomes "~/x". This reaches folders
  // of accounts other than the current one.
  auto tilde = [](std::u32string& out, std::size_t end) {
    out += U'~';
    return end;
  };
  std::u32string t = replace_folder(text, U"/Users/", false, ends_folder_name, tilde);
  t = replace_folder(t, U"/home/", false, ends_folder_name, tilde);
  // Windows paths ignore case, so this prefix does too.
  t = replace_folder(t, U"\\Users\\", true, ends_windows_folder_name,
                     [](std::u32string& out, std::size_t end) {
                       // "C:\Users\name" loses its drive letter too, but only a
                       // letter that starts a word.
                       std::size_t n = out.size();
                       // The drive letter and colon were copied to `out` before the prefix
                       // matched, so they are taken back from its end. `C:\Users\jane\x` becomes
                       // `~\x`, while in "abc:" the letter before the colon is part of a word and
                       // all of it stays.
                       if (n >= 2 && out[n - 1] == U':' && is_ascii_letter(out[n - 2]) &&
                           (n == 2 || !is_alphanumeric(out[n - 3]))) {
                         out.resize(n - 2);
                       }
                       out += U'~';
                       return end;
                     });
  return t;
}

std::u32string replace_disks(const std::u32string& text) {
  std::u32string t = replace_folder(text, U"/Volumes/", false, ends_disk_name,
                                    [](std::u32string& out, std::size_t end) {
                                      // The prefix is written back so that a reader still sees the
                                      // path was on a separate disk.
                                      out += U"/Volumes/" + kDiskMark;
                                      return end;
                                    });
  // Removable disks mount under the user's name: /media/jane/USB DISK/x (and
  // /run/media/jane/…) becomes /media/‹name›/‹disk›/x.
  return replace_folder(t, U"/media/", false, ends_folder_name,
                        [&t](std::u32string& out, std::size_t end) {
                          out += U"/media/" + kNameMark;
                          // `end` is a position in `t`, the text being walked, which is why the
                          // lambda captures it. In "/media/jane/USB DISK/x" it stands at the slash
                          // after "jane", and the disk name runs to the slash before "x". Without
                          // a disk name, that slash is copied by the outer loop.
                          if (end < t.size() && t[end] == U'/') {
                            std::size_t disk_end = run_end(t, end + 1, ends_disk_name);
                            if (disk_end > end + 1) {
                              out += U"/" + kDiskMark;
                              return disk_end;
                            }
                          }
                          return end;
                        });
}

bool in_local_part(char32_t c) {
  return is_ascii_letter(c) || is_ascii_digit(c) || c == U'.' || c == U'_' || c == U'%' ||
         c == U'+' || c == U'-';
}
bool in_domain(char32_t c) {
  return is_ascii_letter(c) || is_ascii_digit(c) || c == U'.' || c == U'-';
}

// Takes the longest run of local-part characters, then looks for an at sign and a domain after it.
// The scan moves forward over whole runs, so a failed run is not tried again from its middle.
std::u32string replace_email_addresses(const std::u32string& text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (!in_local_part(text[i])) {
      out += text[i++];
      continue;
    }
    std::size_t at = i;
    while (at < text.size() && in_local_part(text[at])) ++at;
    std::optional<std::size_t> end;
    if (at + 1 < text.size() && text[at] == U'@') {
      std::size_t first = at + 1, last = first;
      while (last < text.size() && in_domain(text[last])) ++last;
      // The last full stop (not the domain's first character) that two ASCII
      // letters follow ends the address after its run of letters.
      for (std::size_t dot = last; dot-- > first + 1;) {
        // The bound keeps both letters inside the domain run. A sentence's closing full stop lands
        // in that run but has no letters after it, so the full stop before it is tried, and the
        // closing one stays in the text.
        if (text[dot] == U'.' && dot + 2 < last && is_ascii_letter(text[dot + 1]) &&
            is_ascii_letter(text[dot + 2])) {
          std::size_t e = dot + 1;
          while (e < last && is_ascii_letter(text[e])) ++e;
          end = e;
          break;
        }
      }
    }
    if (end) {
      out += kEmailMark;
      i = *end;
    } else {
      // The run is copied unchanged. An at sign after it is not a local-part character, so the
      // next turn copies it, and what follows is then examined as a new run.
      out.append(text, i, at - i);
      i = at;
    }
  }
  return out;
}

std::u32string replace_titles(std::u32string text, const std::vector<std::string>& titles) {
  std::vector<std::u32string> sorted;
  for (const std::string& t : titles) sorted.push_back(decode(t));
  // Longest first, or a short title would break up a longer one: with "Meeting" and "Meeting
  // notes", the short one first would leave "notes" in the text.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return utf16_length(a) > utf16_length(b); });
  for (const std::u32string& t : sorted) {
    // Titles of up to three UTF-16 units are left alone, as they would hit too many ordinary
    // words. Case must match, unlike for user names.
    if (utf16_length(t) > 3) text = replace_whole_words(text, t, false, kClipMark);
  }
  return text;
}

// Collects each name as a whole line and also its parts between white space, so "Jane Doe" gives
// "Jane Doe", "Jane" and "Doe". Joining first and then splitting at line breaks treats a name that
// contains one as two names.
std::u32string replace_user_names(std::u32string text, const std::vector<std::string>& names) {
  std::string joined;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += names[i];
  }
  std::vector<std::string> candidates;
  std::u32string all = decode(joined);
  std::size_t start = 0;
  // The test includes the end so that a last, empty line is still handled; `start` then moves past
  // the size and the loop stops.
  while (start <= all.size()) {
    std::size_t end = all.find(U'\n', start);
    if (end == std::u32string::npos) end = all.size();
    std::u32string line = all.substr(start, end - start);
    candidates.push_back(encode(line));
    std::size_t piece = 0;
    for (std::size_t k = 0; k <= line.size(); ++k) {
      // The step at `line.size()` closes the last piece, which has no white space after it. Double
      // spaces give empty pieces, which the length test below filters out.
      if (k == line.size() || is_white_space(line[k])) {
        candidates.push_back(encode(line.substr(piece, k - piece)));
        piece = k + 1;
      }
    }
    start = end + 1;
  }
  // Several variables and the account often give the same name; unique removes only neighbours, so
  // the list is sorted first.
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  std::vector<std::u32string> sorted;
  for (const std::string& c : candidates) sorted.push_back(decode(c));
  // Longest first, so a full name becomes one mark instead of one for each part.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return utf16_length(a) > utf16_length(b); });
  for (const std::u32string& name : sorted) {
    // Names need at least three UTF-16 units, so "Jo" is left alone. Case is ignored, so "JANE" in
    // a log is found for "jane".
    if (utf16_length(name) > 2) text = replace_whole_words(text, name, true, kNameMark);
  }
  return text;
}

// "Jane's iPhone" and "Mary-Jo’s MacBook": a capitalised word with "'s " and a
// capitalised word or an Apple device after it is a person's device.
std::u32string replace_device_owners(const std::u32string& text) {
  // Words that fit the pattern without naming a person, as in "It's Monday". A word counts only
  // when the apostrophe follows it directly, so "Hector's Laptop" is still replaced although it
  // begins with "He".
  static const std::u32string_view kNotNames[] = {
      U"It",  U"That", U"There", U"What",    U"Here",   U"Who",    U"Where", U"Let",    U"He",
      U"She", U"Mac",  U"Apple", U"Spotify", U"Safari", U"Chrome", U"Music", U"Brimble"};
  // These begin with a small letter, so the test for a capitalised next word would miss them.
  static const std::u32string_view kDevices[] = {U"iPhone", U"iPad", U"iMac", U"iPod"};
  std::u32string out;
  out.reserve(text.size());
  std::size_t i = 0;
  // Gives the position of the apostrophe when a person's name starts at `at`, and nothing
  // otherwise.
  auto owner_end = [&](std::size_t at) -> std::optional<std::size_t> {
    // Only the start of a word qualifies, so a capital in the middle of one is passed over.
    if (at > 0 && is_alphanumeric(text[at - 1])) return std::nullopt;
    if (at + 1 >= text.size() || !is_upper(text[at]) || !is_lower(text[at + 1])) {
      return std::nullopt;
    }
    for (std::u32string_view word : kNotNames) {
      if (starts_with_at(text, at, word) && at + word.size() < text.size() &&
          is_apostrophe(text[at + word.size()])) {
        return std::nullopt;
      }
    }
    // The first two characters are already checked; the hyphen lets "Mary-Jo" count as one name.
    std::size_t end = at + 2;
    while (end < text.size() && (is_letter(text[end]) || text[end] == U'-')) ++end;
    if (end >= text.size() || !is_apostrophe(text[end])) return std::nullopt;
    if (!starts_with_at(text, end + 1, U"s ")) return std::nullopt;
    // Skips the apostrophe, the "s" and the space. In "Jane's iPhone", `end` is 4 and `next` is 7,
    // where "iPhone" matches the device list.
    std::size_t next = end + 3;
    if (next < text.size() && is_upper(text[next])) return end;
    for (std::u32string_view device : kDevices) {
      if (starts_with_at(text, next, device)) return end;
    }
    return std::nullopt;
  };
  while (i < text.size()) {
    if (auto end = owner_end(i)) {
      out += kNameMark;
      // Goes on at the apostrophe, so the result reads "‹name›'s iPhone" and the device stays
      // visible.
      i = *end;
    } else {
      out += text[i++];
    }
  }
  return out;
}

}  // namespace

std::string scrub_report_text(std::string_view body, const std::vector<std::string>& titles,
                              const ReportMachine& machine) {
  std::u32string text = decode(body);
  // Longest first, so that a home folder inside another is not cut short.
  std::vector<std::u32string> homes;
  for (const std::string& h : machine.home_folders) homes.push_back(decode(h));
  std::stable_sort(homes.begin(), homes.end(),
                   [](const auto& a, const auto& b) { return a.size() > b.size(); });
  // Folders come before names: replacing "jane" first would turn "/home/jane" into "/home/‹name›",
  // and the home folder would no longer match.
  for (const std::u32string& home : homes) text = replace_home_folder(text, home);
  text = replace_user_folders(text);
  text = replace_disks(text);
  // Comes before the names, because a mark inside the local part would stop the address from being
  // recognised and leave its domain readable.
  text = replace_email_addresses(text);
  // Comes before the names so that a title containing the user's name is still found whole.
  text = replace_titles(std::move(text), titles);
  text = replace_user_names(std::move(text), machine.user_names);
  // Last, for people who are not among the known names; a name already replaced begins with an
  // angle quote, not a capital, and is not matched again.
  text = replace_device_owners(text);
  return encode(text);
}

}  // namespace zib
