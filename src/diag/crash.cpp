/*
 * Records hard failures as small JSON payloads, on two paths that share one document shape. The
 * panic path, entered from `panic` or the terminate handler, builds a json::Value with ordinary
 * allocation and writes it. The fatal-signal path spells the same JSON by hand into a stack
 * buffer. `install_crash_hooks` has to run before the signal path can write, since it fills the
 * file path and build id used there. The panic path ends in an abort, so a shared flag tells the
 * signal path not to record that abort again.
 */
#include "diag/crash.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>

#include "log/log.h"
#include "platform/files.h"
#include "platform/process_info.h"
#include "platform/symbols.h"

namespace zib {

namespace {

// Null until installation; `on_terminate` tests it before the call.
std::terminate_handler g_previous_terminate = nullptr;
// Filled at installation: where the signal handler writes and the build id it
// names, made beforehand because it must not allocate.
char g_exception_path[4096];
char g_build_id[129];
// Set by `record_panic` and read inside the signal handler, possibly on another thread, hence
// atomic.
std::atomic<bool> g_panic_recorded{false};

// The process id keeps processes apart, but a second payload of the same kind in one process gets
// the same path. `scan_pending_reports` recognises the file by its "payload-" prefix.
std::filesystem::path payload_path(std::string_view kind) {
  return diagnostics_dir() / "Pending" /
         fmt::format("payload-{}-{}.json", platform::current_process_id(), kind);
}

void on_terminate() {
  std::string message = "?";
  if (std::exception_ptr current = std::current_exception()) {
    try {
      // An exception_ptr can't be inspected directly, so it is thrown again to let the handlers
      // sort it by type. A type outside std::exception leaves the message at "?".
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
    }
  }
  record_panic(message, "?");
  if (g_previous_terminate != nullptr) g_previous_terminate();
  // A terminate handler must not return, so this covers a previous handler that is absent or comes
  // back.
  std::abort();
}

// Appends to a fixed buffer without allocating.
struct SafeWriter {
  char* out;
  std::size_t size;
  std::size_t used = 0;
  bool overflow = false;
  void put(std::string_view text) {
    for (char c : text) {
      // One byte stays free for the closing null, so 8192 bytes hold at most 8191 characters.
      // Adding to `used` instead of subtracting from `size` keeps a size of 0 from wrapping.
      if (used + 1 >= size) {
        overflow = true;
        return;
      }
      out[used++] = c;
    }
  }
  void hex(std::uintptr_t value) {
    // Two digits a byte fit the widest value. They are produced lowest first and put out in
    // reverse: 0x1a2 is stored as "2a1".
    char digits[2 * sizeof value];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[value & 0xF];
      value >>= 4;
    } while (value != 0);
    while (n > 0) put(std::string_view(&digits[--n], 1));
  }
  void decimal(std::size_t value) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (n > 0) put(std::string_view(&digits[--n], 1));
  }
  // A JSON string's content; control characters (never in a file name in
  // practice) become "?".
  void escaped(std::string_view text) {
    // Bytes of 0x80 and above pass through unchanged; the cast to unsigned char keeps them from
    // looking negative, and so below 0x20.
    for (char c : text) {
      if (c == '"' || c == '\\') {
        put("\\");
        put(std::string_view(&c, 1));
      } else if (static_cast<unsigned char>(c) < 0x20) {
        put("?");
      } else {
        put(std::string_view(&c, 1));
      }
    }
  }
};

}  // namespace

json::Value build_crash_payload(std::string_view reason, const std::vector<std::string>& lines,
                                std::string_view build_id) {
  json::Object meta;
  meta["appVersion"] = json::Value(kAppVersion);
  if (!build_id.empty()) meta["buildId"] = json::Value(build_id);
  meta["reason"] = json::Value(reason);
  json::Array text_lines;
  for (const std::string& line : lines) text_lines.emplace_back(line);
  json::Object item;
  item["diagnosticMetaData"] = json::Value(std::move(meta));
  item["lines"] = json::Value(std::move(text_lines));
  json::Object root;
  root["crashDiagnostics"] = json::Value(json::Array{json::Value(std::move(item))});
  return json::Value(std::move(root));
}

Result<void> write_pending_payload(std::string_view kind, const json::Value& payload) {
  std::string text = json::to_compact(payload);
  std::string path = payload_path(kind).string();
  if (!platform::write_file_signal_safe(path.c_str(), text.data(), text.size())) {
    return fail(Error::other("couldn't write " + path));
  }
  return {};
}

std::string panic_line(std::string_view thread, std::string_view location,
                       std::string_view message) {
  return fmt::format("panic on thread {} at {}: {}", thread, location, message);
}

// The offset from the module's base stays the same when the image loads elsewhere. `own_frame` in
// report.cpp parses this exact spacing, so change both together.
std::string frame_line(std::size_t number, const platform::StackFrame& frame) {
  if (!frame.in_module) return fmt::format("  {}  0x{:x}", number, frame.address);
  // The program's own image has one name whatever its file is called.
  std::string_view module = frame.own_image ? std::string_view("ZIB.exe") : frame.module;
  return fmt::format("  {}  {}  +0x{:x}", number, module, frame.address - frame.module_base);
}

