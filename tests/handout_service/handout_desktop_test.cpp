// Hand-outs on a real desktop: the GTK clipboard read back by xclip, a Copy of
// a fixture clip through the whole application, ShowItems on the session bus,
// and a drag out of our window onto another program's drop target.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <regex>

#include "app/app.h"
#include "app/handout.h"
#include "caf/caf.h"
#include "handout_service/desktop_harness.h"
#include "log/log.h"
#include "platform/folders.h"
#include "platform/shell.h"
#include "support/temp_env.h"
#include "support/tone_master.h"

namespace zib {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::post_step;
using test::run_then;
using test::ScriptedLoop;

// The helper scripts are found through the source directory fixed at build time, so the tests
// don't depend on the directory they are started from.
const std::string kHere = ZIB_SOURCE_DIR "/tests/handout_service";

// An empty DISPLAY counts as no display, just like an unset one, so the tests skip instead of
// failing on a machine without a screen.
bool desktop_present() {
  const char* display = std::getenv("DISPLAY");
  return display != nullptr && *display != '\0';
}

// A failed creation becomes a null pointer, which lets callers stop with one ASSERT_TRUE; on
// success the loop is moved out and the caller owns it.
std::unique_ptr<platform::EventLoop> make_loop() {
  auto loop = platform::create_event_loop();
  if (!loop) return nullptr;
  return std::move(*loop);
}

// Callers care about the path and not the sound, so four bytes of content are enough. The
// temporary stream closes at the end of its statement, so the bytes are written before the path is
// returned.
fs::path make_file(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "RIFF";
  return path;
}

TEST(Clipboard, AFileGoesOnAsPercentEncodedUris) {
  if (!desktop_present() || !test::tool_exists("xclip")) GTEST_SKIP() << "no X display or xclip";
  test::TempEnv env;
  const fs::path file = make_file(env.root() / "x" / "Clip %é - F#min 120 bpm.wav");
  // The expected URI is spelled out by hand instead of being built with the platform's own
  // encoder: space gives %20, the percent sign %25, é its two UTF-8 bytes %C3%A9 and # gives %23,
  // while the hyphen and the dot stay. The root is inserted as it is, so it must hold no character
  // that needs escaping.
  const std::string uri =
      "file://" + (env.root() / "x").string() + "/Clip%20%25%C3%A9%20-%20F%23min%20120%20bpm.wav";
  auto loop = make_loop();
  ASSERT_TRUE(loop);
  auto shell = platform::make_desktop_shell();
  std::optional<std::string> targets, uri_list, gnome, text;
  auto read = [](const char* target) {
    return std::vector<std::string>{"xclip", "-selection", "clipboard", "-t", target, "-o"};
  };
  // The four reads are chained, each started from the callback of the one before, and the last one
  // ends the loop. The results are captured by reference because they outlive the blocking run;
  // the proxy is copied because it is a local of a callback that has returned by then.
  ScriptedLoop script([&](platform::EventLoop& l) {
    // A failed assertion here leaves only the callback, not the test: no read is started, and the
    // loop then runs until its time limit.
    ASSERT_TRUE(shell->copy_file_to_clipboard(file));
    auto proxy = l.proxy();
    run_then(proxy, read("TARGETS"), [&, proxy](platform::EventLoop&, auto out) {
      targets = out;
      run_then(proxy, read("text/uri-list"), [&, proxy](platform::EventLoop&, auto out) {
        uri_list = out;
        run_then(proxy, read("x-special/gnome-copied-files"),
                 [&, proxy](platform::EventLoop&, auto out) {
                   gnome = out;
                   run_then(proxy, read("UTF8_STRING"), [&](platform::EventLoop& l, auto out) {
                     text = out;
                     l.exit();
                   });
                 });
      });
    });
  });
  ASSERT_TRUE(loop->run(script));
  // Checked before the results, since a loop that ran out of time may have left some of them
  // empty.
  ASSERT_FALSE(script.timed_out);
  ASSERT_TRUE(targets);
  EXPECT_NE(targets->find("text/uri-list"), std::string::npos);
  EXPECT_NE(targets->find("x-special/gnome-copied-files"), std::string::npos);
  // The two list formats differ in their ends: text/uri-list closes each line with CR LF, while
  // the GNOME form is the word copy, a newline and the URI with nothing after it. The plain text
  // is the unescaped path.
  EXPECT_EQ(uri_list, uri + "\r\n");
  EXPECT_EQ(gnome, "copy\n" + uri);
  EXPECT_EQ(text, file.string());
}

using test::write_master;

TEST(CopyEndToEnd, AFixtureClipReachesTheClipboardAsATaggedWav) {
  if (!desktop_present() || !test::tool_exists("xclip")) GTEST_SKIP() << "no X display or xclip";
  test::TempEnv env;
  auto loop = make_loop();
  ASSERT_TRUE(loop);
  AppState app = new_app(loop->proxy(), system_ports());
  Recording clip;
  clip.id = "ABCDEF01-2345-4678-9ABC-DEF012345678";
  clip.title = "Clip 7";
  clip.created_at = "2024-01-01T00:00:00Z";
  clip.duration = 4;
  clip.master_file = clip.id + ".caf";
  clip.bpm = 120;
  clip.key = "A minor";
  fs::create_directories(recordings_dir());
  write_master(recordings_dir() / clip.master_file, clip.duration);
  app.library.records.push_back(clip);

  std::optional<std::string> first_uri, second_uri;
  bool served_at_once = false;
  ScriptedLoop script([&](platform::EventLoop&) { hand_out_clip(app, 0, handout::Copy{}); });
  auto read_uri =
      std::vector<std::string>{"xclip", "-selection", "clipboard", "-t", "text/uri-list", "-o"};
  // The harness passes its own steps here too after running them, so the cast is what tells the
  // application's events from the steps. Each application event is handled first and the resulting
  // state is looked at afterwards.
  script.forward = [&](platform::EventLoop& l, std::unique_ptr<platform::UserEvent> e) {
    auto* event = dynamic_cast<AppEvent*>(e.get());
    if (event == nullptr) return;
    handle_app_event(app, l, std::move(*event));
    if (first_uri || !app.export_flash || app.export_flash->text != "Copied") return;
    // The empty string marks the first read as begun, so that further application events arriving
    // while xclip runs don't start it again.
    first_uri = "";
    run_then(l.proxy(), read_uri, [&, read_uri](platform::EventLoop& l, auto out) {
      first_uri = out.value_or("");
      // The old flash is cleared so that a "Copied" seen below can only come from the second
      // request. The check runs in the same step, before the loop can deliver another event, so it
      // holds only if the clip was handed out without waiting for a render.
      app.export_flash.reset();
      hand_out_clip(app, 0, handout::Copy{});
      served_at_once = app.export_flash && app.export_flash->text == "Copied" &&
                       !app.handout.pending && app.handout.cache.in_flight.empty();
      run_then(l.proxy(), read_uri, [&](platform::EventLoop& l, auto out) {
        second_uri = out;
        l.exit();
      });
    });
  };
  ASSERT_TRUE(loop->run(script));
  ASSERT_FALSE(script.timed_out);
  ASSERT_TRUE(first_uri);
  const fs::path file = app.handout.cache.cached.at(clip.id).file;
  EXPECT_EQ(*first_uri, platform::file_uri(file) + "\r\n");
  EXPECT_TRUE(first_uri->starts_with("file:///")) << *first_uri;
  // Title, key and tempo make up the name: "Clip 7", "A minor" shortened to "Amin" and 120 give
  // "Clip 7 - Amin 120 bpm.wav", with each space written as %20.
  EXPECT_TRUE(first_uri->ends_with("/Clip%207%20-%20Amin%20120%20bpm.wav\r\n")) << *first_uri;
  EXPECT_TRUE(served_at_once);
  EXPECT_EQ(second_uri, first_uri);
  EXPECT_TRUE(fs::exists(file));
  // Two independent programs read the result: ffprobe must accept the file, and sndfile-info must
  // report the clip's tempo of 120 from it.
  EXPECT_TRUE(test::run_tool({"ffprobe", "-v", "error", file.string()}));
  auto info = test::run_tool({"sndfile-info", file.string()}).value_or("");
  EXPECT_TRUE(std::regex_search(info, std::regex(R"(Tempo\s*:\s*120\.0)"))) << info;
}

TEST(FileManager, ShowItemsReachesTheFileManagerOnTheSessionBus) {
  if (!desktop_present() || std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
    GTEST_SKIP() << "no X display or session bus";
  }
  test::TempEnv env;
  const fs::path record = env.root() / "shown.txt";
  test::HelperProcess manager({"/usr/bin/python3", kHere + "/file_manager.py", record.string()});
  // Waiting for this line keeps the reveal from being sent before the helper has announced itself.
  // A timeout gives an empty optional, which doesn't equal "ready" and stops the test.
  ASSERT_EQ(manager.read_line(), "ready");
  const fs::path file = make_file(env.root() / "Clips" / "Song #1.wav");
  auto loop = make_loop();
  ASSERT_TRUE(loop);
  auto shell = platform::make_desktop_shell();
  ScriptedLoop script([&](platform::EventLoop& l) {
    shell->reveal_file(file);
    auto proxy = l.proxy();
    // The call is asynchronous; look for its record a little later.
    std::thread([proxy, record] {
      // Up to 100 polls of 50 ms give the call about five seconds. The extra pause after the file
      // appears leaves its writer time to finish the line. The exit is posted either way, so a
      // missing record shows up below as an empty line.
      for (int i = 0; i < 100 && !fs::exists(record); ++i) std::this_thread::sleep_for(50ms);
      std::this_thread::sleep_for(50ms);
      post_step(proxy, [](platform::EventLoop& l) { l.exit(); });
    }).detach();
  });
  ASSERT_TRUE(loop->run(script));
  std::ifstream in(record);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "file://" + (env.root() / "Clips").string() + "/Song%20%231.wav");
}

