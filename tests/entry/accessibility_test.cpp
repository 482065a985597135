// The real program under Xvfb, read by an AT-SPI client (tests/entry/atspi_client.py)
// in a private D-Bus session with the accessibility bus and registry, as a
// screen reader reads it: the main window's nodes in reading order with their
// names, the Record button pressed through its action, and the alert popup's
// dialog with its text and buttons.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "analysis/records.h"
#include "caf/caf.h"
#include "caf/peaks.h"
#include "platform/files.h"
#include "support/run_tool.h"
#include "support/temp_env.h"

namespace zib {
namespace {

namespace fs = std::filesystem;

const std::string zib_path = std::string(ZIB_BINARY_DIR) + "/src/entry/zib";
const std::string client = std::string(ZIB_SOURCE_DIR) + "/tests/entry/atspi_client.py";

// Two clips, the first analysed with two chords in A minor at 120 BPM
// (a bar is 2 s, the first beat at 0.5 s).
constexpr const char* kClipId = "5C1E0001-0000-4000-8000-0000000000A1";
const std::string kLibraryJson = fmt::format(R"([{{
  "id": "{0}", "title": "Night drive", "createdAt": "2026-12-11T09:01:00Z",
  "duration": 6.0, "sourceName": "All audio", "micUsed": false,
  "masterFile": "{0}.caf", "peaksFile": "{0}.peaks",
  "inF": 0.05, "outF": 0.9, "silenceStart": 0.0, "silenceEnd": 0.0,
  "analyzed": true, "key": "A minor", "keyAlt": "C major", "bpm": 120, "bpmAlt": 60,
  "firstBeat": 0.5, "tempo": 120.0, "barPhase": 0, "masterPeak": 0.8, "analysisVersion": {1},
  "chords": [{{"name": "Am", "start": 0.5, "end": 2.5}}, {{"name": "B♭", "start": 2.5, "end": 6.0}}]
}}, {{
  "id": "5C1E0001-0000-4000-8000-0000000000A2", "title": "Morning take",
  "createdAt": "2026-12-10T09:01:00Z", "duration": 75.4, "sourceName": "All audio",
  "micUsed": false, "masterFile": "5C1E0001-0000-4000-8000-0000000000A2.caf",
  "inF": 0.0, "outF": 1.0, "silenceStart": 0.0, "silenceEnd": 0.0, "analyzed": true,
  "analysisVersion": {1}
}}])",
                                             kClipId, kAnalysisVersion);

struct ScreenReader : ::testing::Test {
  test::TempEnv env;
  fs::path data = env.root() / "appdata" / "ZIB Audio Recorder";
  fs::path errors = env.root() / "stderr.txt";

  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (Xvfb)";
    if (!fs::exists("/usr/libexec/at-spi-bus-launcher") ||
        test::shell_output("command -v dbus-run-session").empty() ||
        test::shell_output(
            "/usr/bin/python3 -c \"import gi; gi.require_version('Atspi', '2.0')\" 2>&1 && "
            "echo ok")
                .find("ok") == std::string::npos)
      GTEST_SKIP() << "needs at-spi2-core, dbus and gir1.2-atspi-2.0 (scripts/setup)";
    fs::create_directories(data);
    ASSERT_TRUE(platform::write_replace(data / "settings.json", R"({"completedFirstRun": true})",
                                        ".json.tmp"));
    ASSERT_TRUE(platform::write_replace(data / "library.json", kLibraryJson, ".json.tmp"));
    constexpr double rate = 48000;
    std::vector<float> samples(std::size_t(6 * rate) * 2);
    for (std::size_t i = 0; i < samples.size(); ++i)
      samples[i] = float(0.5 * std::sin(2 * M_PI * 220 * double(i / 2) / rate));
    auto writer = create_caf_writer(data / "Recordings" / fmt::format("{}.caf", kClipId), rate);
    ASSERT_TRUE(writer.has_value()) << writer.error().text;
    ASSERT_TRUE(write_caf_frames(*writer, samples).has_value());
    ASSERT_TRUE(finish_caf_writer(std::move(*writer)).has_value());
    ASSERT_TRUE(write_peaks_file(data / "Peaks" / fmt::format("{}.peaks", kClipId),
                                 compute_peaks(samples, rate))
                    .has_value());
  }

  // The client's lines, run in a D-Bus session of its own.
  std::vector<std::string> read_out(const char* mode) {
    const std::string out = test::shell_output(fmt::format(
        "XDG_RUNTIME_DIR= timeout 90 dbus-run-session -- /usr/bin/python3 '{}' '{}' '{}' {} "
        "2>/dev/null",
        client, zib_path, errors.string(), mode));
    std::vector<std::string> lines;
    std::size_t at = 0;
    for (std::size_t end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
      lines.push_back(out.substr(at, end - at));
    return lines;
  }
  std::string log() { return platform::read_file(errors).value_or(""); }
};

