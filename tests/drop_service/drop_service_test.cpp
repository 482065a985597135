// End to end: the real program under Xvfb takes a folder dragged onto its
// window from another GTK program. xdotool holds the button on the source
// window and moves it in steps onto the main window, as a hand would; no
// window manager is needed, GTK's drag finds the window under the pointer.
// The folder holds a tagged MP3, a FLAC whose name carries the labels and a
// text file named like a WAV: two analysed clips come of it, each labelled
// and with a master at the file's own rate and length, and the third is
// reported as unreadable.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "handout_service/desktop_harness.h"
#include "model/library.h"
#include "platform/files.h"
#include "support/child_process.h"
#include "support/run_tool.h"
#include "support/temp_env.h"

namespace zib {
namespace {

using test::eventually;
using test::spawn;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string zib_path = std::string(ZIB_BINARY_DIR) + "/src/entry/zib";
const std::string here = std::string(ZIB_SOURCE_DIR) + "/tests/drop_service";

std::string quoted(const fs::path& p) {
  return test::shell_quote(p.string());
}

std::optional<std::string> extra_string(const Recording& r, const std::string& name) {
  auto it = r.extra.find(name);
  if (it == r.extra.end() || !it->second.is_string()) return std::nullopt;
  return it->second.as_string();
}

std::optional<std::int64_t> extra_int(const Recording& r, const std::string& name) {
  auto it = r.extra.find(name);
  if (it == r.extra.end()) return std::nullopt;
  return it->second.as_int64();
}

struct Source {
  std::string name;
  int rate;
  double seconds;
  std::string key;
  std::int64_t bpm;
};

struct DropEndToEnd : ::testing::Test {
  test::TempEnv env;
  fs::path data = env.root() / "appdata" / "ZIB Audio Recorder";
  fs::path work = env.root() / "work";
  fs::path dropped = work / "Loops";
  pid_t app = -1;

  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (Xvfb)";
    for (const char* tool : {"xdotool", "sox", "ffprobe", "ffmpeg"})
      if (!test::tool_exists(tool)) GTEST_SKIP() << "needs " << tool;
    if (test::shell_output("/usr/bin/python3 -c 'import gi, mutagen; print(1)' 2>/dev/null") !=
        "1\n")
      GTEST_SKIP() << "needs python3-gi and python3-mutagen";
    ::unsetenv("XDG_RUNTIME_DIR");  // the instance channel goes to the abstract namespace
    fs::create_directories(dropped);
  }
  void TearDown() override {
    if (app > 0) {
      ::kill(app, SIGKILL);
      ::waitpid(app, nullptr, 0);
    }
  }
  std::string log() { return platform::read_file(data / "Diagnostics" / "log.txt").value_or(""); }

  void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

  // A tone made by sox, encoded by ffmpeg into the dropped folder.
  void make_audio(const Source& s) {
    const fs::path tone = work / (s.name + ".tone.wav");
    run(fmt::format("sox -q -n -r {} -c 2 -b 16 {} synth {} sine 330 vol 0.5", s.rate, quoted(tone),
                    s.seconds));
    run(fmt::format("ffmpeg -v error -y -i {} {}", quoted(tone), quoted(dropped / s.name)));
  }

