// The report text made from pending files, and the scrubbing of personal data.
#include "diag/report.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "diag/session.h"
#include "support/temp_env.h"

namespace zib {
namespace {

namespace fs = std::filesystem;

// Feeds made-up text and JSON to the scrubber and the report builder and compares the results word
// for word, then checks which files of the pending folder are picked up. The scrubbing tests run
// tables of input and expected output, each with just the titles, names or folders it needs. The
// report tests take their payloads from literals through parsed, which records a failure and gives
// an empty value when a literal is malformed, and their clock, system name and log from
// quiet_machine. Only the tests of pending files touch the disk, inside a TempEnv that must exist
// before the folder is used.
json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// User names, home folders, build id and function lookup keep their defaults, so a test switches
// on just the part it checks.
ReportMachine quiet_machine() {
  ReportMachine m;
  m.now_s = 1714554453.5;  // 2024-05-01 09:07:33 UTC
  m.os_text = "Test OS 1, Linux 6.1.0";
  m.log_tail = "2024-05-01 09:00 [app] the current log\n";
  return m;
}

struct ScrubCase {
  const char* in;
  const char* out;
};

// No clip titles and a default machine, so only the built-in patterns are at work here.
TEST(Scrub, FoldersDisksAndAddresses) {
  const ScrubCase cases[] = {
      {"/Users/jane/Music/a.wav", "~/Music/a.wav"},
      {"/Users/ jane", "/Users/ jane"},
      {"C:\\USERS\\Jane\\Desktop", "~\\Desktop"},
      {"XC:\\Users\\Jane", "XC:~"},
      {"(C:\\Users\\Jane)", "(~)"},
      {"/Volumes/My Disk/x", "/Volumes/‹disk›/x"},
      {"/home/jane/x", "~/x"},
      {"/home/jane", "~"},
      {"/home/ and /home//x", "/home/ and /home//x"},
      // In the middle of words and after other text.
      {"file:/home/jane/a.wav", "file:~/a.wav"},
      {"at/Users/jane/x and (/home/zoë/y)", "at~/x and (~/y)"},
      {"\"/home/jane\",'/home/bob'", "\"~\",'~'"},
      {"/media/jane/USB Disk/a.wav", "/media/‹name›/‹disk›/a.wav"},
      {"/run/media/jane/KEY", "/run/media/‹name›/‹disk›"},
      // E-mail addresses in several forms.
      {"mail a.b-c@mail.example.co.uk now", "mail ‹email› now"},
      {"Write to jane@example.com.", "Write to ‹email›."},
      {"user@host and x@y.c stay", "user@host and x@y.c stay"},
      {"<first.last+tag@sub.example.org>", "<‹email›>"},
      {"a_b%c@x-y.io,bob@example.net", "‹email›,‹email›"},
      {"x@example.c0m", "x@example.c0m"},
      {"a@b.cd.e", "‹email›.e"},
      {"@example.com and a@", "@example.com and a@"},
      // A person's device.
      {"Jane's iPhone", "‹name›'s iPhone"},
      {"Tom’s iPad", "‹name›’s iPad"},
      {"Ann's Work Laptop", "‹name›'s Work Laptop"},
      {"Mary-Jo’s MacBook", "‹name›’s MacBook"},
      {"Zoë's iPod", "‹name›'s iPod"},
      {"That's iPhone, Apple's iPad", "That's iPhone, Apple's iPad"},
      {"Jane's phone", "Jane's phone"},
      {"JANE's iPhone", "JANE's iPhone"},
      {"xJane's iPhone", "xJane's iPhone"},
  };
  // The device cases want a capitalised name at the start of a word and a known device after it.
  // "JANE's", "xJane's" and a plain "phone" therefore stay, and so do "That's" and "Apple's",
  // which have the right form but name nobody.
  for (const ScrubCase& c : cases) {
    EXPECT_EQ(scrub_report_text(c.in, {}, ReportMachine{}), c.out) << c.in;
  }
}

TEST(Scrub, ClipTitlesAreWholeWordsInExactCaseLongestFirst) {
  // "Bass" stands before "Bass loop" on purpose: replaced in this order, the longer title would
  // leave "‹clip› loop". "Hi" is too short to be replaced, since it would hit ordinary words. An
  // underscore ends a word, so "Bass_2" becomes "‹clip›_2", but "Bassline" stays.
  std::vector<std::string> titles{"Bass", "Bass loop", "Hi", "Ünïcode take"};
  const ScrubCase cases[] = {
      {"Bass loop, then Bass", "‹clip›, then ‹clip›"},
      {"Hi there", "Hi there"},
      {"Bassline and bass and Bass_2", "Bassline and bass and ‹clip›_2"},
      {"[Ünïcode take]", "[‹clip›]"},
  };
  for (const ScrubCase& c : cases) {
    EXPECT_EQ(scrub_report_text(c.in, titles, ReportMachine{}), c.out) << c.in;
  }
}

TEST(Scrub, UserNamesInAnyCaseAndHomeFolders) {
  ReportMachine m;
  // A full name is replaced as a whole and by its parts, so "Jane Doe" gives one mark, and "JANE"
  // and "doe" one each. "Jo" is too short to count. Case is ignored beyond ASCII too, as
  // "ÅNGSTRÖM" shows, but a plain "I" isn't the dotted "İ", so "ILKER" stays.
  m.user_names = {"jdoe", "Jane Doe", "Jo", "Zoë Ångström", "İlker"};
  // A home folder outside the usual places. It matches only up to the end of a path part, so
  // "/srv/people/jdoe2" isn't taken for it.
  m.home_folders = {"/srv/people/jdoe"};
  const ScrubCase cases[] = {
      {"Jane Doe, JANE, jdoe and doe", "‹name›, ‹name›, ‹name› and ‹name›"},
      {"Jo went home", "Jo went home"},
      {"jdoe2 and xjdoe", "jdoe2 and xjdoe"},
      {"ÅNGSTRÖM met zoë; Ångströms", "‹name› met ‹name›; Ångströms"},
      {"İLKER and ILKER", "‹name› and ILKER"},
      {"/srv/people/jdoe/x and /srv/people/jdoe2/x", "~/x and /srv/people/jdoe2/x"},
      {"/home/İlker/a.wav", "~/a.wav"},
  };
  for (const ScrubCase& c : cases) {
    EXPECT_EQ(scrub_report_text(c.in, {}, m), c.out) << c.in;
  }
}

TEST(ReportText, DescriptionsOfCrashKinds) {
  // A text reason wins over the numbers, then the exception type, then the signal. Numbers without
  // a known name are shown as they are, and a value of the wrong type, such as a reason of 3 or a
  // type of 1.5, counts as absent.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"diagnosticMetaData":{"reason":"EXCEPTION_ACCESS_VIOLATION"}})",
       "EXCEPTION_ACCESS_VIOLATION"},
      {R"({"diagnosticMetaData":{"reason":"SIGBUS","signal":11}})", "SIGBUS"},
      {R"({"diagnosticMetaData":{"exceptionType":1,"signal":11}})", "EXC_BAD_ACCESS (SIGSEGV)"},
      {R"({"diagnosticMetaData":{"exceptionType":7}})", "exception 7"},
      {R"({"diagnosticMetaData":{"signal":9}})", "signal 9"},
      {R"({"diagnosticMetaData":{"exceptionType":1.5}})", "a crash"},
      {R"({"diagnosticMetaData":{"reason":3}})", "a crash"},
      {R"({})", "a crash"},
  };
  for (const auto& [item, description] : cases) {
    EXPECT_EQ(describe_crash_item(parsed(item)), description) << item;
  }
}

