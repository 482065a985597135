/*
 * Tests saving, loading, ordering and naming of the clip list kept in library.json. Most cases
 * build records in memory, write them under data_dir() and compare the resulting bytes, or put a
 * prepared text there and look at what load_library makes of it. Failure is part of the subject: a
 * blocked temporary file, a process killed while saving, damaged entries and a path that cannot be
 * read. In those cases the tests look at the file left on disk, the copies set aside and the
 * diagnostics log, which the code under test shares through the same folders.
 */
#include "model/library.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <limits>
#include <random>

#include <fmt/format.h>

#include "log/alert.h"
#include "log/log.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "support/temp_env.h"

namespace zib {
namespace {

Recording clip(std::string title, std::string created_at) {
  Recording r;
  // The id is taken from the title before the title is moved from; swapping these two statements
  // would build it from a moved-from string. The audio name follows from the id, so "Riff" gives
  // "ID-Riff" and "ID-Riff.caf".
  r.id = "ID-" + title;
  r.title = std::move(title);
  r.created_at = std::move(created_at);
  r.duration = 60;
  r.out_f = 1;
  r.master_file = r.id + ".caf";
  return r;
}

// An unreadable file yields a marker text instead of ending the test, so the comparison that
// follows fails and shows the marker.
std::string read(const fs::path& p) {
  return platform::read_file(p).value_or("<unreadable>");
}

// Pins the pretty-printed layout to the byte, then shows that parsing that text and saving it
// again changes nothing.
TEST(LibraryFile, ExactBytesAndRoundTrip) {
  test::TempEnv dir;
  ClipLibrary lib{{}, data_dir() / "library.json"};
  ASSERT_TRUE(write_library_json(lib));
  EXPECT_EQ(read(lib.path), "[]");

  Recording r = clip("Riff", "2024-03-05T10:20:30Z");
  // The two extras cover an array holding a number and an object, an empty array inside that
  // object, and an empty object. Empty containers stay on one line as [] and {}, while filled ones
  // are spread out and indented by two spaces a level.
  r.extra["alpha"] = json::Array{1, json::Object{{"b", json::Array{}}}};
  r.extra["zeta"] = json::Object{};
  lib.records = {r, clip("Second", "2024-03-04T10:20:30Z")};
  ASSERT_TRUE(write_library_json(lib));
  // The expected text stops inside the second record, so it also fixes the separator between
  // records. Only this prefix is compared; the end of the file is checked apart.
  const std::string expected =
      "[\n"
      "  {\n"
      "    \"id\": \"ID-Riff\",\n"
      "    \"title\": \"Riff\",\n"
      "    \"createdAt\": \"2024-03-05T10:20:30Z\",\n"
      "    \"duration\": 60.0,\n"
      "    \"sourceName\": \"All audio\",\n"
      "    \"micUsed\": false,\n"
      "    \"silenceStart\": 0.0,\n"
      "    \"silenceEnd\": 0.0,\n"
      "    \"inF\": 0.0,\n"
      "    \"outF\": 1.0,\n"
      "    \"analyzed\": false,\n"
      "    \"masterFile\": \"ID-Riff.caf\",\n"
      "    \"alpha\": [\n"
      "      1,\n"
      "      {\n"
      "        \"b\": []\n"
      "      }\n"
      "    ],\n"
      "    \"zeta\": {}\n"
      "  },\n"
      "  {\n"
      "    \"id\": \"ID-Second\",\n";
  std::string text = read(lib.path);
  EXPECT_EQ(text.substr(0, expected.size()), expected);
  // The file ends at the closing bracket with no newline after it, and a record without extras
  // ends with its masterFile member.
  EXPECT_TRUE(text.ends_with("\"masterFile\": \"ID-Second.caf\"\n  }\n]"));

  auto back = parse_library_text(text);
  ASSERT_TRUE(back) << back.error().text;
  // The second save goes over the same path, so the comparison needs the first text, which is
  // still held in memory.
  ClipLibrary again{*back, lib.path};
  ASSERT_TRUE(write_library_json(again));
  EXPECT_EQ(read(lib.path), text);
}

// A library as saved before the analysis members had typed fields, with those
// members in every form a file may hold them: it is saved again byte for byte,
// and each member means what it meant then.
TEST(LibraryFile, AnalysisMembersOfAnOlderSaveRoundTrip) {
  const std::string saved = read(fs::path(ZIB_FIXTURES_DIR) / "library/before_typed_analysis.json");
  auto records = parse_library_text(saved);
  ASSERT_TRUE(records) << records.error().text;
  // The whole text is compared before single members are looked at, since a member can be
  // understood correctly and still be written back in another form.
  EXPECT_EQ(library_json_text(*records), saved);

  ASSERT_EQ(records->size(), 8u);
  const auto& all = *records;
  const Recording& plain = all[0];
  EXPECT_EQ(plain.tempo_bpm, 128.0021);
  EXPECT_EQ(plain.bar_phase_alt_beats, 3);
  EXPECT_EQ(plain.key_picked, true);
  ASSERT_TRUE(plain.chords);
  ASSERT_EQ(plain.chords->size(), 3u);
  EXPECT_EQ(plain.chords->at(0).voicing, (std::vector<std::int64_t>{45, 57, 60, 64}));
  EXPECT_FALSE(plain.chords->at(1).voicing);
  // A member with a typed field leaves the extras, while a name that merely begins like a known
  // one, such as tempoZ, stays there.
  EXPECT_FALSE(plain.extra.contains("tempo"));
  EXPECT_TRUE(plain.extra.contains("tempoZ"));

  // Integers where floats are usual, and a whole float bar phase.
  const Recording& integers = all[1];
  EXPECT_EQ(integers.tempo_bpm, 120.0);
  EXPECT_EQ(integers.first_beat_s, 0.0);
  EXPECT_EQ(integers.bar_phase_beats, 2);
  EXPECT_EQ(integers.analysis_version, 27);

  // Kinds without a meaning stay as they were and count as absent.
  const Recording& odd = all[2];
  // The typed fields are empty here, yet the byte comparison above passed, so the values
  // themselves must have been kept for writing.
  EXPECT_FALSE(odd.analysis_version || odd.tempo_bpm || odd.first_beat_s || odd.key_picked ||
               odd.chords);
  // A bar phase counts only when its number is whole: 1.5 gives no value, while -0.0 gives 0.
  EXPECT_FALSE(odd.bar_phase_beats);      // 1.5
  EXPECT_EQ(odd.bar_phase_alt_beats, 0);  // -0.0
  // The version is a float in the file, so it does not fill the integer field and is found among
  // the extras under its own name, still a float.
  EXPECT_EQ(odd.extra.at("analysisVersion"), json::Value(26.0));

  // Chords the reader skips parts of: the readable ones count.
  const Recording& rough = all[3];
  EXPECT_FALSE(rough.analysis_version);  // "26"
  EXPECT_EQ(rough.bar_phase_beats, -1);
  ASSERT_TRUE(rough.chords);
  ASSERT_EQ(rough.chords->size(), 4u);
  EXPECT_EQ(rough.chords->at(0).span, (ChordSpan{"D", 0.0, 2.0}));
  EXPECT_EQ(rough.chords->at(2).voicing,
            (std::vector<std::int64_t>{41, std::numeric_limits<std::int64_t>::max(), -3}));

  // Numbers at the ends of their ranges.
  const Recording& huge = all[4];
  EXPECT_EQ(huge.tempo_bpm, 9007199254740992.0);
  // A whole number too large for the field is clamped to the largest signed 64-bit value, whereas
  // the version below counts as absent when it does not fit.
  EXPECT_EQ(huge.bar_phase_beats, std::numeric_limits<std::int64_t>::max());  // 1e+300
  EXPECT_FALSE(huge.analysis_version);  // above the signed range

  // A changed member is written in its new value's own form.
  Recording changed = all[1];
  // Only the members changed here may take a new form. Those left alone, such as barPhaseAlt as
  // 0.0 and firstBeat as 0, keep the spelling they were read with.
  changed.tempo_bpm = 121.5;
  changed.bar_phase_beats = 3;
  // Resetting the chords must remove the member. The expected text shows this by having firstBeat
  // directly after bpmPicked, the place where chords would sort.
  changed.chords.reset();
  std::string text;
  write_clip_json(changed, text);
  EXPECT_NE(text.find(R"("barPhase":3,"barPhaseAlt":0.0,"bpmPicked":true,"firstBeat":0,)"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with(R"("tempo":121.5,"tempoAlt":60})")) << text;
}

// Two saves fail in a row with one shared state: each must be logged, but the user is alerted
// once, and the list on disk stays the earlier one.
TEST(LibraryFile, FailedSaveLogsEveryTimeAndAlertsOnce) {
  test::TempEnv dir;
  ClipLibrary lib{{clip("Old", "2024-03-05T10:20:30Z")}, data_dir() / "library.json"};
  ASSERT_TRUE(write_library_json(lib));
  const std::string old_text = read(lib.path);
  // A folder where the temporary file goes makes every save fail, even as root.
  fs::create_directories(data_dir() / "library.json.tmp" / "x");
  // The list in memory now differs from the one on disk, so an unchanged file later proves that
  // the failed saves did not touch it.
  lib.records.push_back(clip("New", "2024-03-06T10:20:30Z"));

  std::vector<std::pair<std::string, std::string>> alerts;
  // The sink refers to the local vector, so the previous sink has to be put back before that
  // vector goes out of scope.
  auto previous = set_alert_sink([&](std::string t, std::string b) { alerts.emplace_back(t, b); });
  LibrarySaveState state;
  // A pending save is marked as due. It must be cleared even though saving fails, or the deadline
  // would stay expired.
  state.library_save_deadline = std::chrono::steady_clock::now();
  save_library(lib, state);
  save_library(lib, state);
  set_alert_sink(previous);

  EXPECT_FALSE(state.library_save_deadline);
  EXPECT_TRUE(state.save_failure_shown);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].first, "Couldn\u2019t save your clips\u2019 list");
  EXPECT_TRUE(alerts[0].second.ends_with(".")) << alerts[0].second;
  // The alert text names the path that blocked the save.
  EXPECT_NE(alerts[0].second.find("library.json.tmp"), std::string::npos);
  EXPECT_EQ(read(lib.path), old_text);

