/*
 * Checks how settings are written to settings.json and what survives when that file is damaged.
 * Two readers are compared: parse_settings refuses a damaged text as a whole, while load_settings
 * keeps each setting it can read, puts defaults in place of the rest and keeps the original bytes
 * under a "settings.unreadable-" name when something was lost. The tests that touch the disk
 * create a TempEnv first, and only then ask for data_dir() or diagnostics_dir(). The bad_values
 * list feeds both readers, so one text shows both behaviours.
 */
#include "model/settings.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "log/log.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "support/temp_env.h"

namespace zib {
namespace {

// A missing file gives a marker text instead of an empty optional, so a comparison fails with a
// readable message.
std::string read(const fs::path& p) {
  return platform::read_file(p).value_or("<unreadable>");
}

TEST(Settings, DefaultsWrittenExactly) {
  test::TempEnv dir;
  Settings s = load_settings(data_dir());
  EXPECT_EQ(s, default_settings());
  EXPECT_TRUE(s.mac_sound_on);
  ASSERT_TRUE(save_settings(s, data_dir()));
  // The comparison is byte for byte: key order, two-space indent, null for unset values, and no
  // line break at the end. A new, renamed or moved setting has to be changed here too.
  EXPECT_EQ(read(data_dir() / "settings.json"),
            "{\n"
            "  \"exportFormat\": \"wav\",\n"
            "  \"autoTrim\": true,\n"
            "  \"micOn\": false,\n"
            "  \"micDevice\": null,\n"
            "  \"macSoundOn\": true,\n"
            "  \"sourceBundleID\": null,\n"
            "  \"sourceName\": null,\n"
            "  \"listHidden\": false,\n"
            "  \"showsInMenuBar\": true,\n"
            "  \"normalizeVolume\": false,\n"
            "  \"exportQuality\": \"standard\",\n"
            "  \"showInDock\": true,\n"
            "  \"showShortcut\": null,\n"
            "  \"recordShortcut\": \"Ctrl+Alt+R\",\n"
            "  \"recordKeycode\": 15,\n"
            "  \"recordMods\": 6144,\n"
            "  \"shareUsage\": true,\n"
            "  \"saveFolder\": null,\n"
            "  \"completedFirstRun\": false,\n"
            "  \"firstRunReachedDenied\": false,\n"
            "  \"exportFolderBookmark\": null,\n"
            "  \"inputPairs\": {},\n"
            "  \"mainFrame\": null\n"
            "}");
}

// After loading, at least one of the two sound sources is on. With the microphone off, a stored
// false for computer sound is turned to true; with it on, the false is kept.
TEST(Settings, MicOffForcesComputerSound) {
  test::TempEnv dir;
  for (auto [text, want] : {std::pair{R"({"micOn": false, "macSoundOn": false})", true},
                            std::pair{R"({"micOn": true, "macSoundOn": false})", false}}) {
    ASSERT_TRUE(platform::write_replace(data_dir() / "settings.json", text, ".json.tmp"));
    EXPECT_EQ(load_settings(data_dir()).mac_sound_on, want) << text;
  }
}

// Each text holds a readable "mp3", which is not the default, beside one fault, so the tolerant
// reader can be held to the same result for the whole list. Some faults are narrow: 1e1 equals 10
// but is not written as an integer, and 4294967296 is one more than 32 unsigned bits hold. In the
// text with exportFormat twice, the first value is the one to keep.
const char* const bad_values[] = {
    R"({"exportFormat": "mp3", "recordKeycode": -1})",
    R"({"exportFormat": "mp3", "recordKeycode": 15.5})",
    R"({"exportFormat": "mp3", "recordKeycode": 1e1})",
    R"({"exportFormat": "mp3", "recordMods": 4294967296})",
    R"({"exportFormat": "mp3", "exportFormat": "wav"})",
    R"({"exportFormat": "mp3"} x)",
    R"({"exportFormat": "mp3", "autoTrim": 1})",
    R"({"exportFormat": "mp3", "inputPairs": {"a": [1]}})",
    R"({"exportFormat": "mp3", "inputPairs": {"a": [1, 2.0]}})",
    R"({"exportFormat": "mp3", "mainFrame": [1, 2, 3]})",
    R"({"exportFormat": "mp3", "mainFrame": [1, 2, 3, "4"]})",
    "\xEF\xBB\xBF{\"exportFormat\": \"mp3\"}",
};

TEST(Settings, TheStrictReaderRefusesAnyBadValue) {
  for (const char* text : bad_values) EXPECT_FALSE(parse_settings(text)) << text;
  // Null is allowed only for settings that can be unset, and the export format is not one of them.
  EXPECT_FALSE(parse_settings(R"({"exportFormat": null})"));
  EXPECT_FALSE(parse_settings("[]"));
  // Blanks, tabs and line breaks around the object are allowed, unlike the byte-order mark or the
  // trailing "x" in the list above.
  EXPECT_EQ(parse_settings(" \r\n\t{\"exportFormat\": \"mp3\"} \n")->export_format, "mp3");
  // The largest 32-bit value is still accepted, which fixes the limit from below.
  EXPECT_EQ(parse_settings(R"({"recordMods": 4294967295})")->record_mods, 4294967295u);
}

// Directory order is unspecified, so callers first assert that there is exactly one copy and then
// use the first element.
std::vector<fs::path> settings_copies() {
  std::vector<fs::path> found;
  for (const auto& e : fs::directory_iterator(data_dir())) {
    if (e.path().filename().string().starts_with("settings.unreadable-")) found.push_back(e.path());
  }
  return found;
}

TEST(Settings, ABadValueCostsOnlyItsOwnKey) {
  for (const char* text : bad_values) {
    // A new folder for each text; otherwise copies left by earlier texts would spoil the count
    // below.
    test::TempEnv dir;
    ASSERT_TRUE(platform::write_replace(data_dir() / "settings.json", text, ".json.tmp"));
    Settings loaded = load_settings(data_dir());
    EXPECT_EQ(loaded.export_format, "mp3") << text;
    Settings expected = default_settings();
    expected.export_format = "mp3";
    // Comparing the whole struct shows that the damage did not spread: a recordKeycode of -1, for
    // example, comes back as the default and everything else is untouched.
    EXPECT_EQ(loaded, expected) << text;
    // What was dropped is kept in a copy; the file itself stays for the next start.
    EXPECT_EQ(read(data_dir() / "settings.json"), text);
    // Skipping a leading byte-order mark loses no setting, so that text alone leaves no copy.
    bool only_bom = std::string_view(text).starts_with("\xEF");
    auto copies = settings_copies();
    ASSERT_EQ(copies.size(), only_bom ? 0u : 1u) << text;
    if (!only_bom) {
      EXPECT_EQ(read(copies[0]), text);
    }
  }
}

// The fixture files of damaged settings: what start-up keeps of each, which
// setting the log names, and whether the file as it was is kept beside it.
TEST(Settings, DamagedFilesKeepEveryReadableSetting) {
  // With none and copied, settings.json stays where it is; with moved, it is gone from its old
  // name and only the kept file remains.
  enum class Aside { none, copied, moved };
  struct Case {
    const char* fixture;
    std::function<void(const Settings&)> check;
    std::vector<const char*> logged;
    Aside aside;
  };
  // A file that is still an object loses single settings and is copied. One that is not an object
  // yields nothing, so all defaults apply and the file is moved. The log parts end in "(" where a
  // variable reason follows.
  const Case cases[] = {
      {"settings-mic-on-no.json",
       [](const Settings& s) {
         EXPECT_EQ(s.export_format, "mp3");
         EXPECT_FALSE(s.auto_trim);
         EXPECT_FALSE(s.share_usage);
         EXPECT_FALSE(s.mic_on);
         EXPECT_EQ(s.record_keycode, 15u);
       },
       {"back to the default: micOn (", "recordKeycode (", "settings.unreadable-"},
       Aside::copied},
      {"settings-bom.json",
       [](const Settings& s) {
         EXPECT_EQ(s.export_format, "mp3");
         EXPECT_FALSE(s.share_usage);
       },
       {"byte-order mark"},
       Aside::none},
      {"settings-truncated.json",
       [](const Settings& s) {
         EXPECT_EQ(s.export_format, "mp3");
         EXPECT_FALSE(s.auto_trim);
       },
       {"the rest of the file (", "settings.unreadable-"},
       Aside::copied},
      {"settings-not-an-object.json",
       [](const Settings& s) { EXPECT_EQ(s, default_settings()); },
       {"[settings] settings.json unreadable (", "kept as settings.unreadable-"},
       Aside::moved},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    test::TempEnv dir;
    auto bytes = platform::read_file(fs::path(ZIB_FIXTURES_DIR) / "loaders" / c.fixture);
    // Stops here if the fixture can't be read, since the bytes are dereferenced next and compared
    // with the kept copy later.
    ASSERT_TRUE(bytes);
    ASSERT_TRUE(platform::write_replace(data_dir() / "settings.json", *bytes, ".json.tmp"));
    c.check(load_settings(data_dir()));
    // The log is read only after load_settings has run, because that call writes the messages
    // looked for.
    std::string log = read(diagnostics_dir() / "log.txt");
    for (const char* part : c.logged) EXPECT_NE(log.find(part), std::string::npos) << part << log;
    auto copies = settings_copies();
    ASSERT_EQ(copies.size(), c.aside == Aside::none ? 0u : 1u);
    if (c.aside != Aside::none) {
      EXPECT_EQ(read(copies[0]), *bytes);
    }
    EXPECT_EQ(fs::exists(data_dir() / "settings.json"), c.aside != Aside::moved);
  }
}

TEST(Settings, AFileThatCannotBeReadIsSetAsideBeforeASave) {
  test::TempEnv dir;
  // A folder under the file's name makes the read fail whatever rights the user has. The inner
  // folder makes it possible to see that the contents came along when it was set aside.
  fs::create_directories(data_dir() / "settings.json" / "inside");
  EXPECT_EQ(load_settings(data_dir()), default_settings());
  auto copies = settings_copies();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(fs::exists(copies[0] / "inside"));
  EXPECT_NE(read(diagnostics_dir() / "log.txt").find("settings.json couldn't be read"),
            std::string::npos);
}

// Unknown keys are skipped whatever their value, and even when repeated, though a repeated known
// key is an error. They are not written back on save.
TEST(Settings, RoundTripOfEveryKind) {
  test::TempEnv dir;
  auto parsed =
      parse_settings(R"({"mainFrame": [10, 20, 1200, 760], "inputPairs": {"alsa:x": [2, 0],
      "pulse:a": [-1, 1]}, "micDevice": "pulse:mic", "unknown": [1, {"x": 2}], "unknown": 3,
      "recordShortcut": null, "recordKeycode": 53})");
  ASSERT_TRUE(parsed) << parsed.error().text;
  EXPECT_EQ(parsed->main_frame, (MainFrame{10, 20, 1200, 760}));
  EXPECT_EQ(parsed->input_pairs.at("alsa:x"), (std::pair<std::int64_t, std::int64_t>{2, 0}));
  ASSERT_TRUE(save_settings(*parsed, data_dir()));
  std::string text = read(data_dir() / "settings.json");
  // Frame numbers are doubles and gain ".0" even when read as whole numbers, while input pairs
  // stay integers. The closing brace in the pattern also pins mainFrame as the last key.
  EXPECT_NE(text.find("  \"mainFrame\": [\n    10.0,\n    20.0,\n    1200.0,\n    760.0\n  ]\n}"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  \"inputPairs\": {\n    \"alsa:x\": [\n      2,\n      0\n    ],"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("unknown"), std::string::npos);
  // The default shortcut is not null, so a cleared one must be written out as null; if the key
  // were left out, loading could bring the default back.
  EXPECT_NE(text.find("\"recordShortcut\": null"), std::string::npos);
  EXPECT_EQ(load_settings(data_dir()), *parsed);
}

// JSON has no way to write infinity. The frame is dropped on its own, and the export format coming
// back as "aiff" shows that the rest of the file stayed readable.
TEST(Settings, NonFiniteWindowFrameIsForgottenNotWrittenAsNull) {
  test::TempEnv dir;
  Settings s;
  s.main_frame = MainFrame{0, 0, std::numeric_limits<double>::infinity(), 760};
  s.export_format = "aiff";
  ASSERT_TRUE(save_settings(s, data_dir()));
  Settings back = load_settings(data_dir());
  EXPECT_EQ(back.export_format, "aiff");
  EXPECT_FALSE(back.main_frame);
}

}  // namespace
}  // namespace zib