TEST(ReportText, CallStackTreesAreDepthFirst) {
  // Covers the gaps as well: a line that isn't a string, frames without a name, id or offset, and
  // a "threadAttributed" that is text instead of true.
  json::Value item = parsed(R"({"lines":["first",2,"second"],"callStackTree":{"callStacks":[
    {"threadAttributed":true,"callStackRootFrames":[
      {"binaryName":"A","binaryUUID":"U1","offsetIntoBinaryTextSegment":16,
       "subFrames":[{"binaryName":"B","binaryUUID":"U2","offsetIntoBinaryTextSegment":32}]},
      {"offsetIntoBinaryTextSegment":4096,"subFrames":[{"binaryName":"C"}]}]},
    {"threadAttributed":"yes"}]}})");
  // The number before a frame is its depth, not a running count, so both root frames show 0 and
  // their subframes 1. Offsets turn from decimal into hex: 16 becomes 0x10 and 4096 becomes
  // 0x1000.
  EXPECT_EQ(item_stack_lines(item), (std::vector<std::string>{
                                        "first",
                                        "second",
                                        "Thread 0 (crashed)",
                                        "   0  A  [U1 +0x10]",
                                        "   1  B  [U2 +0x20]",
                                        "   0  ?  [? +0x1000]",
                                        "   1  C  [? +0x0]",
                                        "Thread 1",
                                    }));
}

