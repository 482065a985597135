// The real program's window, taken through scripts/screenshot over a data
// folder with one analysed clip, against what the frame builder draws: the top
// bar against the committed golden picture of the same top bar, and the whole
// window against the frame probe's picture of the same library.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "analysis/records.h"
#include "caf/caf.h"
#include "caf/peaks.h"
#include "draw/frame_probe.h"
#include "platform/files.h"
#include "render/command_info.h"
#include "render/png.h"
#include "render/rasterise.h"
#include "support/run_tool.h"
#include "support/temp_env.h"

namespace zib {
namespace {

namespace fs = std::filesystem;

constexpr int kTolerance = 2;  // per channel, as the golden pictures allow
constexpr int kWidth = 1200, kHeight = 760;
constexpr int kTopBarHeight = 72;

const std::string scripts = std::string(ZIB_SOURCE_DIR) + "/scripts";

fs::path output_dir() {
  const char* bin = std::getenv("ZIB_BINARY_DIR");
  fs::path dir = fs::path(bin ? bin : ZIB_BINARY_DIR) / "test-output" / "entry";
  fs::create_directories(dir);
  return dir;
}

// One analysed clip: six seconds at 120 BPM, trimmed at both ends, with a
// chord every three beats from the first beat on. Its analysis is of the
// current version, or the program would analyse it again and hide the results.
constexpr const char* kClipId = "5C1E0001-0000-4000-8000-000000000001";
constexpr double kDuration_s = 6.0;
const std::string kLibraryJson = fmt::format(R"([{{
  "id": "{0}", "title": "Night drive", "createdAt": "2026-12-11T09:01:00Z",
  "duration": {1}, "sourceName": "All audio", "micUsed": false,
  "masterFile": "{0}.caf", "peaksFile": "{0}.peaks",
  "inF": 0.05, "outF": 0.9, "silenceStart": 0.0, "silenceEnd": 0.0,
  "analyzed": true, "key": "A minor", "keyAlt": "C major", "bpm": 120, "bpmAlt": 60,
  "firstBeat": 0.5, "tempo": 120.0, "barPhase": 0, "masterPeak": 0.8, "analysisVersion": {2},
  "chords": [{{"name": "Am", "start": 0.5, "end": 2.0}}, {{"name": "F", "start": 2.0, "end": 3.5}},
             {{"name": "C", "start": 3.5, "end": 5.0}}, {{"name": "G", "start": 5.0, "end": 6.0}}]
}}])",
                                             kClipId, kDuration_s, kAnalysisVersion);

// A 220 Hz tone that swells on every beat, so the waveform has a shape.
std::vector<float> beating_tone(double rate) {
  const auto frames = std::size_t(kDuration_s * rate);
  std::vector<float> samples(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = double(i) / rate;
    const double in_beat = std::fmod(t, 0.5);
    const double level = 0.15 + 0.65 * std::exp(-in_beat * 8);
    const auto v = float(level * std::sin(2 * M_PI * 220 * t));
    samples[2 * i] = samples[2 * i + 1] = v;
  }
  return samples;
}

// Pixels of `a` and `b` in rows [y0, y1) that differ by more than the
// tolerance in any channel, and the largest difference.
struct Difference {
  int pixels = 0, worst = 0;
};
Difference compare_rows(const Pixmap& a, const Pixmap& b, int y0, int y1) {
  Difference d;
  for (int y = y0; y < y1; ++y)
    for (int x = 0; x < a.width(); ++x) {
      int pixel_worst = 0;
      for (int ch = 0; ch < 3; ++ch)
        pixel_worst = std::max(pixel_worst, std::abs(int(a.at(x, y)[ch]) - int(b.at(x, y)[ch])));
      d.worst = std::max(d.worst, pixel_worst);
      if (pixel_worst > kTolerance) ++d.pixels;
    }
  return d;
}

Pixmap render(const test::ProbeResult& r) {
  const auto& commands = r.frame.display.commands;
  std::vector<Rect> bounds;
  for (const auto& c : commands) bounds.push_back(command_bounds(c));
  return rasterise_region(commands, bounds, 0, 0, std::uint16_t(std::lround(r.width * r.scale)),
                          std::uint16_t(std::lround(r.height * r.scale)), r.scale);
}

struct ScreenshotOfAClip : ::testing::Test {
  test::TempEnv env;
  fs::path data = env.root() / "data";
  std::vector<float> peaks;

  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (Xvfb)";
    if (!test::tool_exists("xwd") || !test::tool_exists("Xvfb") || !test::tool_exists("xwininfo"))
      GTEST_SKIP() << "needs x11-apps, x11-utils and Xvfb";
    fs::create_directories(data);
    ASSERT_TRUE(platform::write_replace(data / "settings.json", R"({"completedFirstRun": true})",
                                        ".json.tmp"));
    ASSERT_TRUE(platform::write_replace(data / "library.json", kLibraryJson, ".json.tmp"));