  std::string log = read(diagnostics_dir() / "log.txt");
  std::size_t lines = 0;
  // Each search starts one character past the last match, so the loop counts every occurrence and
  // stops when find reports none.
  for (std::size_t at = 0;
       (at = log.find("[library] couldn't save library.json: ", at)) != std::string::npos; ++at)
    ++lines;
  EXPECT_EQ(lines, 2u);
  EXPECT_NE(log.find("[alert] Couldn\u2019t save your clips\u2019 list \u2014 "),
            std::string::npos);
}

// With no sink set, an alert must still reach the log and must not call an empty function.
TEST(LibraryFile, AlertWithoutSinkOnlyLogs) {
  test::TempEnv dir;
  auto previous = set_alert_sink(nullptr);
  show_error_alert("Title", "Body.");
  set_alert_sink(previous);
  EXPECT_NE(read(diagnostics_dir() / "log.txt").find("[alert] Title \u2014 Body."),
            std::string::npos);
}

TEST(CreatedAt, Table) {
  // Midnight UTC of that day is 1709596800, and 10:20:30 adds 37230 seconds. Offsets are
  // subtracted from the written time, so +0530 gives t - 19800 and -05 gives t + 18000. A text
  // without a zone is taken as UTC, and fractions of a second are dropped.
  const double t = 1709634030;
  struct Case {
    const char* text;
    // An empty value means the text must be refused: single-digit months, a one-digit offset or a
    // trailing space are enough. Text after a Z is ignored, though. Times before 1970 are
    // negative, so a readable date can give -1 and no number can serve as the failure mark.
    std::optional<double> want;
  } cases[] = {
      {"2024-03-05T10:20:30Z", t},
      {"2024-03-05T10:20:30", t},
      {"2024-03-05 10:20:30", t},
      {"2024-03-05T10:20:30.999Z", t},
      {"2024-03-05T10:20:30Zjunk", t},
      {"2024-03-05T10:20:30.999", t},
      {"2024-03-05T10:20:30.123+01:00", t - 3600},
      {"2024-03-05T10:20:30+0530", t - 19800},
      {"2024-03-05T10:20:30-05", t + 18000},
      {"1969-12-31T23:59:59Z", -1},
      {"-001-01-01T00:00:00Z", -62198755200},
      {"2024-3-5T10:20:30Z", std::nullopt},
      {"2024-03-05T10:20:30+1", std::nullopt},
      {"2024-03-05T10:20:30 ", std::nullopt},
      {"2024-03-05T10:20:3x", std::nullopt},
      {"", std::nullopt},
      {"2024-03-05T10:20:\xC3\xA9", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_created_at(c.text), c.want) << c.text;
}

// Equal times keep their list order, so "a" stays before "a2". The clip with an empty date comes
// after the 2024 ones but before the one from 1960, the place a time of 0 would have.
TEST(LibraryOrder, NewestFirstStableUnreadableLast) {
  std::vector<Recording> recs = {
      clip("a", "2024-03-05T10:20:30Z"), clip("empty", ""), clip("b", "2024-03-06T10:20:30Z"),
      clip("a2", "2024-03-05T10:20:30Z"), clip("old", "1960-01-01T00:00:00Z")};
  sort_library_newest_first(recs);
  std::vector<std::string> titles;
  for (auto& r : recs) titles.push_back(r.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"b", "a", "a2", "empty", "old"}));
}

