// The crash-report prompt: shortly after start, when the last run left crash
// payloads or ended-session records in Diagnostics/Pending, the user is asked
// once, in an alert, whether to send a report. "Send report…" writes the
// scrubbed report into Diagnostics/Outbox, deletes the pending files and, as
// the program cannot mail anything itself, offers to save a copy for the user
// to send; "Not now" deletes the pending files. Nothing goes over the network.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/event_loop.h"
#include "state/app_state.h"

namespace zib {

inline constexpr std::chrono::seconds kReportCheckDelay{6};
inline constexpr std::chrono::seconds kReportRetryDelay{2};

// Asks the user where to save a file, proposing `name`, and returns at once;
// `done` runs later on the UI thread with the chosen path, or none when the
// user cancelled (the desktop's Save-as dialog has this shape).
using SaveAnswer = std::function<void(std::optional<std::filesystem::path>)>;
using SaveDialog = std::function<void(AppState& app, const std::string& name, SaveAnswer done)>;

// The desktop's Save-as dialog (through the shell port), starting in Documents;
// without a shell it answers "cancelled" at once.
SaveDialog desktop_save_dialog();

// Starts the wait after which `offer_crash_report` first runs on the UI thread.
void post_report_check_later(AppState& app, SaveDialog save_dialog = {});

// Whether the prompt may show now: the main window visible with its main view,
// no take running or starting, no alert waiting.
bool report_moment_suits(const AppState& app);

// Queues the prompt when something is pending and the moment suits; otherwise
// checks again in 2 s for as long as something is pending.
void offer_crash_report(AppState& app, platform::EventLoop& loop, SaveDialog save_dialog = {});

// "Send report…": writes the report to the Outbox, deletes the pending files
// and queues the notice that offers a copy. A failed write changes nothing.
void send_report(AppState& app, platform::EventLoop& loop, SaveDialog save_dialog);
// "Not now": deletes the pending files.
void dismiss_report();
// "Save report…": copies the written report where the user chooses (nowhere
// without a dialog).
void save_report_copy(AppState& app, const std::filesystem::path& report,
                      const SaveDialog& save_dialog);

}  // namespace zib