TEST_F(ScreenReader, ReadsTheMainWindowInOrderAndPressesRecord) {
  const std::vector<std::string> lines = read_out("main");
  std::vector<std::string> nodes;
  for (const std::string& l : lines)
    if (l.starts_with("NODE ")) nodes.push_back(l.substr(5));
  const std::vector<std::string> expected = {
      "0|panel|ZIB Audio Recorder|",
      "1|push button|Show or hide the clip list|",
      "1|push button|Choose what to record|All audio",
      "1|push button|Record|",
      "1|entry|Search clips|",
      "1|list|Clips|",
      "2|list item|Night drive, 0:05|",
      "2|list item|Morning take, 1:15|",
  };
  ASSERT_GE(nodes.size(), expected.size()) << log();
  EXPECT_EQ(std::vector<std::string>(nodes.begin(), nodes.begin() + expected.size()), expected);
  // The selected clip's chords, spoken with their degree in A minor and their bars.
  auto at = std::ranges::find(nodes, "1|grouping|Chords|");
  ASSERT_NE(at, nodes.end()) << fmt::format("{}", fmt::join(nodes, "\n"));
  ASSERT_GE(nodes.end() - at, 3);
  EXPECT_EQ(at[1], "2|push button|Am, minor one, bar 1|");
  EXPECT_EQ(at[2], "2|push button|A\u266F, flat two, bars 2 to 3|");
  EXPECT_NE(std::ranges::find(nodes, "1|push button|Could be half time. Click to use 60 BPM|"),
            nodes.end());

  EXPECT_NE(std::ranges::find(lines, "ACTION True"), lines.end());
  // The press did what a click on Record does: a take started, and the second
  // press kept it.
  EXPECT_NE(log().find("[a11y] click Record"), std::string::npos) << log();
  EXPECT_NE(std::ranges::find(lines, "TAKE started"), lines.end()) << log();
  EXPECT_EQ(std::ranges::count(lines, std::string("ACTION True")), 2) << log();
  EXPECT_NE(std::ranges::find(lines, "TAKE kept"), lines.end()) << log();
}

TEST_F(ScreenReader, ReadsTheAlertPopupAndAnswersIt) {
  // A data folder that cannot be made (its parent is a file) raises an alert at the start.
  std::ofstream(env.root() / "blocker") << "a file, not a folder";
  ::setenv("APPDATA", (env.root() / "blocker").c_str(), 1);
  const std::vector<std::string> lines = read_out("alert");
  std::vector<std::string> nodes;
  for (const std::string& l : lines)
    if (l.starts_with("NODE ")) nodes.push_back(l.substr(5));
  ASSERT_EQ(nodes.size(), 3u) << fmt::format("{}\n{}", fmt::join(lines, "\n"), log());
  EXPECT_EQ(nodes[0], "0|alert|The data folder can\u2019t be written|");
  EXPECT_TRUE(nodes[1].starts_with("1|label|")) << nodes[1];
  EXPECT_NE(nodes[1].find("blocker"), std::string::npos) << nodes[1];
  EXPECT_EQ(nodes[2], "1|push button|OK|");
  EXPECT_NE(std::ranges::find(lines, "ACTION True"), lines.end());
}

}  // namespace
}  // namespace zib
