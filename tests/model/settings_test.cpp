#include "model/settings.h"

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/folders.h"
#include "support/temp_env.h"

namespace zib {
namespace {

std::string read(const fs::path& p) {
  return platform::read_file(p).value_or("<unreadable>");
}

TEST(Settings, DefaultsWrittenExactly) {
  test::TempEnv dir;
  Settings s = load_settings(data_dir());
  EXPECT_EQ(s, default_settings());
  EXPECT_TRUE(s.mac_sound_on);
  ASSERT_TRUE(save_settings(s, data_dir()));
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

TEST(Settings, MicOffForcesComputerSound) {
  test::TempEnv dir;
  for (auto [text, want] : {std::pair{R"({"micOn": false, "macSoundOn": false})", true},
                            std::pair{R"({"micOn": true, "macSoundOn": false})", false}}) {
    ASSERT_TRUE(platform::write_replace(data_dir() / "settings.json", text, ".json.tmp"));
    EXPECT_EQ(load_settings(data_dir()).mac_sound_on, want) << text;
  }
}

TEST(Settings, AnyBadValueGivesAllDefaultsAndLeavesTheFile) {
  test::TempEnv dir;
  const char* bad[] = {
      R"({"exportFormat": "mp3", "recordKeycode": -1})",
      R"({"exportFormat": "mp3", "recordKeycode": 15.5})",
      R"({"exportFormat": "mp3", "recordKeycode": 1e1})",
      R"({"exportFormat": "mp3", "recordMods": 4294967296})",
      R"({"exportFormat": "mp3", "exportFormat": "wav"})",
      R"({"exportFormat": "mp3"} x)",
      R"({"exportFormat": null})",
      R"({"exportFormat": "mp3", "autoTrim": 1})",
      R"({"exportFormat": "mp3", "inputPairs": {"a": [1]}})",
      R"({"exportFormat": "mp3", "inputPairs": {"a": [1, 2.0]}})",
      R"({"exportFormat": "mp3", "mainFrame": [1, 2, 3]})",
      R"({"exportFormat": "mp3", "mainFrame": [1, 2, 3, "4"]})",
      "\xEF\xBB\xBF{\"exportFormat\": \"mp3\"}",
      "[]",
  };
  for (const char* text : bad) {
    EXPECT_FALSE(parse_settings(text)) << text;
    ASSERT_TRUE(platform::write_replace(data_dir() / "settings.json", text, ".json.tmp"));
    EXPECT_EQ(load_settings(data_dir()), default_settings()) << text;
    EXPECT_EQ(read(data_dir() / "settings.json"), text);
  }
  EXPECT_EQ(parse_settings(" \r\n\t{\"exportFormat\": \"mp3\"} \n")->export_format, "mp3");
  EXPECT_EQ(parse_settings(R"({"recordMods": 4294967295})")->record_mods, 4294967295u);
}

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
  EXPECT_NE(text.find("  \"mainFrame\": [\n    10.0,\n    20.0,\n    1200.0,\n    760.0\n  ]\n}"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  \"inputPairs\": {\n    \"alsa:x\": [\n      2,\n      0\n    ],"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("unknown"), std::string::npos);
  EXPECT_NE(text.find("\"recordShortcut\": null"), std::string::npos);
  EXPECT_EQ(load_settings(data_dir()), *parsed);
}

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