TEST(ReportText, AWholeReport) {
  PendingReports pending;
  // This log ends in a newline and the report adds its own, so two blank lines follow it; "older"
  // below has none and gets one.
  pending.ended.push_back(parsed(
      R"({"build":"27","log":"2024-04-30 08:00 [app] Jane Doe's run\n","startedAt":1714464000.25,"version":"1.5.1"})"));
  // Without version, build and start time the record is still reported, with question marks and an
  // empty time.
  pending.ended.push_back(parsed(R"({"log":"older"})"));
  // The path holds both a home folder and a clip title. Both must be gone from the crash section
  // and from the raw payload at the end.
  pending.payloads.push_back(parsed(
      R"({"crashDiagnostics":[{"diagnosticMetaData":{"appVersion":"1.5.1","reason":"a panic"},"lines":["panic on thread main at src/a.cpp:3: /home/jane/Bass loop.caf","  0  ZIB.exe  +0x10"]}]})"));
  // The second hang has no metadata: it loses the duration but keeps its line and its section.
  pending.payloads.push_back(
      parsed(R"({"hangDiagnostics":[{"diagnosticMetaData":{"hangDuration":"3 sec"}},{}]})"));
  ReportMachine m = quiet_machine();
  m.user_names = {"Jane Doe"};
  std::string text = build_report_text(pending, {"Bass loop"}, m);
  // The summary goes crashes, ended runs, hangs; the sections go crashes, hangs, logs, payloads.
  // The machine's current log is absent because ended runs bring their own.
  EXPECT_EQ(
      text,
      "ZIB Audio Recorder report, made 2024-05-01 09:07 on ZIB 1.5.1 (27), Test OS 1, Linux "
      "6.1.0, x86_64.\n"
      "It holds no audio and nothing about the clips. Times are UTC. Send it to "
      "support@brimble.audio.\n"
      "\n"
      "What happened\n"
      "  · ZIB quit unexpectedly: a panic.\n"
      "  · ZIB 1.5.1 (27) didn’t close normally: started 2024-04-30 08:00.\n"
      "  · ZIB ? (?) didn’t close normally: started .\n"
      "  · ZIB stopped responding for 3 sec.\n"
      "  · ZIB stopped responding.\n"
      "\n"
      "── Crash 1 ──\n"
      "panic on thread main at src/a.cpp:3: ~/‹clip›.caf\n"
      "  0  ZIB.exe  +0x10\n"
      "\n"
      "── Hang 1 ──\n"
      "\n"
      "── Hang 2 ──\n"
      "\n"
      "── The log when ZIB 1.5.1 (27) ended, started 2024-04-30 08:00 ──\n"
      "2024-04-30 08:00 [app] ‹name›'s run\n"
      "\n"
      "\n"
      "── The log when ZIB ? (?) ended, started  ──\n"
      "older\n"
      "\n"
      "── MetricKit payload 1, as macOS gave it ──\n"
      R"({"crashDiagnostics":[{"diagnosticMetaData":{"appVersion":"1.5.1","reason":"a panic"},"lines":["panic on thread main at src/a.cpp:3: ~/‹clip›.caf","  0  ZIB.exe  +0x10"]}]})"
      "\n"
      "\n"
      "── MetricKit payload 2, as macOS gave it ──\n"
      R"({"hangDiagnostics":[{"diagnosticMetaData":{"hangDuration":"3 sec"}},{}]})"
      "\n");
}

TEST(ReportText, WithoutEndedRunsTheCurrentLogIsShownAndTheHeaderIsNeverScrubbed) {
  ReportMachine m = quiet_machine();
  // Both words occur in the contact address of the header, so scrubbing the header would make it
  // useless.
  m.user_names = {"support", "brimble"};
  std::string text = build_report_text({}, {}, m);
  EXPECT_NE(text.find("Send it to support@brimble.audio.\n"), std::string::npos) << text;
  EXPECT_TRUE(
      text.ends_with("What happened\n\n── The log ──\n2024-05-01 09:00 [app] the current "
                     "log\n\n"))
      << text;
}

TEST(ReportText, OwnFramesOfTheSameBuildAreNamed) {
  PendingReports pending;
  const char* payload =
      R"j({"crashDiagnostics":[{"diagnosticMetaData":{"buildId":"b1","reason":"SIGBUS"},"lines":["Thread (crashed)","  0  ZIB.exe  +0x10","  1  ZIB.exe  +0x20","  2  libc.so.6  +0x30","  3  0x40"]}]})j";
  pending.payloads.push_back(parsed(payload));
  ReportMachine m = quiet_machine();
  // Equal to the payload's buildId, the condition for looking up any name.
  m.build_id = "b1";
  std::vector<std::uintptr_t> asked;
  // Notes each offset it is asked for, which shows that library frames and bare addresses never
  // reach the lookup.
  m.own_function = [&](std::uintptr_t offset) -> std::optional<std::string> {
    asked.push_back(offset);
    // No name for the second frame (0x20 - 1 = 0x1f), whose line must then stay as it was.
    if (offset == 0x1f) return std::nullopt;
    return "zib::f" + std::to_string(offset);
  };
  std::string text = build_report_text(pending, {}, m);
  // The faulting instruction as it is; return addresses one byte back, in their call.
  EXPECT_EQ(asked, (std::vector<std::uintptr_t>{0x10, 0x1f}));
  EXPECT_NE(text.find("Thread (crashed)\n  0  ZIB.exe  +0x10  zib::f16\n  1  ZIB.exe  +0x20\n  "
                      "2  libc.so.6  +0x30\n  3  0x40\n"),
            std::string::npos)
      << text;

  // Offsets from another build would point at the wrong functions, so the lookup isn't even
  // called.
  m.build_id = "another build";
  asked.clear();
  text = build_report_text(pending, {}, m);
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(text.find("zib::f"), std::string::npos);
}

TEST(PendingReports, OnlyParsedEndedAndPayloadFilesInPathOrder) {
  test::TempEnv env;
  fs::create_directories(pending_dir());
  auto put = [](const char* name, std::string_view text) {
    std::ofstream(pending_dir() / name) << text;
  };
  put("payload-9-panic.json", R"({"crashDiagnostics":[{},{}]})");
  // Parses, so it counts as a payload, but its "crashDiagnostics" isn't an array and adds no crash
  // items. The two items counted below are both from the panic file.
  put("payload-9-exception.json", R"({"crashDiagnostics":{}})");
  put("ended-9.json", R"({"log":"x"})");
  // Broken JSON, and invalid UTF-8 in the next file, are passed over without stopping the scan.
  // The last file is valid but has neither prefix.
  put("ended-10.json", "{broken");
  put("payload-8-panic.json", "\xff\xfe");
  put("notes.json", "{}");
  PendingReports p = scan_pending_reports();
  ASSERT_EQ(p.files.size(), 3u);
  EXPECT_EQ(p.files[0].filename(), "ended-9.json");
  EXPECT_EQ(p.files[1].filename(), "payload-9-exception.json");
  EXPECT_EQ(p.files[2].filename(), "payload-9-panic.json");
  EXPECT_EQ(p.ended.size(), 1u);
  EXPECT_EQ(p.payloads.size(), 2u);
  EXPECT_EQ(count_crash_items(p.payloads).size(), 2u);
  // The time is written without its colon, which not every file system allows in a name.
  EXPECT_EQ(report_file_name(1714554453.5), "ZIB report 2024-05-01 0907.txt");
}

TEST(PendingReports, NoFolderMeansNothingPending) {
  test::TempEnv env;
  // TempEnv alone doesn't create the pending folder, and the scan must take its absence as an
  // empty result.
  PendingReports p = scan_pending_reports();
  EXPECT_TRUE(p.files.empty());
  EXPECT_TRUE(p.ended.empty());
}

}  // namespace
}  // namespace zib
