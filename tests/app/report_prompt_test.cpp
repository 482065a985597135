// The crash-report prompt driven headless: when it shows, what its answers
// write and delete.
#include "app/report_prompt.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/app.h"
#include "app/fakes.h"
#include "app/notices.h"
#include "diag/session.h"
#include "log/log.h"
#include "platform/files.h"
#include "support/temp_env.h"

namespace zib {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the crash-report prompt without a desktop, over real files in a temporary folder. A test
// puts JSON files into the pending folder, has offer_crash_report read them, either directly or
// through the delayed check, and answers the queued alert with answer_alert. It then looks at the
// files left, the next alert and the log. No thread runs by itself: the fake spawner holds the
// bodies, and run_waiting_thread runs one and hands the events it posted to handle_app_event. The
// fake clock sets the times and the file names.
constexpr const char* kCrashTitle = "ZIB quit unexpectedly last\u00A0time";
constexpr const char* kEndedTitle = "ZIB didn\u2019t close normally last\u00A0time";

// Members are built in the order declared: app takes its proxy from loop and its ports from fakes,
// so both must stand above it.
struct ReportPrompt : ::testing::Test {
  test::TempEnv env;
  test::FakePorts fakes;
  test::FakeLoop loop;
  AppState app = new_app(loop.proxy(), fakes.ports());

  ReportPrompt() {
    fakes.clock->wall = 1714554453.5;  // 2024-05-01 09:07:33 UTC
    app.settings.completed_first_run = true;
    // report_moment_suits looks at the main window, so one must exist on the fake loop before a
    // check can offer anything.
    show_main_window(app, loop);
    fs::create_directories(pending_dir());
  }
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next call reads the folder. A second put under the same name replaces the file.
  void put(const char* name, std::string_view text) { std::ofstream(pending_dir() / name) << text; }
  // Leaves both kinds of trace at once. The ended file alone gives the milder title; with the
  // panic payload beside it the crash title wins.
  void put_ended_and_crash() {
    put("ended-9.json",
        R"({"build":"27","log":"the old log","startedAt":1714550000,"version":"1.5.1"})");
    put("payload-9-panic.json",
        R"({"crashDiagnostics":[{"diagnosticMetaData":{"reason":"a panic"},"lines":["panic on thread main at a.cpp:1: boom"]}]})");
  }
  // Runs the newest waiting thread's body, then the tasks it posted.
  void run_waiting_thread() {
    ASSERT_FALSE(fakes.spawner->bodies.empty());
    // The body is moved out and popped before it runs, because a check that has to wait again adds
    // a new body to the same vector. Popping afterwards would drop that new one.
    auto body = std::move(fakes.spawner->bodies.back());
    fakes.spawner->bodies.pop_back();
    body();
    // Goes on until the queue is empty, so events posted by a handler are handled in the same
    // call.
    while (auto e = loop.queue().pop()) {
      handle_app_event(app, loop, std::move(static_cast<AppEvent&>(*e)));
    }
  }
  std::size_t waits() const { return fakes.spawner->bodies.size(); }
  // The name holds the fixture's wall time to the minute: 09:07:33 becomes 0907.
  fs::path outbox_file() const {
    return diagnostics_dir() / "Outbox" / "ZIB report 2024-05-01 0907.txt";
  }
};

TEST_F(ReportPrompt, TheTitleSaysWhetherTheLastRunCrashedOrOnlyEndedUncleanly) {
  put("ended-9.json", R"({"log":""})");
  offer_crash_report(app, loop);
  ASSERT_EQ(app.alert_queue.size(), 1u);
  EXPECT_EQ(app.alert_queue[0].title, kEndedTitle);
  EXPECT_EQ(app.alert_queue[0].body,
            "Send a report to Brimble so it can be fixed? It says what ZIB was doing when it "
            "stopped, and nothing about your clips: no audio, no\u00A0names.");
  EXPECT_EQ(app.alert_queue[0].first_label, "Send report\u2026");
  EXPECT_EQ(app.alert_queue[0].second_label, "Not now");
  EXPECT_EQ(waits(), 0u);  // offered once: no further check

  // The alert is cleared without an answer, so ended-9.json is still pending. The second offer
  // sees both files and picks the crash title.
  app.alert_queue.clear();
  put("payload-9-panic.json", R"({"crashDiagnostics":[{}]})");
  offer_crash_report(app, loop);
  ASSERT_EQ(app.alert_queue.size(), 1u);
  EXPECT_EQ(app.alert_queue[0].title, kCrashTitle);
}

// Three ways to be passed over: a payload with hangs but no crash, a payload that doesn't parse,
// and a file with another kind of name. The last two must also stay on disk.
TEST_F(ReportPrompt, FilesThatHoldNoCrashNeverPrompt) {
  put("payload-9-panic.json", R"({"hangDiagnostics":[{}]})");
  put("payload-8-panic.json", "{not json");
  put("notes.json", "{}");
  offer_crash_report(app, loop);
  EXPECT_TRUE(app.alert_queue.empty());
  EXPECT_EQ(waits(), 0u);
  EXPECT_TRUE(fs::exists(pending_dir() / "payload-8-panic.json"));
  EXPECT_TRUE(fs::exists(pending_dir() / "notes.json"));
}

TEST_F(ReportPrompt, TheFirstCheckComesSixSecondsAfterTheStartAndWaitsForATakeAndAnAlert) {
  put_ended_and_crash();
  post_report_check_later(app);
  app.record.take.emplace();
  // slept adds up over the whole test, so the difference gives the sleep of this one body.
  auto slept_before = fakes.clock->slept;
  run_waiting_thread();
  EXPECT_EQ(fakes.clock->slept - slept_before, 6s);
  EXPECT_TRUE(app.alert_queue.empty());
  // Every 2 s while the take runs, one waiting thread at a time.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(waits(), 1u);
    slept_before = fakes.clock->slept;
    run_waiting_thread();
    EXPECT_EQ(fakes.clock->slept - slept_before, 2s);
    EXPECT_TRUE(app.alert_queue.empty());
  }
  app.record.take.reset();
  // The take is gone but another alert is up. The check must go back to waiting, so the queue
  // still holds only this alert after the next run.
  queue_alert(app, loop, "Something else", "first");
  run_waiting_thread();
  ASSERT_EQ(app.alert_queue.size(), 1u);
  answer_alert(app, loop, true);
  run_waiting_thread();
  ASSERT_EQ(app.alert_queue.size(), 1u);
  EXPECT_EQ(app.alert_queue[0].title, kCrashTitle);
  EXPECT_EQ(waits(), 0u);
}

