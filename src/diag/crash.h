// Crash capture: when the application fails hard it leaves a small JSON crash
// payload, "payload-{pid}-{kind}.json" in Diagnostics/Pending, that the next
// start turns into a report offer. Two writers: the panic hook (`record_panic`,
// run for std::terminate and for `panic`) and the fatal-signal handler
// (`record_native_crash`), which may only use async-signal-safe calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/json.h"
#include "platform/fatal_signals.h"

namespace zib {

inline constexpr std::string_view kAppVersion = "1.5.1";
inline constexpr std::string_view kAppBuild = "27";
inline constexpr int kCrashStackFrames = 48;

// {"crashDiagnostics":[{"diagnosticMetaData":{"appVersion":…,"buildId":…,"reason":…},
// "lines":[…]}]}; the build id (of the image that failed, so that a later
// report can name its functions) is left out when empty.
json::Value build_crash_payload(std::string_view reason, const std::vector<std::string>& lines,
                                std::string_view build_id = {});
// Writes the payload compactly to Pending/payload-{pid}-{kind}.json in one
// write; the Pending folder must exist already.
Result<void> write_pending_payload(std::string_view kind, const json::Value& payload);

// The first line and the frame lines of a panic payload.
std::string panic_line(std::string_view thread, std::string_view location,
                       std::string_view message);
std::string frame_line(std::size_t number, const platform::StackFrame& frame);

// Writes the "panic" payload for a message raised at `location` on this thread.
void record_panic(std::string_view message, std::string_view location);

// The reason text of an "exception" payload.
std::string_view native_crash_reason(platform::FatalSignal what);
// Formats the "exception" payload into `buffer` without allocating: the
// crashed-thread line, then one line a frame as `frame_line` writes it; returns
// the length (0 when it does not fit).
std::size_t format_native_crash_payload(platform::FatalSignal what,
                                        const platform::SignalSafeFrame* frames, int count,
                                        std::string_view build_id, char* buffer, std::size_t size);
// The fatal-signal handler body: writes the "exception" payload.
void record_native_crash(platform::FatalSignal what, std::uintptr_t address);

// Start-up installs both writers; only the application process does. The
// previous terminate handler runs after the panic payload is written.
void install_crash_hooks();

// Ends the process through the panic hook with a message and its source place.
[[noreturn]] void panic(std::string_view message,
                        std::source_location where = std::source_location::current());

}  // namespace zib