TEST(DragOut, AFileDraggedOntoAnotherProgramArrivesAsItsUri) {
  if (!desktop_present() || !test::tool_exists("xdotool")) GTEST_SKIP() << "no X or xdotool";
  test::TempEnv env;
  const fs::path file = make_file(env.root() / "r" / "Clip 3 - F#min 120 bpm.wav");
  test::HelperProcess target({"/usr/bin/python3", kHere + "/drop_target.py", "900", "100"});
  ASSERT_EQ(target.read_line(), "ready");
  auto loop = make_loop();
  ASSERT_TRUE(loop);
  auto shell = platform::make_desktop_shell();
  std::unique_ptr<platform::Window> window;
  // Stays empty until the drag reports its end, so a drag that never finished is told apart from
  // one that was refused.
  std::optional<bool> dropped;
  ScriptedLoop script([&](platform::EventLoop& l) {
    platform::WindowAttributes a;
    a.title = "drag source";
    a.width = 300;
    a.height = 200;
    // At (100, 100) with a size of 300 by 200 the window is asked to cover x 100 to 400 and y 100
    // to 300, so the press at (200, 180) falls inside it.
    a.position = platform::PixelPoint{100, 100};
    auto made = l.create_window(a);
    ASSERT_TRUE(made);
    window = std::move(*made);
    auto proxy = l.proxy();
    // Press on our window once it is mapped, then start the drag while held.
    std::thread([proxy] {
      std::this_thread::sleep_for(700ms);
      (void)test::run_tool(
          {"xdotool", "mousemove", "200", "180", "sleep", "0.2", "mousedown", "1"});
      std::this_thread::sleep_for(200ms);
      // The step itself does nothing. It matters because the harness hands each step on to
      // `forward` after running it, and that is where the drag is started, on the loop's thread.
      post_step(proxy, [](platform::EventLoop&) {});
    }).detach();
  });
  bool pressed = false;
  script.forward = nullptr;
  auto drag_when_pressed = [&](platform::EventLoop& l) {
    // The final step that ends the loop also passes through `forward`; without this guard it would
    // start a second drag.
    if (pressed) return;
    pressed = true;
    platform::DragImage image;
    image.width = image.height = 8;
    image.rgba.assign(8 * 8 * 4, 200);
    const bool started = shell->drag_file_out(*window, file, image, [&](bool ok) { dropped = ok; });
    EXPECT_TRUE(started);
    auto proxy = l.proxy();
    // The pointer is moved from another thread so that the loop can go on serving the drag. It
    // travels in stages, from (400, 200) to (1000, 200) and (1010, 210), before the button is let
    // go.
    std::thread([proxy] {
      (void)test::run_tool({"xdotool", "mousemove", "400", "200", "sleep", "0.3", "mousemove",
                            "1000", "200", "sleep", "0.3", "mousemove", "1010", "210", "sleep",
                            "0.5", "mouseup", "1"});
      std::this_thread::sleep_for(1500ms);
      post_step(proxy, [](platform::EventLoop& l) { l.exit(); });
    }).detach();
  };
  script.forward = [&](platform::EventLoop& l, std::unique_ptr<platform::UserEvent>) {
    drag_when_pressed(l);
  };
  ASSERT_TRUE(loop->run(script));
  // The line waits in the pipe, so it can still be read after the loop has ended.
  EXPECT_EQ(target.read_line(3000ms), platform::file_uri(file));
  EXPECT_EQ(dropped, true);
}

}  // namespace
}  // namespace zib

