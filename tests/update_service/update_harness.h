// The update tests' side of the local HTTPS server: files the test serves
// (feeds, notes pages, installers) in a folder of their own, the client that
// trusts the server's CA, a sink that records statuses, and the log.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "platform/files.h"
#include "platform/https.h"
#include "support/temp_env.h"
#include "update/status.h"
#include "usage_service/test_server.h"

namespace zib::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RecordingSink final : public UpdateStatusSink {
 public:
  std::function<void(const UpdateStatus&)> on_send;
  void send(UpdateStatus status) override {
    if (on_send) on_send(status);
    std::lock_guard lock(mutex_);
    statuses_.push_back(std::move(status));
  }
  void clear() {
    std::lock_guard lock(mutex_);
    statuses_.clear();
  }
  std::vector<UpdateStatus> statuses() const {
    std::lock_guard lock(mutex_);
    return statuses_;
  }
  std::vector<UpdateCode> codes() const {
    std::vector<UpdateCode> out;
    for (const UpdateStatus& s : statuses()) out.push_back(s.code);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<UpdateStatus> statuses_;
};

inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// One test's corner of the server: files under a folder named for the test.
struct UpdateServer : ::testing::Test {
  std::optional<Server> server = test_server();
  TempEnv env;
  fs::path files;
  std::string base_path;  // "/files/<folder>"
  std::shared_ptr<platform::HttpsClient> client;

  void SetUp() override {
    const char* dir = std::getenv("ZIB_TEST_HTTPS_FILES");
    if (!server || dir == nullptr)
      GTEST_SKIP() << "no test HTTPS server (run scripts/with-services)";
    auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    std::string folder = "t" + std::to_string(stamp) + "-" + std::to_string(::getpid());
    files = fs::path(dir) / folder;
    fs::create_directories(files);
    base_path = "/files/" + folder;
    platform::HttpsClientOptions options;
    options.extra_ca_file = server->ca;
    client = platform::make_https_client(options);
  }
  void TearDown() override {
    std::error_code ec;
    if (!files.empty()) fs::remove_all(files, ec);
  }

  // Serves `bytes` as `name`; returns its path on the server.
  std::string serve(const std::string& name, const std::string& bytes) {
    EXPECT_TRUE(platform::write_replace(files / name, bytes, ".tmp"));
    return base_path + "/" + name;
  }
  std::string url(const std::string& path) const { return server->url + path; }
  std::string log_text() const {
    return platform::read_file(diagnostics_dir() / "log.txt").value_or("");
  }
};

}  // namespace zib::test
