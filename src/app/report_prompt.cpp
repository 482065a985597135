/*
 * Carries leftovers of an earlier run from a delayed check to the user's answer. A waiting thread
 * posts the check to the UI thread, where it ends, waits again or queues an alert whose buttons
 * lead to send_report or dismiss_report. The pending files are the state shared by these steps:
 * each step scans them afresh, and deleting them is what ends the asking. The save dialog is
 * handed along the chain until save_report_copy needs it.
 */
#include "app/report_prompt.h"

#include <system_error>

#include <fmt/format.h>

#include "app/notices.h"
#include "app/record.h"
#include "diag/report.h"
#include "handout/delivery_paths.h"
#include "log/log.h"
#include "platform/files.h"
#include "platform/folders.h"

namespace zib {

namespace fs = std::filesystem;

namespace {

// The texts keep their last two words together with a no-break space.
constexpr std::string_view kCrashTitle = "ZIB quit unexpectedly last\u00A0time";
constexpr std::string_view kEndedTitle = "ZIB didn\u2019t close normally last\u00A0time";
constexpr std::string_view kPromptBody =
    "Send a report to Brimble so it can be fixed? It says what ZIB was doing when it stopped, "
    "and nothing about your clips: no audio, no\u00A0names.";

// Posts `offer_crash_report` to the UI thread after `delay`, from a thread that
// only waits.
void check_after(AppState& app, std::chrono::seconds delay, SaveDialog save_dialog) {
  // The thread gets the clock and the proxy instead of app, so it touches no UI state. The posted
  // task receives AppState once it runs on the UI thread.
  bool started = app.ports.spawner->spawn(
      "", [clock = app.ports.clock, proxy = app.proxy, delay, save_dialog]() mutable {
        clock->sleep_for(delay);
        post_app_event(proxy,
                       app_event::Task{AppTask([save_dialog = std::move(save_dialog)](
                                                   AppState& a, platform::EventLoop& loop) mutable {
                         offer_crash_report(a, loop, std::move(save_dialog));
                       })});
      });
  // The pending files stay, so the next start asks instead.
  if (!started) log_line("[report] couldn't wait for a moment to offer the report");
}

// Errors are not acted on, so a file that is already gone doesn't keep the rest from being
// deleted.
void delete_files(const PendingReports& pending) {
  std::error_code ec;
  for (const fs::path& path : pending.files) fs::remove(path, ec);
}

std::vector<std::string> clip_titles(const AppState& app) {
  std::vector<std::string> titles;
  for (const Recording& r : app.library.records) titles.push_back(r.title);
  return titles;
}

}  // namespace

void post_report_check_later(AppState& app, SaveDialog save_dialog) {
  check_after(app, kReportCheckDelay, std::move(save_dialog));
}

bool report_moment_suits(const AppState& app) {
  // The window pointer is tested first because visible() needs a window.
  return app.main_window && app.main_window->visible() && !app.first_run_screen &&
         !app.first_run_finishing && !take_running_or_starting(app) && app.alert_queue.empty();
}

void offer_crash_report(AppState& app, platform::EventLoop& loop, SaveDialog save_dialog) {
  PendingReports pending = scan_pending_reports();
  // Payloads count as a crash when at least one crash item is found in them. Without one, and
  // without ended-session records, the check stops here and no new wait is started.
  bool crashed = !count_crash_items(pending.payloads).empty();
  if (pending.ended.empty() && !crashed) return;
  if (!report_moment_suits(app)) {
    // The scan comes before this test, so waiting goes on just while something is pending. Each
    // retry scans again after 2 s.
    check_after(app, kReportRetryDelay, std::move(save_dialog));
    return;
  }
  Alert prompt;
  // A crash decides the title when both kinds of record are pending.
  prompt.title = crashed ? kCrashTitle : kEndedTitle;
  prompt.body = kPromptBody;
  prompt.first_label = "Send report\u2026";
  prompt.second_label = "Not now";
  prompt.first_action = [save_dialog = std::move(save_dialog)](AppState& a,
                                                               platform::EventLoop& l) mutable {
    send_report(a, l, std::move(save_dialog));
  };
  prompt.second_action = [](AppState&, platform::EventLoop&) { dismiss_report(); };
  queue_alert(app, loop, std::move(prompt));
}

void send_report(AppState& app, platform::EventLoop& loop, SaveDialog save_dialog) {
  // A fresh scan, so the report covers what is pending at the press and not at the time of the
  // offer. The same list is deleted below, so a file that arrives after this scan is neither
  // reported nor removed.
  PendingReports pending = scan_pending_reports();
  ReportMachine machine = current_report_machine();
  // One clock reading serves both the report's text and its file name.
  machine.now_s = app.ports.clock->wall_seconds();
  std::string text = build_report_text(pending, clip_titles(app), machine);
  fs::path outbox = diagnostics_dir() / "Outbox";
  std::error_code ec;
  fs::create_directories(outbox, ec);
  fs::path path = outbox / report_file_name(machine.now_s);
  if (auto written = platform::write_replace(path, text, ".txt.tmp"); !written) {
    // The pending files stay: the next start asks again.
    log_line(fmt::format("[report] couldn't write the report: {}", written.error().text));
    return;
  }
  // Must follow the successful write: until then the pending files are the sole source for the
  // report.
  delete_files(pending);
  log_line(fmt::format("[report] {}", "Mail can't send it"));
  Alert notice;
  notice.title = "Mail can\u2019t send the\u00A0report";
  notice.body = fmt::format("Save it, then send it to {} from your\u00A0email.", kSupportAddress);
  notice.first_label = "Save report\u2026";
  notice.second_label = "Cancel";
  // The path is captured by value because the button is pressed after this function has returned.
  // With Cancel, the report stays in the Outbox.
  notice.first_action = [path, save_dialog = std::move(save_dialog)](AppState& a,
                                                                     platform::EventLoop&) {
    save_report_copy(a, path, save_dialog);
  };
  queue_alert(app, loop, std::move(notice));
}

void dismiss_report() {
  delete_files(scan_pending_reports());
}

void save_report_copy(AppState& app, const fs::path& report, const SaveDialog& save_dialog) {
  // The dialog is empty by default, and calling an empty std::function throws.
  if (!save_dialog) return;
  // The proposed name uses the time of saving, so it can differ from the name in the Outbox.
  save_dialog(app, report_file_name(app.ports.clock->wall_seconds()),
              [report](std::optional<fs::path> dest) {
                if (!dest) return;
                std::error_code ec;
                // The chosen path may name an existing file, which copy_file would refuse to
                // replace without this option.
                fs::copy_file(report, *dest, fs::copy_options::overwrite_existing, ec);
              });
}

SaveDialog desktop_save_dialog() {
  return [](AppState& app, const std::string& name, SaveAnswer done) {
    if (!app.ports.shell) {
      // Answering here keeps the promise that `done` is called even when no dialog can open.
      done(std::nullopt);
      return;
    }
    platform::SaveDialogRequest request;
    request.start_folder = documents_dir();
    request.suggested_name = name;
    request.filter = save_dialog_filter(name);
    app.ports.shell->show_save_dialog(request, app.main_window.get(), std::move(done));
  };
}

}  // namespace zib
