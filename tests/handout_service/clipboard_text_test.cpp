// Text another program put on the X clipboard reaches us through the shell's
// asynchronous read, answered on the loop that keeps running meanwhile.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "handout_service/desktop_harness.h"
#include "platform/shell.h"
#include "support/temp_env.h"

namespace zib {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ClipboardText, ReadsWhatAnotherProgramCopied) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0' || !test::tool_exists("xclip"))
    GTEST_SKIP() << "no X display or xclip";
  test::TempEnv env;
  const fs::path file = env.root() / "copied.txt";
  const std::string copied = "Riff \u00e9 \u266F 2";
  std::ofstream(file) << copied;
  // In the foreground, so that it is stopped (by its id) when the test ends.
  test::HelperProcess other({"xclip", "-selection", "clipboard", "-quiet", "-i", file.string()});

  auto loop = platform::create_event_loop();
  ASSERT_TRUE(loop);
  auto shell = platform::make_desktop_shell();
  std::optional<std::string> answer;
  int tries = 0;
  std::function<void(platform::EventLoop&)> ask = [&](platform::EventLoop& l) {
    auto proxy = l.proxy();
    shell->request_clipboard_text([&, proxy](std::optional<std::string> text) {
      // The other program may not hold the clipboard yet: ask again a little later.
      if (text == copied || ++tries >= 50) {
        answer = std::move(text);
        test::post_step(proxy, [](platform::EventLoop& l) { l.exit(); });
        return;
      }
      std::thread([proxy, &ask] {
        std::this_thread::sleep_for(100ms);
        test::post_step(proxy, ask);
      }).detach();
    });
  };
  test::ScriptedLoop script(ask);
  ASSERT_TRUE((*loop)->run(script));
  ASSERT_FALSE(script.timed_out);
  EXPECT_EQ(answer, copied);
}

}  // namespace
}  // namespace zib