// A numbered title is exactly "Clip", one space and digits. Leading zeros are accepted, and 17
// digits pass while 18 are refused.
TEST(ClipTitles, NumberAndOldDefaults) {
  EXPECT_EQ(clip_title_number("Clip 3"), 3);
  EXPECT_EQ(clip_title_number("Clip 007"), 7);
  EXPECT_EQ(clip_title_number("Clip 99999999999999999"), 99999999999999999);
  for (const char* no :
       {"Clip ", "Clip +3", "Clip  3", "Clip 3 ", "clip 3", "Clip 123456789012345678"})
    EXPECT_FALSE(clip_title_number(no)) << no;
  // Two shapes count as old defaults: "Recording" with a space or U+202F before an upper-case AM
  // or PM, and "Clip" with a lower-case am or pm directly after the minutes. Only the digit
  // pattern matters, so 99:99 passes.
  for (const char* yes : {"Recording 9:05 PM", "Recording 12:30\u202FPM", "Clip 10:15am",
                          "Recording 99:99 AM", "Clip 1:00pm"})
    EXPECT_TRUE(is_old_default_title(yes)) << yes;
  for (const char* no : {"Recording 9:05 pm", "Clip 10:15 am", "Recording 9:05 PM ", "Clip 10:15AM",
                         "Recording 9:5 PM", "Recording 123:05 PM", "Recording 9:05PM"})
    EXPECT_FALSE(is_old_default_title(no)) << no;
}