void record_panic(std::string_view message, std::string_view location) {
  std::vector<std::string> lines;
  lines.push_back(panic_line(platform::current_thread_name(), location, message));
  std::vector<platform::StackFrame> frames = platform::capture_stack(1, kCrashStackFrames);
  for (std::size_t i = 0; i < frames.size(); ++i) lines.push_back(frame_line(i, frames[i]));
  (void)write_pending_payload("panic",
                              build_crash_payload("a panic", lines, platform::own_build_id()));
  // Set whatever the write returned; from here on only an abort signal is ignored, other signals
  // are still recorded.
  g_panic_recorded = true;
}

std::string_view native_crash_reason(platform::FatalSignal what) {
  using platform::FatalSignal;
  switch (what) {
    case FatalSignal::access_violation:
      return "EXCEPTION_ACCESS_VIOLATION";
    case FatalSignal::illegal_instruction:
      return "EXCEPTION_ILLEGAL_INSTRUCTION";
    case FatalSignal::divide_by_zero:
      return "EXCEPTION_INT_DIVIDE_BY_ZERO";
    case FatalSignal::breakpoint:
      return "EXCEPTION_BREAKPOINT";
    case FatalSignal::bus_error:
      return "SIGBUS";
    case FatalSignal::arithmetic:
      return "SIGFPE";
    case FatalSignal::abort:
      return "SIGABRT";
    case FatalSignal::other:
      break;
  }
  return "exception 0x00000000";
}

std::size_t format_native_crash_payload(platform::FatalSignal what,
                                        const platform::SignalSafeFrame* frames, int count,
                                        std::string_view build_id, char* buffer, std::size_t size) {
  SafeWriter w{buffer, size};
  // These literals mirror `build_crash_payload`, so a changed key must change in both.
  w.put(R"({"crashDiagnostics":[{"diagnosticMetaData":{"appVersion":")");
  w.put(kAppVersion);
  if (!build_id.empty()) {
    w.put(R"(","buildId":")");
    w.escaped(build_id);
  }
  w.put(R"(","reason":")");
  w.put(native_crash_reason(what));
  // The delimiter x is needed because the text itself contains a parenthesis followed by a quote,
  // which would end a plain raw string. `named_stack_lines` compares this first line exactly.
  w.put(R"x("},"lines":["Thread (crashed)")x");
  for (int i = 0; i < count; ++i) {
    const platform::SignalSafeFrame& f = frames[i];
    w.put(",\"  ");
    w.decimal(static_cast<std::size_t>(i));
    w.put("  ");
    if (f.in_module) {
      w.escaped(f.own_image ? std::string_view("ZIB.exe") : std::string_view(f.module));
      w.put("  +0x");
      w.hex(f.address - f.module_base);
    } else {
      w.put("0x");
      w.hex(f.address);
    }
    w.put("\"");
  }
  w.put("]}]}");
  // Cut-off JSON would not parse, so nothing is reported as written.
  if (w.overflow) return 0;
  buffer[w.used] = '\0';
  return w.used;
}

void record_native_crash(platform::FatalSignal what, std::uintptr_t address) {
  // The abort that ends a recorded panic is not a second crash.
  if (what == platform::FatalSignal::abort && g_panic_recorded) return;
  // Frames and text live on the stack because the heap may be locked or damaged when a signal
  // arrives.
  platform::SignalSafeFrame frames[kCrashStackFrames];
  int count = platform::capture_stack_in_signal_handler(address, frames, kCrashStackFrames);
  char buffer[8192];
  std::size_t n =
      format_native_crash_payload(what, frames, count, g_build_id, buffer, sizeof buffer);
  if (n > 0 && g_exception_path[0] != '\0') {
    platform::write_file_signal_safe(g_exception_path, buffer, n);
  }
}

void install_crash_hooks() {
  std::string path = payload_path("exception").string();
  // A path that is too long leaves the buffer empty, which turns the signal path's write off; a
  // cut path would name another file.
  if (path.size() < sizeof g_exception_path) {
    std::snprintf(g_exception_path, sizeof g_exception_path, "%s", path.c_str());
  }
  std::snprintf(g_build_id, sizeof g_build_id, "%s", platform::own_build_id().c_str());
  (void)platform::own_image_base();
  // The hooks go in after the buffers are filled, since a signal may arrive as soon as its handler
  // is installed.
  g_previous_terminate = std::set_terminate(&on_terminate);
  platform::install_fatal_signal_handler(&record_native_crash);
}

// Calls `record_panic` directly, not through the terminate handler, so the previous terminate
// handler does not run here. The payload is written before the message goes to stderr.
void panic(std::string_view message, std::source_location where) {
  record_panic(message, fmt::format("{}:{}", where.file_name(), where.line()));
  std::fputs(fmt::format("panic: {}\n", message).c_str(), stderr);
  std::abort();
}

}  // namespace zib