// Each obstacle is undone before the next is set, so every false comes from one cause alone.
TEST_F(ReportPrompt, TheMomentSuitsOnlyTheVisibleMainView) {
  EXPECT_TRUE(report_moment_suits(app));
  app.record.pending_take.emplace();
  app.record.pending_take->requested_at = fakes.clock->now();
  EXPECT_FALSE(report_moment_suits(app));
  app.record.pending_take.reset();
  app.first_run_screen = true;
  EXPECT_FALSE(report_moment_suits(app));
  app.first_run_screen = false;
  app.main_window->set_visible(false);
  EXPECT_FALSE(report_moment_suits(app));
}

TEST_F(ReportPrompt, NotNowDeletesWhatWasParsedAndKeepsACorruptFile) {
  put_ended_and_crash();
  put("payload-8-exception.json", "{torn");
  offer_crash_report(app, loop);
  answer_alert(app, loop, false);
  EXPECT_FALSE(fs::exists(pending_dir() / "ended-9.json"));
  EXPECT_FALSE(fs::exists(pending_dir() / "payload-9-panic.json"));
  EXPECT_TRUE(fs::exists(pending_dir() / "payload-8-exception.json"));
  // Declining must not even create the folder for reports.
  EXPECT_FALSE(fs::exists(diagnostics_dir() / "Outbox"));
  EXPECT_TRUE(app.alert_queue.empty());
}