// Numbering continues after the highest number in use, here 3, and goes by age and not by list
// position: the clip of 6 March becomes 4, and the two of 7 March become 5 and 6.
TEST(ClipTitles, RetitleOldestFirst) {
  std::vector<Recording> recs = {clip("Clip 3", "2024-03-05T10:00:00Z"),
                                 clip("Recording 9:05 PM", "2024-03-07T21:05:00Z"),
                                 clip("Clip 10:15am", "2024-03-06T10:15:00Z"),
                                 clip("Recording 9:05 pm", "2024-03-01T00:00:00Z"),
                                 clip("Recording 1:00 AM", "2024-03-07T21:05:00Z")};
  EXPECT_TRUE(retitle_old_default_titles(recs));
  EXPECT_EQ(recs[2].title, "Clip 4");
  EXPECT_EQ(recs[1].title, "Clip 5");
  EXPECT_EQ(recs[4].title, "Clip 6");  // same time as [1]: list order
  // A lower-case "pm" after a space fits neither old shape, so the title stays although this clip
  // is the oldest.
  EXPECT_EQ(recs[3].title, "Recording 9:05 pm");
  // A second run finds nothing to rename and reports no change, so a caller can tell whether the
  // list has altered.
  EXPECT_FALSE(retitle_old_default_titles(recs));
  EXPECT_EQ(next_clip_title_number(recs), 7);
}

// Repeated saves of a 500-clip library, killed at random moments: the file on
// disk always parses and holds one of the two complete lists.
TEST(LibraryFile, SurvivesSigkillDuringSaves) {
  test::TempEnv dir;
  auto make = [](const char* tag) {
    std::vector<Recording> recs;
    for (int i = 0; i < 500; ++i) {
      recs.push_back(clip(fmt::format("{} {}", tag, i), "2024-03-05T10:20:30Z"));
    }
    return recs;
  };
  // Both libraries share one path, so the child's saves keep replacing one list with the other.
  ClipLibrary a{make("A"), data_dir() / "library.json"}, b{make("B"), a.path};
  ASSERT_TRUE(write_library_json(a));
  const std::string text_a = library_json_text(a.records), text_b = library_json_text(b.records);

  // The fixed seed repeats the same delays in each run, though the point a kill hits still depends
  // on scheduling. Delays of up to 30 ms spread the kills over different stages of a save.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delay_us(0, 30000);
  for (int round = 0; round < 40; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child starts with b and alternates without end. It must not leave this loop, or it
      // would carry on running the tests as a second process; the kill is its only way out.
      for (int i = 0;; ++i) (void)write_library_json(i % 2 ? a : b);
    }
    ::usleep(static_cast<useconds_t>(delay_us(rng)));
    ::kill(child, SIGKILL);
    // Waiting reaps the child and makes sure that it has ended before the file is read.
    int status = 0;
    ::waitpid(child, &status, 0);
    std::string text = read(a.path);
    // Either complete list is acceptable, since the kill may come before or after a replacement; a
    // mixture or a shortened text is not.
    ASSERT_TRUE(text == text_a || text == text_b) << "round " << round << ": " << text.size();
    auto parsed = parse_library_text(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->size(), 500u);
  }
}

}  // namespace
}  // namespace zib

