// The main view rendered through the frame builder and the rasteriser, compared
// with committed PNGs in tests/draw/golden. Set ZIB_UPDATE_GOLDENS=1 to rewrite
// them after a deliberate change; a failure leaves the actual picture and the
// difference image in the build's test-output/draw folder.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "draw/frame_probe.h"
#include "json/json.h"
#include "render/command_info.h"
#include "render/png.h"
#include "render/rasterise.h"

namespace zib {
namespace {

namespace fs = std::filesystem;

// A channel may differ by 2 and still pass; a difference of 3 fails the case.
constexpr int kTolerance = 2;  // per channel

struct GoldenCase {
  const char* fixture;
  double width, height, scale;
};

std::string case_name(const GoldenCase& c) {
  std::string name = fs::path(c.fixture).stem().string();
  return fmt::format("{}-{}x{}@{}x", name, int(c.width), int(c.height), c.scale == 1 ? "1" : "1.5");
}

// The case's window and scale replace any that the fixture holds, so one JSON file serves several
// sizes. A parse error is thrown, which ends the test before anything is rendered.
std::string fixture_at_size(const GoldenCase& c) {
  std::ifstream in(fs::path(ZIB_SOURCE_DIR) / "tests/draw/fixtures" / c.fixture);
  std::stringstream text;
  text << in.rdbuf();
  auto value = json::parse(text.str());
  if (!value) throw std::runtime_error(value.error().text);
  value->as_object().insert_or_assign("window", json::Array{c.width, c.height});
  value->as_object().insert_or_assign("scale", c.scale);
  return json::to_compact(*value);
}

// Bounds are collected in command order, so bounds[i] belongs to commands[i]. The picture size is
// in device pixels: 720x640 at 1.5 becomes 1080x960.
Pixmap render(const test::ProbeResult& r) {
  const auto& commands = r.frame.display.commands;
  std::vector<Rect> bounds;
  for (const auto& c : commands) bounds.push_back(command_bounds(c));
  return rasterise_region(commands, bounds, 0, 0, std::uint16_t(std::lround(r.width * r.scale)),
                          std::uint16_t(std::lround(r.height * r.scale)), r.scale);
}

fs::path output_dir() {
  // The environment variable wins at run time; the macro of the same name is the fallback.
  const char* bin = std::getenv("ZIB_BINARY_DIR");
  fs::path dir = fs::path(bin ? bin : ZIB_BINARY_DIR) / "test-output" / "draw";
  fs::create_directories(dir);
  return dir;
}

class MainViewGolden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(MainViewGolden, MatchesCommittedImage) {
  const GoldenCase& c = GetParam();
  const std::string name = case_name(c);
  const Pixmap actual = render(test::run_probe(fixture_at_size(c)));
  const fs::path golden = fs::path(ZIB_SOURCE_DIR) / "tests/draw/golden" / (name + ".png");
  // Only the variable's presence counts, so even a value of 0 rewrites. This comes before the
  // golden is read, which lets a new case create its first image; the skip keeps a rewrite from
  // passing as a comparison.
  if (std::getenv("ZIB_UPDATE_GOLDENS")) {
    fs::create_directories(golden.parent_path());
    ASSERT_TRUE(write_png(actual, golden).has_value());
    GTEST_SKIP() << "rewrote " << golden;
  }
  auto expected = read_png(golden);
  ASSERT_TRUE(expected.has_value()) << golden << ": " << expected.error().text;
  // The loop below indexes both pictures with the same offset, so unequal sizes must stop the test
  // here.
  ASSERT_EQ(expected->width(), actual.width());
  ASSERT_EQ(expected->height(), actual.height());
  Pixmap diff(actual.width(), actual.height());
  int worst = 0, off = 0;
  // Each pixel takes four bytes. Its largest channel difference decides whether it counts in off,
  // so a pixel counts once however many channels differ.
  for (std::size_t i = 0; i < actual.pixels().size(); i += 4) {
    int pixel_worst = 0;
    for (int ch = 0; ch < 4; ++ch)
      pixel_worst = std::max(
          pixel_worst, std::abs(int(actual.pixels()[i + ch]) - int(expected->pixels()[i + ch])));
    worst = std::max(worst, pixel_worst);
    if (pixel_worst > kTolerance) ++off;
    // The first channel shows the difference times 16, capped at 255: a difference of 3 gives 48,
    // and 16 or more saturates. Alpha is set to 255 so the picture is opaque.
    diff.pixels()[i] = std::uint8_t(std::min(255, pixel_worst * 16));
    diff.pixels()[i + 3] = 255;
  }
  if (worst > kTolerance) {
    const fs::path dir = output_dir();
    (void)write_png(actual, dir / (name + ".actual.png"));
    (void)write_png(diff, dir / (name + ".diff.png"));
    ADD_FAILURE() << off << " pixels differ by up to " << worst << "; see " << dir;
  }
}

// Every fixture is crossed with two window sizes and two scales, so 16 fixtures make 64 cases,
// each with its own golden.
std::vector<GoldenCase> golden_cases() {
  std::vector<GoldenCase> cases;
  for (const char* fixture :
       {"empty_library.json", "clips_idle.json", "clips_hover_record.json", "clips_take_glow.json",
        "high_contrast.json", "clip_analysed.json", "clip_rendered_song.json",
        "clip_handle_pill.json", "clip_zoomed.json", "clip_silent.json", "clip_no_tempo.json",
        "take_live.json", "list_long_rename.json", "list_search_no_match.json",
        "clip_trim_drag.json", "clip_trim_drag_free.json"})
    for (auto [w, h] : {std::pair{1200.0, 760.0}, std::pair{720.0, 640.0}})
      for (double s : {1.0, 1.5}) cases.push_back({fixture, w, h, s});
  return cases;
}

// The surfaces over the main view at the largest window and at the smallest
// one on a fractional scale; the first-run screen at its one size.
std::vector<GoldenCase> surface_cases() {
  std::vector<GoldenCase> cases;
  for (const char* fixture :
       {"picker_open.json", "picker_sections_off.json", "picker_empty.json", "export_menu.json",
        "export_menu_no_chords.json", "share_menu.json", "clip_menu.json", "clip_menu_single.json",
        "row_menu.json", "toast_docked.json", "toast_list_hidden.json", "settings_panel.json",
        "settings_waiting.json", "focus_ring.json", "drop_overlay.json"}) {
    cases.push_back({fixture, 1200, 760, 1});
    cases.push_back({fixture, 720, 640, 1.5});
  }
  for (const char* fixture :
       {"first_run_ask.json", "first_run_probing.json", "first_run_no_server.json",
        "first_run_changing.json", "first_run_opening.json"})
    for (double s : {1.0, 1.5}) cases.push_back({fixture, 496, 644, s});
  return cases;
}

std::string test_name(const ::testing::TestParamInfo<GoldenCase>& info) {
  std::string n = case_name(info.param);
  for (char& ch : n)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
}

INSTANTIATE_TEST_SUITE_P(Scenes, MainViewGolden, ::testing::ValuesIn(golden_cases()), test_name);
INSTANTIATE_TEST_SUITE_P(Surfaces, MainViewGolden, ::testing::ValuesIn(surface_cases()), test_name);

}  // namespace
}  // namespace zib
