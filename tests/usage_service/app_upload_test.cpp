// The real program (build/src/entry/zib under the service runner's display)
// sending its stored usage queue to the local HTTPS test server, found through
// ZIB_USAGE_ENDPOINT and trusted through ZIB_EXTRA_CA_FILE.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "support/temp_env.h"
#include "test_server.h"
#include "usage/usage.h"

namespace zib {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string zib_path = std::string(ZIB_BINARY_DIR) + "/src/entry/zib";
constexpr std::string_view install_id = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Whether `done` became true before `limit` ran out, looking every 50 ms.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// A data folder past its first run with `queued` stored events, and the
// program started over it with the usage endpoint and CA of the test server.
struct AppUpload : ::testing::Test {
  test::TempEnv env;
  fs::path data = env.root() / "appdata" / "ZIB Audio Recorder";
  fs::path stats_file = data / "stats.json";
  fs::path error_file = env.root() / "stderr.txt";
  pid_t app = -1;

  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (Xvfb)";
    // The instance channel then lives in the abstract namespace, per data folder.
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  void TearDown() override {
    if (app > 0) {
      ::kill(app, SIGKILL);
      ::waitpid(app, nullptr, 0);
    }
  }

  void make_data_folder(bool share, std::size_t queued) {
    fs::create_directories(data);
    ASSERT_TRUE(platform::write_replace(data / "settings.json",
                                        std::string(R"({"completedFirstRun":true,"shareUsage":)") +
                                            (share ? "true" : "false") + "}",
                                        ".tmp"));
    Stats stats;
    stats.install = std::string(install_id);
    stats.share = share;
    stats.path = stats_file;
    stats.ready = true;
    for (std::size_t i = 0; i < queued; ++i) {
      json::Object props{{"secs", json::Value(static_cast<std::int64_t>(i))},
                         {"source", json::Value("all")}};
      auto event =
          build_usage_event("recording_done", props, std::string_view("2024-05-01T09:07:33Z"));
      ASSERT_TRUE(event);
      stats.queue.push_back(*event);
    }
    save_usage_state(stats);
    ASSERT_TRUE(fs::exists(stats_file));
  }

  void start_app(const test::Server& s, const std::string& endpoint) {
    app = ::fork();
    if (app == 0) {
      int fd = ::open(error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 2);
      ::setenv("ZIB_USAGE_ENDPOINT", endpoint.c_str(), 1);
      ::setenv("ZIB_EXTRA_CA_FILE", s.ca.c_str(), 1);
      ::execl(zib_path.c_str(), zib_path.c_str(), nullptr);
      ::_exit(127);
    }
    ASSERT_GT(app, 0);
  }

  // Ends the program as the session's end would; its exit status.
  int stop_app() {
    ::kill(app, SIGTERM);
    int status = 0;
    bool ended = eventually([&] { return ::waitpid(app, &status, WNOHANG) == app; }, 5s);
    if (!ended) return -1;
    app = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string stats_text() { return platform::read_file(stats_file).value_or(""); }
  std::string log() { return platform::read_file(data / "Diagnostics" / "log.txt").value_or(""); }
};

TEST_F(AppUpload, AStoredBacklogDrainsInBatchesAndLeavesAnEmptyQueue) {
  REQUIRE_SERVER(s);
  std::string target = test::unique_target("/api/e");
  make_data_folder(true, 119);
  start_app(s, s.url + target);

  // 119 stored events and the start's own "app_opened": 120 queued, a second apart.
  ASSERT_TRUE(eventually([&] { return test::requests_for(s, target).size() >= 3; }))
      << log() << platform::read_file(error_file).value_or("");
  std::vector<json::Value> seen = test::requests_for(s, target);
  std::vector<std::size_t> sizes;
  for (const json::Value& r : seen) {
    EXPECT_EQ(r.find("method")->as_string(), "POST");
    EXPECT_EQ(test::header(r, "Content-Type"), "application/json");
    EXPECT_EQ(test::header(r, "Cache-Control"), "no-cache");
    auto body = json::parse(r.find("body")->as_string());
    ASSERT_TRUE(body && body->is_object());
    EXPECT_EQ(body->find("install")->as_string(), install_id);
    sizes.push_back(body->find("events")->as_array().size());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{50, 50, 20}));
  auto last_body = json::parse(seen.back().find("body")->as_string());
  EXPECT_EQ(last_body->find("events")->as_array().back().find("e")->as_string(), "app_opened");

  // The last 204 empties the stored queue; the orderly end keeps it so.
  EXPECT_TRUE(eventually([&] {
    auto stored = parse_usage_state(stats_text());
    return stored && stored->queue.empty();
  })) << stats_text();
  EXPECT_EQ(stop_app(), 0);
  auto stored = parse_usage_state(stats_text());
  ASSERT_TRUE(stored) << stats_text();
  EXPECT_TRUE(stored->queue.empty());
  EXPECT_EQ(stored->tries, 0);
  EXPECT_EQ(stored->install, install_id);
  EXPECT_EQ(test::requests_for(s, target).size(), 3u);
}

TEST_F(AppUpload, WithSharingOffNothingIsSentAndStatsJsonStaysAsItWas) {
  REQUIRE_SERVER(s);
  std::string target = test::unique_target("/api/e");
  make_data_folder(false, 20);
  std::string before = stats_text();
  start_app(s, s.url + target);

  // The first attempt would come 2 s after the start, the next a second later.
  ASSERT_TRUE(
      eventually([&] { return log().find("[launch] first frame") != std::string::npos; }, 10s))
      << log();
  std::this_thread::sleep_for(4s);
  EXPECT_TRUE(test::requests_for(s, target).empty());
  EXPECT_EQ(stop_app(), 0);
  EXPECT_EQ(stats_text(), before);
}

// An address that is not https is refused (and said so in the log): the
// program falls back to its own service and nothing goes out in the clear.
TEST_F(AppUpload, APlainHttpEndpointIsIgnored) {
  REQUIRE_SERVER(s);
  make_data_folder(true, 3);
  std::string plain = "http" + s.url.substr(5) + test::unique_target("/api/e");
  start_app(s, plain);
  ASSERT_TRUE(
      eventually([&] { return log().find("[launch] first frame") != std::string::npos; }, 10s))
      << log();
  EXPECT_NE(log().find("[usage] ZIB_USAGE_ENDPOINT is not an https address; using "
                       "https://zib-audio.example/api/e"),
            std::string::npos)
      << log();
  EXPECT_EQ(stop_app(), 0);
}

}  // namespace
}  // namespace zib