namespace zib {
namespace {

// The whole drag-out of a clip from the main window: its render is made first
// (a Drag request while the button is held), then the drag ends on a drop
// target (or is cancelled with Escape).
class ClipDragOut : public ::testing::Test {
 protected:
  // A skip or a failed assertion in SetUp keeps the test body from running, so the tests can use
  // `loop` and `app` without checking them.
  void SetUp() override {
    if (!desktop_present() || !test::tool_exists("xdotool")) GTEST_SKIP() << "no X or xdotool";
    loop = make_loop();
    ASSERT_TRUE(loop);
    app = std::make_unique<AppState>(new_app(loop->proxy(), system_ports()));
    Recording clip;
    clip.id = "DDDDDDDD-0000-4000-8000-000000000001";
    clip.title = "Clip 9";
    clip.created_at = "2024-01-01T00:00:00Z";
    clip.duration = 2;
    clip.master_file = clip.id + ".caf";
    clip.bpm = 100;
    fs::create_directories(recordings_dir());
    write_master(recordings_dir() / clip.master_file, clip.duration);
    app->library.records.push_back(clip);
    app->selected = 0;
  }

  // Presses on the main window, drags the clip out, then runs `gesture`
  // (xdotool arguments) while the drag is under way.
  void drag(std::vector<std::string> gesture) {
    bool started = false;
    ScriptedLoop script([&](platform::EventLoop& l) {
      show_main_window(*app, l);
      // The request is made before any real button press: the flag is set by hand, and xdotool
      // presses only once the drag is armed.
      app->handout.drag_out_started = true;
      hand_out_clip(*app, 0, handout::Drag{0});
    });
    script.forward = [&](platform::EventLoop& l, std::unique_ptr<platform::UserEvent> e) {
      if (auto* event = dynamic_cast<AppEvent*>(e.get()))
        handle_app_event(*app, l, std::move(*event));
      // Looked at after each event, since the render finishes at no fixed time. `started` keeps
      // later events from launching a second gesture.
      if (started || !app->handout.drag_out_armed) return;
      started = true;
      // The position is read on the loop's thread and copied into the worker. The press is
      // relative to it: a window at (100, 50) is pressed at (400, 450).
      const platform::PixelPoint at = app->main_window->outer_position();
      auto proxy = l.proxy();
      std::thread([this, proxy, at, gesture] {
        std::this_thread::sleep_for(500ms);
        (void)test::run_tool({"xdotool", "mousemove", std::to_string(at.x + 300),
                              std::to_string(at.y + 400), "sleep", "0.2", "mousedown", "1"});
        std::this_thread::sleep_for(200ms);
        // Posted instead of called directly, because the application's state belongs to the loop's
        // thread.
        post_step(proxy, [this](platform::EventLoop&) { drag_clip_out(*app, 0); });
        std::this_thread::sleep_for(200ms);
        std::vector<std::string> argv{"xdotool"};
        argv.insert(argv.end(), gesture.begin(), gesture.end());
        (void)test::run_tool(argv);
        std::this_thread::sleep_for(1500ms);
        post_step(proxy, [](platform::EventLoop& l) { l.exit(); });
      }).detach();
    };
    ASSERT_TRUE(loop->run(script));
    // If the drag was never armed, no gesture ran and the loop merely reached its limit; this
    // turns that into a failure.
    ASSERT_TRUE(started);
  }

