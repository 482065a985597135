// The local HTTPS test server of scripts/services.d/30-https as the usage
// tests see it: its address, CA and request log, and the log's entries.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "platform/files.h"

namespace zib::test {

struct Server {
  std::string url, ca, log;
};

inline std::optional<Server> test_server() {
  const char* url = std::getenv("ZIB_TEST_HTTPS_URL");
  const char* ca = std::getenv("ZIB_TEST_HTTPS_CA");
  const char* log = std::getenv("ZIB_TEST_HTTPS_LOG");
  if (url == nullptr || ca == nullptr || log == nullptr) return std::nullopt;
  return Server{url, ca, log};
}

#define REQUIRE_SERVER(s)                                                             \
  auto s##_found = ::zib::test::test_server();                                        \
  if (!s##_found) GTEST_SKIP() << "no test HTTPS server (run scripts/with-services)"; \
  const ::zib::test::Server& s = *s##_found

// A target no other test uses, so its requests can be picked from the log.
inline std::string unique_target(std::string_view path) {
  static int counter = 0;
  auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  return std::string(path) + "?run=" + std::to_string(stamp) + "-" + std::to_string(++counter);
}

// The logged requests for `target`, in the order they came.
inline std::vector<json::Value> requests_for(const Server& s, const std::string& target) {
  std::vector<json::Value> found;
  std::istringstream lines(platform::read_file(s.log).value_or(""));
  for (std::string line; std::getline(lines, line);) {
    auto entry = json::parse(line);
    if (!entry || !entry->is_object()) continue;
    const json::Value* t = entry->find("target");
    if (t != nullptr && t->is_string() && t->as_string() == target) found.push_back(*entry);
  }
  return found;
}

inline std::optional<std::string> header(const json::Value& request, std::string_view name) {
  for (const json::Value& pair : request.find("headers")->as_array()) {
    const json::Array& kv = pair.as_array();
    if (kv.size() == 2 && kv[0].as_string() == name) return std::string(kv[1].as_string());
  }
  return std::nullopt;
}

}  // namespace zib::test