namespace zib {
namespace {

std::vector<std::string> titles_of(const ClipLibrary& lib) {
  std::vector<std::string> t;
  for (const auto& r : lib.records) t.push_back(r.title);
  return t;
}

// Gathers the files set aside by a load, recognised by their name prefix. The folder must exist,
// because the iterator throws otherwise, and its order is unspecified, so callers check the count
// before using the first entry.
std::vector<fs::path> unreadable_copies() {
  std::vector<fs::path> found;
  for (const auto& e : fs::directory_iterator(data_dir())) {
    if (e.path().filename().string().starts_with("library.unreadable-")) found.push_back(e.path());
  }
  return found;
}

// A first start is no error: nothing is logged, and the path is filled in so that a later save
// knows where to write.
TEST(LibraryLoad, MissingFileIsAnEmptyLibrary) {
  test::TempEnv dir;
  ClipLibrary lib = load_library(data_dir());
  EXPECT_TRUE(lib.records.empty());
  EXPECT_EQ(lib.path, data_dir() / "library.json");
  EXPECT_FALSE(fs::exists(diagnostics_dir() / "log.txt"));
}

// Loading renames old default titles as well as sorting. The highest number is 7, so the older of
// the two becomes 8 and the newer 9, and the result is listed newest first.
TEST(LibraryLoad, RetitlesAndSortsNewestFirst) {
  test::TempEnv dir;
  ClipLibrary lib{
      {clip("Recording 9:05 PM", "2024-03-07T21:05:00Z"), clip("Clip 7", "2024-03-01T00:00:00Z"),
       clip("Clip 10:15am", "2024-03-06T10:15:00Z")},
      data_dir() / "library.json"};
  ASSERT_TRUE(write_library_json(lib));
  EXPECT_EQ(titles_of(load_library(data_dir())),
            (std::vector<std::string>{"Clip 9", "Clip 8", "Clip 7"}));
}

TEST(LibraryLoad, UnparsableFileIsMovedAside) {
  test::TempEnv dir;
  for (const char* text : {"{}", "", "[1, 2]", "not json"}) {
    // Clearing the folder removes the copy left by the previous text, so exactly one copy is
    // expected each time.
    fs::remove_all(data_dir());
    ASSERT_TRUE(platform::write_replace(data_dir() / "library.json", text, ".json.tmp"));
    EXPECT_TRUE(load_library(data_dir()).records.empty()) << text;
    EXPECT_FALSE(fs::exists(data_dir() / "library.json")) << text;
    auto copies = unreadable_copies();
    ASSERT_EQ(copies.size(), 1u) << text;
    EXPECT_EQ(read(copies[0]), text);
    EXPECT_NE(read(diagnostics_dir() / "log.txt").find("[library] library.json unreadable ("),
              std::string::npos);
  }
}

TEST(LibraryLoad, OneDamagedClipCostsOnlyItself) {
  test::TempEnv dir;
  ClipLibrary lib{{clip("Good 1", "2024-03-07T21:05:00Z"), clip("Good 2", "2024-03-01T00:00:00Z")},
                  data_dir() / "library.json"};
  std::string text = library_json_text(lib.records);
  // The broken entry goes in right after the opening bracket, and its trailing comma joins it to
  // the first good one. It is valid JSON but not a valid record, since its bpm is a float and
  // required members are absent.
  text.insert(1, R"({"id": "X", "title": "Broken", "bpm": 120.0},)");
  ASSERT_TRUE(platform::write_replace(lib.path, text, ".json.tmp"));
  ClipLibrary loaded = load_library(data_dir());
  EXPECT_EQ(titles_of(loaded), (std::vector<std::string>{"Good 1", "Good 2"}));
  auto copies = unreadable_copies();
  ASSERT_EQ(copies.size(), 1u);
  // The copy holds the whole file as it was, including the entry that was dropped from the list.
  EXPECT_EQ(read(copies[0]), text);
  EXPECT_NE(read(diagnostics_dir() / "log.txt").find("[library] kept 2 of 3 clips"),
            std::string::npos);
}

TEST(LibraryLoad, FileThatCannotBeReadIsSetAsideNotOverwritten) {
  test::TempEnv dir;
  // A folder in place of the file makes reading fail whatever the permissions are. Its inner
  // folder shows later that it was moved as a whole and not replaced by something new.
  fs::create_directories(data_dir() / "library.json" / "inside");  // reading it fails
  EXPECT_TRUE(load_library(data_dir()).records.empty());
  auto copies = unreadable_copies();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(fs::exists(copies[0] / "inside"));
}

}  // namespace
}  // namespace zib