  // Members are destroyed in reverse order: the application goes before the loop whose proxy it
  // was given, and the temporary environment goes last.
  test::TempEnv env;
  std::unique_ptr<platform::EventLoop> loop;
  std::unique_ptr<AppState> app;
};

TEST_F(ClipDragOut, DroppedOnAnotherProgramItGetsTheHandedOutFile) {
  test::HelperProcess target({"/usr/bin/python3", kHere + "/drop_target.py", "1600", "300"});
  ASSERT_EQ(target.read_line(), "ready");
  drag({"mousemove", "900", "400", "sleep", "0.3", "mousemove", "1700", "400", "sleep", "0.3",
        "mousemove", "1710", "410", "sleep", "0.5", "mouseup", "1"});
  const fs::path file = app->handout.cache.cached.at(app->library.records[0].id).file;
  // The file lies exactly three levels down: two nested directories, then the file itself. The
  // .kept marker is expected beside it.
  EXPECT_EQ(file.parent_path().parent_path().parent_path(), handed_out_dir());
  EXPECT_TRUE(fs::exists(file.parent_path() / ".kept"));
  EXPECT_EQ(target.read_line(3000ms), platform::file_uri(file));
  const std::string log = read_log_tail();
  EXPECT_NE(log.find("[export] dragging " + file.string()), std::string::npos);
  EXPECT_NE(log.find("[export] drag dropped"), std::string::npos);
}

TEST_F(ClipDragOut, EscapeCancelsTheDrag) {
  // Escape comes while the button is still down, and the release follows only afterwards. The log
  // must therefore show a cancel and no drop, even though the button is let go in the end.
  drag(
      {"mousemove", "900", "400", "sleep", "0.3", "key", "Escape", "sleep", "0.3", "mouseup", "1"});
  const std::string log = read_log_tail();
  EXPECT_NE(log.find("[export] drag cancelled"), std::string::npos);
  EXPECT_EQ(log.find("[export] drag dropped"), std::string::npos);
}

}  // namespace
}  // namespace zib
