// The real program (build/src/entry/zib under the service runner's display)
// checking a feed on the local HTTPS server, found through ZIB_UPDATE_FEED and
// trusted through ZIB_EXTRA_CA_FILE. Its installers must carry the maker's
// signature, which no test can make: an installer signed with a test key is
// downloaded when "Install update" is clicked and then refused, never run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <sstream>

#include "update/test_keys.h"
#include "update_harness.h"

namespace zib {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string zib_path = std::string(ZIB_BINARY_DIR) + "/src/entry/zib";

std::string run_text(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
    ::pclose(p);
  }
  return out;
}

struct ZibUpdate : test::UpdateServer {
  pid_t app = -1;
  fs::path data, marker;

  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (Xvfb)";
    if (run_text("command -v xdotool").empty()) GTEST_SKIP() << "needs xdotool";
    UpdateServer::SetUp();
    if (IsSkipped()) return;
    ::unsetenv("XDG_RUNTIME_DIR");
    data = env.root() / "appdata" / "ZIB Audio Recorder";
    fs::create_directories(data);
    ASSERT_TRUE(platform::write_replace(
        data / "settings.json", R"({"completedFirstRun":true,"shareUsage":false})", ".tmp"));
    marker = env.root() / "marker.txt";
  }
  void TearDown() override {
    if (app > 0) {
      ::kill(app, SIGKILL);
      ::waitpid(app, nullptr, 0);
    }
    UpdateServer::TearDown();
  }
  void start_app(const std::string& feed) {
    app = ::fork();
    if (app == 0) {
      int fd = ::open((env.root() / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 2);
      ::setenv("ZIB_UPDATE_FEED", feed.c_str(), 1);
      ::setenv("ZIB_EXTRA_CA_FILE", server->ca.c_str(), 1);
      ::execl(zib_path.c_str(), zib_path.c_str(), nullptr);
      ::_exit(127);
    }
    ASSERT_GT(app, 0);
  }
  std::string log() { return platform::read_file(data / "Diagnostics" / "log.txt").value_or(""); }
  std::string feed_with_test_signed_installer() {
    test::TestKeys keys;
    std::string body = "#!/bin/sh\necho \"$@\" > '" + marker.string() + "'\n";
    std::string setup = serve("setup.sh", body);
    return serve("appcast.xml",
                 R"(<rss xmlns:sparkle="x"><channel><item><description>Faster takes.</description>)"
                 R"(<enclosure url=")" +
                     url(setup) +
                     R"(" sparkle:version="31" )"
                     R"(sparkle:shortVersionString="1.6.0" sparkle:os="linux" length=")" +
                     std::to_string(body.size()) + R"(" sparkle:edSignature=")" +
                     keys.sign_base64(body) + R"(" /></item></channel></rss>)");
  }
};

TEST_F(ZibUpdate, TheWindowOffersTheBuildAndAnInstallerSignedByAnyoneElseNeverRuns) {
  start_app(url(feed_with_test_signed_installer()));
  // The first check comes 10 s after the start.
  ASSERT_TRUE(test::eventually(
      [&] { return log().find("[update] 1.6.0 (31) found") != std::string::npos; }, 30s))
      << log();
  std::string window;
  ASSERT_TRUE(test::eventually([&] {
    window = run_text("xdotool search --name '^Software Update$' 2>/dev/null | head -n1");
    return !window.empty();
  }));
  window.erase(window.find_last_not_of("\n") + 1);
  // WIDTH and HEIGHT of the window: the card is 560 logical pixels wide, and its
  // main button is centred 56 pixels above its bottom edge. The window grows to
  // the header, the notes panel of one line (26 + 24 + 26) and the button panel
  // once the notes have come.
  int width = 0, height = 0;
  double scale = 1;
  EXPECT_TRUE(test::eventually([&] {
    std::istringstream shell(run_text("xdotool getwindowgeometry --shell " + window));
    for (std::string line; std::getline(shell, line);) {
      if (line.starts_with("WIDTH=")) width = std::stoi(line.substr(6));
      if (line.starts_with("HEIGHT=")) height = std::stoi(line.substr(7));
    }
    scale = width / 560.0;
    return width > 0 && std::abs(height / scale - (192 + (76 + 24) + (80 + 24) + 16)) < 1;
  })) << width
      << " x " << height;
  ASSERT_GT(width, 0);
  int x = static_cast<int>(280 * scale), y = static_cast<int>(height - 56 * scale);
  run_text("xdotool mousemove --window " + window + " " + std::to_string(x) + " " +
           std::to_string(y) + " sleep 0.2 click 1");
  ASSERT_TRUE(test::eventually([&] {
    return log().find("[update] the download isn't the signed installer") != std::string::npos;
  })) << log();
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(::kill(app, 0), 0);  // still running
}

TEST_F(ZibUpdate, AFeedAddressWithoutHttpsIsRefused) {
  std::string feed = feed_with_test_signed_installer();
  std::string plain = "http://127.0.0.1:" + server->url.substr(server->url.rfind(':') + 1) + feed;
  start_app(plain);
  ASSERT_TRUE(test::eventually([&] {
    return log().find("[update] ZIB_UPDATE_FEED is not an https address") != std::string::npos;
  })) << log();
  ASSERT_TRUE(
      test::eventually([&] { return log().find("[update] the feed: ") != std::string::npos; }, 30s))
      << log();
  EXPECT_TRUE(test::requests_for(*server, feed).empty());
  EXPECT_EQ(log().find("found"), std::string::npos);
}

}  // namespace
}  // namespace zib
