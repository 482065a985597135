/*
 * Checks how usage events are built, how the usage state survives loading and saving, and which
 * install ids pass. Event tests compare whole compact JSON texts, so a dropped property or a
 * changed key order shows. State tests put raw text into a temporary stats.json, or leave it out,
 * call load_usage_state, and look at both the returned Stats and the file on disk. Some then hand
 * the same Stats to queue_usage_event, which applies the size limit and saves.
 */
#include "usage/usage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "log/log.h"
#include "platform/files.h"
#include "support/temp_env.h"

namespace zib {
namespace {

namespace fs = std::filesystem;

// Assigns in list order, so a repeated key would end up with its last value.
json::Object props(std::initializer_list<std::pair<const char*, json::Value>> items) {
  json::Object o;
  for (auto& [k, v] : items) o[k] = v;
  return o;
}

// Fixes the time so that the whole text can be compared. A refused event becomes "none", which no
// JSON object text can equal.
std::string event_text(std::string_view name, const json::Object& p) {
  auto e = build_usage_event(name, p, std::string_view("2024-05-01T09:07:33Z"));
  return e ? json::to_compact(*e) : "none";
}

// An unlisted name yields no event at all, while a refused property only vanishes from an event
// that is still built. For recording_failed, status 3.0 stays, but 2.5 and -1 are dropped. For
// secs, -0.0 passes because it is not below zero, and infinity is dropped.
TEST(UsageEvent, TheAllowListDecidesNamesPropertiesAndValues) {
  struct Case {
    std::string_view name;
    json::Object properties;
    std::string expected;
  } cases[] = {
      {"recording_started", props({{"how", json::Value("Window")}}),
       R"({"e":"recording_started","t":"2024-05-01T09:07:33Z"})"},
      {"recording_failed", props({{"status", json::Value(3.0)}}),
       R"({"e":"recording_failed","status":3.0,"t":"2024-05-01T09:07:33Z"})"},
      {"recording_failed", props({{"status", json::Value(2.5)}}),
       R"({"e":"recording_failed","t":"2024-05-01T09:07:33Z"})"},
      {"recording_failed", props({{"status", json::Value(-1)}}),
       R"({"e":"recording_failed","t":"2024-05-01T09:07:33Z"})"},
      {"recording_done", props({{"secs", json::Value(-0.0)}}),
       R"({"e":"recording_done","secs":-0.0,"t":"2024-05-01T09:07:33Z"})"},
      {"recording_done", props({{"secs", json::Value(HUGE_VAL)}}),
       R"({"e":"recording_done","t":"2024-05-01T09:07:33Z"})"},
      {"midi_exported", props({{"format", json::Value("wav")}}),
       R"({"e":"midi_exported","t":"2024-05-01T09:07:33Z"})"},
      {"recording_done",
       props({{"how", json::Value("shortcut")},
              {"mic", json::Value(true)},
              {"secs", json::Value(3)},
              {"song", json::Value(false)},
              {"source", json::Value("app")},
              {"extra", json::Value(1)}}),
       R"({"e":"recording_done","how":"shortcut","mic":true,"secs":3,"song":false,"source":"app","t":"2024-05-01T09:07:33Z"})"},
      {"no_such_event", {}, "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(event_text(c.name, c.properties), c.expected) << c.name;
}

TEST(UsageEvent, AStoredTimeIsKeptOnlyWhenItLooksLikeOne) {
  auto kept = build_usage_event("midi_exported", {}, std::string_view("2024-05-01T09:07:33Z"));
  EXPECT_EQ(kept->find("t")->as_string(), "2024-05-01T09:07:33Z");
  // The same time without its final Z, one character short of the accepted form.
  auto replaced = build_usage_event("midi_exported", {}, std::string_view("2024-05-01T09:07:33"));
  EXPECT_NE(replaced->find("t")->as_string(), "2024-05-01T09:07:33");
  // A full time has 20 characters: ten for the date, the T, eight for the clock and the Z.
  EXPECT_EQ(replaced->find("t")->as_string().size(), 20u);
}

// The members are built in this order, and folder needs env first. It is only a path until write()
// or the code under test creates the directory.
struct UsageState : ::testing::Test {
  test::TempEnv env;
  fs::path folder = env.root() / "data";
  void write(std::string_view text) {
    fs::create_directories(folder);
    // The unnamed stream is closed at the end of this statement, so the text is on disk before a
    // test loads it. Earlier content is replaced.
    std::ofstream(folder / "stats.json") << text;
  }
  // The fallback is not JSON, so an absent file cannot pass for a saved state.
  std::string file() { return platform::read_file(folder / "stats.json").value_or("missing"); }
};

TEST_F(UsageState, AMissingFileGivesAFreshStateWithANewIdSavedAtOnce) {
  Stats s = load_usage_state(folder);
  EXPECT_TRUE(s.first);
  EXPECT_TRUE(s.share);
  EXPECT_TRUE(valid_install_id(s.install));
  // Comparing the whole text also shows that the first flag lives in memory only and is not
  // written.
  EXPECT_EQ(file(), R"({"install":")" + s.install + R"(","queue":[],"share":true,"tries":0})");
}

TEST_F(UsageState, LoadingRepairsWhatItCan) {
  json::Array queue;
  for (int i = 0; i < 700; ++i) {
    queue.push_back(json::Value(
        props({{"e", json::Value("midi_exported")}, {"t", json::Value("2024-05-01T09:07:33Z")}})));
  }
  // The last entry has an unlisted name and the one before it an unusable time. The first kind is
  // dropped, the second repaired.
  queue[699] = json::Value(props({{"e", json::Value("gone")}}));
  queue[698] =
      json::Value(props({{"e", json::Value("midi_exported")}, {"t", json::Value("2024")}}));
  json::Object root = props({{"install", json::Value("9370838F-ED17-4C11-AE9D-49812384DF69")},
                             {"tries", json::Value(-3)},
                             {"aaa", json::Value("kept")},
                             {"queue", json::Value(queue)}});
  write(json::to_compact(json::Value(root)));
  Stats s = load_usage_state(folder);
  EXPECT_TRUE(s.first);  // upper case is not a valid id
  // Caps the length at 36: 32 hex digits and four hyphens.
  EXPECT_EQ(s.install, s.install.substr(0, 36));
  EXPECT_TRUE(valid_install_id(s.install));
  EXPECT_EQ(s.tries, 0);
  ASSERT_EQ(s.queue.size(), 500u);
  // With entry 699 gone and the cut made at the old end, entry 698 is last, so its "2024" must
  // have been replaced.
  EXPECT_NE(s.queue.back().find("t")->as_string(), "2024");
  EXPECT_TRUE(file().starts_with(R"({"aaa":"kept","install":")"));
}

TEST_F(UsageState, SharingOffEmptiesTheQueueAndQueuesNothing) {
  write(R"({"install":"9370838f-ed17-4c11-ae9d-49812384df69","share":false,)"
        R"("queue":[{"e":"midi_exported","t":"2024-05-01T09:07:33Z"}],"tries":2})");
  // This text has share before queue, while a save writes keys alphabetically. Any save would
  // therefore change it, and the final comparison shows that neither call wrote.
  std::string before = file();
  Stats s = load_usage_state(folder);
  EXPECT_FALSE(s.first);
  EXPECT_TRUE(s.queue.empty());
  queue_usage_event(s, "app_opened", {{"first", json::Value(false)}});
  EXPECT_TRUE(s.queue.empty());
  EXPECT_EQ(file(), before);
}

TEST_F(UsageState, AnUnparsableFileIsMovedAsideAndAFreshStateWritten) {
  for (std::string_view bad :
       {R"({"share":"yes"})", R"({"tries":1,"tries":2})", "[]", R"({"install":""} x)", ""}) {
    // Starts each case from nothing; otherwise files set aside by earlier cases would raise the
    // count above one.
    fs::remove_all(folder);
    write(bad);
    Stats s = load_usage_state(folder);
    EXPECT_TRUE(s.first) << bad;
    int moved = 0;
    for (const auto& e : fs::directory_iterator(folder)) {
      std::string name = e.path().filename().string();
      if (name.starts_with("stats.unreadable-") && name.ends_with(".json")) ++moved;
    }
    EXPECT_EQ(moved, 1) << bad;
    EXPECT_TRUE(file().starts_with(R"({"install":")")) << bad;
  }
}

// The settings' stored "do not share" holds whenever the usage file gives no
// share flag: missing, damaged, not a file, or without the key.
TEST_F(UsageState, TheStoredChoiceHoldsWithoutAShareFlagInTheFile) {
  auto fixture = platform::read_file(fs::path(ZIB_FIXTURES_DIR) / "loaders" / "stats-damaged.json");
  ASSERT_TRUE(fixture);
  struct Case {
    const char* name;
    std::function<void()> make;
    bool set_aside;
  };
  const Case cases[] = {
      {"missing", [] {}, false},
      {"damaged", [&] { write(*fixture); }, true},
      {"a folder", [&] { fs::create_directories(folder / "stats.json" / "x"); }, true},
      {"no share key", [&] { write(R"({"install":"9370838f-ed17-4c11-ae9d-49812384df69"})"); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    // Made again even for the "missing" case, so there only the file is absent, not its folder.
    fs::create_directories(folder);
    c.make();
    // The second argument is the settings' choice. Without it a missing file gives share as true,
    // so false here must come from the argument.
    Stats s = load_usage_state(folder, false);
    EXPECT_FALSE(s.share);
    queue_usage_event(s, "app_opened", {{"first", json::Value(true)}});
    EXPECT_TRUE(s.queue.empty());
    EXPECT_EQ(file().find(R"("share":true)"), std::string::npos) << file();
    std::vector<std::string> asides;
    for (const auto& e : fs::directory_iterator(folder)) {
      std::string name = e.path().filename().string();
      if (name.starts_with("stats.unreadable-")) asides.push_back(name);
    }
    // Must stop the test on a mismatch, because asides[0] is read below.
    ASSERT_EQ(asides.size(), c.set_aside ? 1u : 0u);
    if (c.set_aside) {
      EXPECT_NE(read_log_tail().find("[usage] stats.json unreadable ("), std::string::npos);
      // The log may still hold the line of an earlier case; the name of the moved file ties it to
      // this one.
      EXPECT_NE(read_log_tail().find("kept as " + asides[0]), std::string::npos);
    }
  }
}

TEST_F(UsageState, TwoDamagedFilesInOneSecondAreBothKept) {
  write("{");
  (void)load_usage_state(folder);
  // Overwrites the fresh state left by the first load. The two texts differ so that a lost or
  // overwritten copy shows.
  write("{{");
  (void)load_usage_state(folder);
  std::vector<std::string> kept;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().filename().string().starts_with("stats.unreadable-")) {
      kept.push_back(platform::read_file(e.path()).value_or(""));
    }
  }
  // A directory is listed in no fixed order.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"{", "{{"}));
}

TEST_F(UsageState, TheQueueKeepsTheNewest500) {
  Stats s = load_usage_state(folder);
  for (int i = 0; i < 499; ++i) {
    // Pushed straight into the vector, so neither the limit nor a save comes into play until the
    // calls below.
    s.queue.push_back(
        *build_usage_event("recording_discarded", props({{"secs", json::Value(i)}}), std::nullopt));
  }
  queue_usage_event(s, "recording_discarded", {{"secs", json::Value(499)}});
  EXPECT_EQ(s.queue.size(), 500u);
  // The call before filled the queue to exactly 500, secs 0 to 499. This one pushes out secs 0,
  // which leaves 1 at the front.
  queue_usage_event(s, "recording_discarded", {{"secs", json::Value(500)}});
  ASSERT_EQ(s.queue.size(), 500u);
  EXPECT_EQ(*s.queue.front().find("secs")->as_int64(), 1);
  EXPECT_NE(file().find(R"("secs":500)"), std::string::npos);
}

// The refused ids each differ from the good one in a single way, such as a capital letter, a lost
// hyphen or an extra one at the end.
TEST(UsageInstallId, GroupsOfLowerCaseHex) {
  EXPECT_TRUE(valid_install_id("9370838f-ed17-4c11-ae9d-49812384df69"));
  EXPECT_FALSE(valid_install_id("9370838F-ed17-4c11-ae9d-49812384df69"));
  EXPECT_FALSE(valid_install_id("9370838f-ed17-4c11-ae9d49812384df69"));
  EXPECT_FALSE(valid_install_id("9370838f-ed17-4c11-ae9d-49812384df69-"));
  EXPECT_FALSE(valid_install_id(""));
}

}  // namespace
}  // namespace zib