    constexpr double rate = 48000;
    const std::vector<float> samples = beating_tone(rate);
    auto writer = create_caf_writer(data / "Recordings" / fmt::format("{}.caf", kClipId), rate);
    ASSERT_TRUE(writer.has_value()) << writer.error().text;
    ASSERT_TRUE(write_caf_frames(*writer, samples).has_value());
    ASSERT_TRUE(finish_caf_writer(std::move(*writer)).has_value());
    peaks = compute_peaks(samples, rate);
    ASSERT_TRUE(
        write_peaks_file(data / "Peaks" / fmt::format("{}.peaks", kClipId), peaks).has_value());
  }

  // The frame probe's picture of the same library and peaks, the clip selected.
  Pixmap probe_picture() const {
    std::string peak_list;
    for (float p : peaks) peak_list += fmt::format("{}{}", peak_list.empty() ? "" : ",", p);
    return render(test::run_probe(fmt::format(R"({{"window": [{}, {}], "scale": 1, "clips": {},
        "selected": 0, "peaks": {{"0": [{}]}}}})",
                                              kWidth, kHeight, kLibraryJson, peak_list)));
  }
};

TEST_F(ScreenshotOfAClip, TheWindowShowsWhatTheFrameBuilderDraws) {
  const fs::path shot = env.root() / "clip.png";
  std::string err =
      test::shell_output(fmt::format("'{}/screenshot' '{}' '{}' {}x{} 2>&1 && echo ok", scripts,
                                     data.string(), shot.string(), kWidth, kHeight));
  ASSERT_NE(err.find("ok"), std::string::npos) << err;
  auto actual = read_png(shot);
  ASSERT_TRUE(actual.has_value()) << actual.error().text;
  ASSERT_EQ(actual->width(), kWidth);
  ASSERT_EQ(actual->height(), kHeight);
  // ZIB_KEEP_SCREENSHOTS=1 keeps the window's picture even when it matches.
  if (std::getenv("ZIB_KEEP_SCREENSHOTS"))
    fs::copy_file(shot, output_dir() / "clip-1200x760.png", fs::copy_options::overwrite_existing);
  const auto keep = [&](const std::string& why) {
    const fs::path kept = output_dir() / "clip-1200x760.actual.png";
    fs::copy_file(shot, kept, fs::copy_options::overwrite_existing);
    return fmt::format("{}; the window is in {}", why, kept.string());
  };

  // The top bar (Source "All audio", Record idle, the list shown) is the same
  // as in the golden picture of the idle clip list.
  const fs::path golden_path =
      fs::path(ZIB_SOURCE_DIR) / "tests/draw/golden/clips_idle-1200x760@1x.png";
  auto golden = read_png(golden_path);
  ASSERT_TRUE(golden.has_value()) << golden_path << ": " << golden.error().text;
  const Difference bar = compare_rows(*actual, *golden, 0, kTopBarHeight);
  EXPECT_EQ(bar.pixels, 0) << keep(fmt::format("{} top-bar pixels differ from {} by up to {}",
                                               bar.pixels, golden_path.string(), bar.worst));

  // The clip pane shows the clip: light marks in the chord lane (its names),
  // over the waveform (its bars) and in the ruler (its times), in both pictures.
  const auto light_pixels = [&](int y0, int y1) {
    int count = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = 480; x < 1170; ++x)
        if (actual->at(x, y)[0] > 90) ++count;  // the pane is about 32
    return count;
  };
  EXPECT_GT(light_pixels(262, 290), 50) << keep("the chord lane is empty");
  EXPECT_GT(light_pixels(330, 530), 2000) << keep("the waveform is empty");
  EXPECT_GT(light_pixels(578, 598), 30) << keep("the ruler has no times");

  // The whole window is the frame builder's picture of the same library.
  const Pixmap expected = probe_picture();
  ASSERT_EQ(expected.width(), kWidth);
  ASSERT_EQ(expected.height(), kHeight);
  const Difference window = compare_rows(*actual, expected, 0, kHeight);
  if (window.pixels > 0) (void)write_png(expected, output_dir() / "clip-1200x760.probe.png");
  EXPECT_EQ(window.pixels, 0) << keep(fmt::format(
      "{} pixels differ from the frame probe's picture by up to {}", window.pixels, window.worst));
}

}  // namespace
}  // namespace zib
