// End to end: the real program under Xvfb with one analysed 4-second clip at
// 120 BPM. xdotool selects it, drags its End handle near the beat line at
// 3 s, then presses Ctrl+Z and Ctrl+Shift+Z; library.json must show the
// trimmed, the restored and the re-trimmed end each time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "analysis/records.h"
#include "caf/caf.h"
#include "caf/peaks.h"
#include "draw/frame_probe.h"
#include "model/library.h"
#include "platform/files.h"
#include "support/child_process.h"
#include "support/run_tool.h"
#include "support/temp_env.h"
#include "support/window_picture.h"

namespace zib {
namespace {

using test::eventually;
using test::spawn;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string zib_path = std::string(ZIB_BINARY_DIR) + "/src/entry/zib";
constexpr double kRate = 48000, kClip_s = 4.0;

struct Region {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

struct TrimUndoEndToEnd : ::testing::Test {
  test::TempEnv env;
  fs::path data = env.root() / "appdata" / "ZIB Audio Recorder";
  fs::path work = env.root() / "work";
  pid_t app = 0;
  Recording clip;

  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (Xvfb)";
    if (!test::tool_exists("xdotool")) GTEST_SKIP() << "needs xdotool";
    ::unsetenv("XDG_RUNTIME_DIR");  // the instance channel goes to the abstract namespace
    fs::create_directories(work);
    fs::create_directories(data / "Recordings");
    fs::create_directories(data / "Peaks");

    // A beat every 0.5 s from the clip's start: lines at every eighth of it.
    clip.id = "5EED0000-0000-4000-8000-000000000001";
    clip.title = "Groove";
    clip.created_at = "2026-03-01T10:00:00Z";
    clip.duration = kClip_s;
    clip.master_file = clip.id + ".caf";
    clip.peaks_file = clip.id + ".peaks";
    clip.analyzed = true;
    clip.key = "C major";
    clip.bpm = 120;
    clip.tempo_bpm = 120.0;
    clip.first_beat_s = 0.0;
    clip.bar_phase_beats = 0;
    clip.chords = std::vector<VoicedChordSpan>{};
    clip.analysis_version = kAnalysisVersion;
    std::vector<float> samples(static_cast<std::size_t>(kClip_s * kRate) * 2);
    for (std::size_t i = 0; i < samples.size(); ++i)
      samples[i] = 0.3f * static_cast<float>(std::sin(static_cast<double>(i / 2) * 0.05));
    auto writer = create_caf_writer(data / "Recordings" / clip.master_file, kRate);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(write_caf_frames(*writer, samples));
    ASSERT_TRUE(finish_caf_writer(std::move(*writer)));
    const std::vector<float> peaks = compute_peaks(samples, kRate);
    ASSERT_TRUE(write_peaks_file(data / "Peaks" / *clip.peaks_file, peaks));
    clip.master_peak = 0.3;
    ASSERT_TRUE(platform::write_replace(data / "library.json", library_json_text({clip}), ".tmp"));
    ASSERT_TRUE(platform::write_replace(
        data / "settings.json", R"({"completedFirstRun":true,"shareUsage":false})", ".tmp"));
  }
  void TearDown() override {
    if (app > 0) {
      ::kill(app, SIGKILL);
      ::waitpid(app, nullptr, 0);
    }
  }
  std::string log() { return platform::read_file(data / "Diagnostics" / "log.txt").value_or(""); }

  // The region of an element in the frame of this library with the clip selected.
  Region region_of(const std::string& element) {
    std::string records = library_json_text({clip});
    const auto probe = test::run_probe(fmt::format(
        R"({{"window": [1200, 760], "scale": 1, "clips": {}, "selected": 0,
             "settings": {{"completedFirstRun": true}}}})",
        records));
    std::istringstream lines(probe.regions_tsv);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string name;
      Region r;
      if (std::getline(fields, name, '\t') && name == element &&
          fields >> r.x0 >> r.y0 >> r.x1 >> r.y1)
        return r;
    }
    ADD_FAILURE() << element << " is not in the frame";
    return {};
  }

  std::optional<double> stored_out_f() {
    const auto text = platform::read_file(data / "library.json");
    if (!text) return std::nullopt;
    auto records = parse_library_text(*text);
    if (!records || records->size() != 1) return std::nullopt;
    return records->front().out_f;
  }
  // Waits until library.json holds `out_f` (the save follows an edit within 0.5 s).
  bool stores_out_f(double out_f) {
    return eventually(
        [&] {
          const auto stored = stored_out_f();
          return stored && std::abs(*stored - out_f) < 1e-9;
        },
        3s);
  }
  void xdotool(const std::string& args) {
    ASSERT_EQ(std::system(("xdotool " + args).c_str()), 0) << args;
  }
};

TEST_F(TrimUndoEndToEnd, TheEndHandleSnapsToABeatAndUndoAndRedoFollowInTheLibrary) {
  app = spawn({zib_path}, work / "zib.log");
  ASSERT_TRUE(
      eventually([&] { return log().find("[launch] first frame") != std::string::npos; }, 10s))
      << log();
  const std::string found = test::shell_output(fmt::format(
      "xdotool search --sync --onlyvisible --pid {} --name 'ZIB Audio Recorder' | head -n1", app));
  ASSERT_FALSE(found.empty());
  const std::string wid = found.substr(0, found.find('\n'));
  test::raise_window(wid);

  const Region row = region_of("Row(0)");
  const Region handle = region_of("Handle(End)");
  const Region wave = region_of("Waveform");
  ASSERT_GT(wave.x1, wave.x0);
  // Each gesture waits until the window has drawn the last one's outcome.
  ASSERT_TRUE(test::wait_for_steady_picture(wid)) << log();
  xdotool(fmt::format("mousemove --window {} {} {} click 1", wid, int((row.x0 + row.x1) / 2),
                      int((row.y0 + row.y1) / 2)));
  ASSERT_TRUE(test::wait_for_steady_picture(wid)) << log();

  // Held at 0.76 of the clip: the nearest beat line is at 3 s, 0.75.
  const int hx = int((handle.x0 + handle.x1) / 2), hy = int((handle.y0 + handle.y1) / 2);
  const int target_x = int(wave.x0 + 0.76 * (wave.x1 - wave.x0));
  xdotool(fmt::format("mousemove --window {} {} {} mousedown 1", wid, hx, hy));
  for (int step = 1; step <= 8; ++step) {
    std::this_thread::sleep_for(40ms);
    xdotool(fmt::format("mousemove --window {} {} {}", wid, hx + (target_x - hx) * step / 8, hy));
  }
  std::this_thread::sleep_for(100ms);
  xdotool("mouseup 1");
  EXPECT_TRUE(stores_out_f(0.75)) << "outF " << stored_out_f().value_or(-1) << "\n" << log();

  xdotool("key ctrl+z");  // keys go to the window under the pointer
  EXPECT_TRUE(stores_out_f(1.0)) << "outF " << stored_out_f().value_or(-1) << "\n" << log();

  xdotool("key ctrl+shift+z");
  EXPECT_TRUE(stores_out_f(0.75)) << "outF " << stored_out_f().value_or(-1) << "\n" << log();
}

}  // namespace
}  // namespace zib