TEST_F(ReportPrompt, SendReportWritesTheOutboxFileAndOffersACopy) {
  put_ended_and_crash();
  put("payload-8-exception.json", "{torn");
  Recording clip;
  clip.title = "Secret jam";
  app.library.records.push_back(clip);
  std::vector<std::string> proposed;
  fs::path copy = env.root() / "chosen.txt";
  SaveAnswer answer;
  // Keeps the callback instead of calling it, as a dialog does that returns at once and answers
  // later. The test calls it by hand at the end.
  SaveDialog dialog = [&](AppState&, const std::string& name, SaveAnswer done) {
    proposed.push_back(name);
    answer = std::move(done);
  };
  // The log text names the clip added to the library above. In the report that title must read
  // ‹clip›.
  put("ended-10.json", R"({"log":"while playing Secret jam"})");
  offer_crash_report(app, loop, dialog);
  answer_alert(app, loop, true);

  std::string text = platform::read_file(outbox_file()).value_or("");
  EXPECT_TRUE(
      text.starts_with("ZIB Audio Recorder report, made 2024-05-01 09:07 on ZIB 1.5.1 (27), "))
      << text;
  EXPECT_NE(text.find("  · ZIB quit unexpectedly: a panic.\n"), std::string::npos) << text;
  EXPECT_NE(text.find("while playing ‹clip›"), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(pending_dir() / "ended-9.json"));
  EXPECT_FALSE(fs::exists(pending_dir() / "ended-10.json"));
  EXPECT_FALSE(fs::exists(pending_dir() / "payload-9-panic.json"));
  EXPECT_TRUE(fs::exists(pending_dir() / "payload-8-exception.json"));
  EXPECT_NE(read_log_tail().find(" [report] Mail can't send it\n"), std::string::npos);

  ASSERT_EQ(app.alert_queue.size(), 1u);
  // A reference into the queue: read it before the next answer_alert, which takes this alert out.
  const Alert& notice = app.alert_queue[0];
  EXPECT_EQ(notice.title, "Mail can\u2019t send the\u00A0report");
  EXPECT_EQ(notice.body, "Save it, then send it to support@brimble.audio from your\u00A0email.");
  EXPECT_EQ(notice.first_label, "Save report\u2026");
  EXPECT_EQ(notice.second_label, "Cancel");
  // One minute on, the proposed name says 0908 while the outbox file keeps 0907, so the proposal
  // is made from the time of this answer.
  fakes.clock->wall += 60;
  answer_alert(app, loop, true);
  EXPECT_EQ(proposed, (std::vector<std::string>{"ZIB report 2024-05-01 0908.txt"}));
  // The dialog answers later.
  EXPECT_FALSE(fs::exists(copy));
  ASSERT_TRUE(answer);
  answer(copy);
  EXPECT_EQ(platform::read_file(copy).value_or(""), text);
  EXPECT_TRUE(app.alert_queue.empty());
}

TEST_F(ReportPrompt, AnOutboxThatCannotBeWrittenChangesNothing) {
  put_ended_and_crash();
  // A plain file under the folder's name makes creating the folder fail. The pending files must
  // then survive, as they are the only record of the crash.
  std::ofstream(diagnostics_dir() / "Outbox") << "a file where the folder goes";
  offer_crash_report(app, loop);
  answer_alert(app, loop, true);
  EXPECT_TRUE(fs::exists(pending_dir() / "ended-9.json"));
  EXPECT_TRUE(fs::exists(pending_dir() / "payload-9-panic.json"));
  EXPECT_TRUE(app.alert_queue.empty());
  EXPECT_NE(read_log_tail().find("[report] couldn't write the report: "), std::string::npos);
  EXPECT_EQ(read_log_tail().find("Mail can't send it"), std::string::npos);
}

TEST_F(ReportPrompt, CancellingTheSaveDialogCopiesNothing) {
  put_ended_and_crash();
  bool asked = false;
  offer_crash_report(app, loop, [&](AppState&, const std::string&, SaveAnswer done) {
    asked = true;
    done(std::nullopt);
  });
  // The first yes writes the outbox file and brings up the save notice; the second opens the
  // dialog, which answers at once with no path.
  answer_alert(app, loop, true);
  answer_alert(app, loop, true);
  EXPECT_TRUE(asked);
  EXPECT_TRUE(fs::exists(outbox_file()));
  EXPECT_EQ(
      std::distance(fs::directory_iterator(diagnostics_dir() / "Outbox"), fs::directory_iterator()),
      1);
}

}  // namespace
}  // namespace zib