  std::vector<Recording> clips() {
    const auto text = platform::read_file(data / "library.json");
    if (!text) return {};
    auto records = parse_library_text(*text);
    return records ? *records : std::vector<Recording>{};
  }
};

TEST_F(DropEndToEnd, AFolderDraggedOntoTheWindowBecomesLabelledAnalysedClips) {
  const std::vector<Source> sources{
      {"loop.mp3", 44100, 2.0, "F♯ minor", 128},         // labels from its ID3 tag
      {"Pad_Am_90bpm.flac", 48000, 1.5, "A minor", 90},  // labels from its name
  };
  for (const Source& s : sources) make_audio(s);
  run(
      fmt::format("/usr/bin/python3 -c \"import sys; from mutagen.id3 import ID3, TBPM, TKEY; "
                  "t = ID3(sys.argv[1]); t.add(TBPM(encoding=3, text='128')); "
                  "t.add(TKEY(encoding=3, text='F#m')); t.save()\" {}",
                  quoted(dropped / "loop.mp3")));
  ASSERT_TRUE(platform::write_replace(dropped / "broken.wav", "not audio at all\n", ".tmp"));

  fs::create_directories(data);
  ASSERT_TRUE(platform::write_replace(data / "settings.json",
                                      R"({"completedFirstRun":true,"shareUsage":false})", ".tmp"));
  app = spawn({zib_path}, work / "zib.log");
  ASSERT_TRUE(
      eventually([&] { return log().find("[launch] first frame") != std::string::npos; }, 10s))
      << log();
  std::string window = test::shell_output(fmt::format(
      "xdotool search --sync --onlyvisible --pid {} --name 'ZIB Audio Recorder' | head -n1", app));
  window = window.substr(0, window.find('\n'));
  ASSERT_FALSE(window.empty());
  // "X=.. Y=.. WIDTH=.. HEIGHT=.." of the main window, in screen pixels.
  const std::string geometry =
      test::shell_output(fmt::format("xdotool getwindowgeometry --shell {}", window));
  auto field = [&](const std::string& name) {
    const auto at = geometry.find(name + "=");
    return at == std::string::npos ? -1 : std::atoi(geometry.c_str() + at + name.size() + 1);
  };
  const int x = field("X"), y = field("Y"), width = field("WIDTH"), height = field("HEIGHT");
  ASSERT_GT(width, 0) << geometry;

  // The source sits right of the main window, clear of it.
  const int source_x = x + width + 40, source_y = y + 40;
  test::HelperProcess source({"/usr/bin/python3", here + "/drag_source.py",
                              std::to_string(source_x), std::to_string(source_y),
                              dropped.string()});
  ASSERT_EQ(source.read_line(), "ready");
  std::this_thread::sleep_for(300ms);
  const int from_x = source_x + 100, from_y = source_y + 100;
  const int to_x = x + width / 2, to_y = y + height / 2;
  std::string gesture =
      fmt::format("xdotool mousemove {} {} sleep 0.2 mousedown 1 sleep 0.2", from_x, from_y);
  constexpr int steps = 12;
  for (int i = 1; i <= steps; ++i)
    gesture += fmt::format(" mousemove {} {} sleep 0.05", from_x + (to_x - from_x) * i / steps,
                           from_y + (to_y - from_y) * i / steps);
  run(gesture + " sleep 0.3 mouseup 1");
  EXPECT_EQ(source.read_line(), "sent") << log();

  // Both clips are listed, labelled, and analysed afterwards.
  auto analysed = [&] {
    const auto list = clips();
    std::size_t done = 0;
    for (const Recording& r : list) done += r.analysis_version.has_value() ? 1 : 0;
    return list.size() == sources.size() && done == sources.size();
  };
  ASSERT_TRUE(eventually(analysed, 90s)) << log();
  const std::vector<Recording> list = clips();
  const std::string text = log();
  for (const Source& s : sources) {
    SCOPED_TRACE(s.name);
    const Recording* clip = nullptr;
    for (const Recording& r : list)
      if (r.title == fs::path(s.name).stem().string()) clip = &r;
    ASSERT_NE(clip, nullptr) << platform::read_file(data / "library.json").value_or("");
    EXPECT_EQ(extra_string(*clip, "labelKey"), s.key);
    EXPECT_EQ(extra_int(*clip, "labelBPM"), s.bpm);
    EXPECT_NE(text.find("[drop] kept " + s.name), std::string::npos) << text;

    // The master at the file's own rate, as long as the tone it was made from.
    const fs::path master = data / "Recordings" / clip->master_file;
    const std::string stream = test::shell_output(
        fmt::format("ffprobe -v error -show_entries stream=sample_rate,channels -of csv=p=0 {}",
                    quoted(master)));
    EXPECT_EQ(stream, fmt::format("{},2\n", s.rate));
    const std::string frames = test::shell_output(fmt::format(
        "ffprobe -v error -select_streams a:0 -show_entries packet=duration -of csv=p=0 {} "
        "| awk '{{n += $1}} END {{print n}}'",
        quoted(master)));
    EXPECT_EQ(std::atoll(frames.c_str()), std::llround(s.seconds * s.rate)) << frames;
  }

  // The unreadable file is named in the summary, and nothing is left half made.
  EXPECT_NE(text.find("[drop] broken.wav: Unreadable"), std::string::npos) << text;
  EXPECT_TRUE(!fs::exists(data / "Importing") || fs::is_empty(data / "Importing"));
}

}  // namespace
}  // namespace zib
