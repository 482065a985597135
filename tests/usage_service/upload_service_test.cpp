// The HTTPS client and the usage upload against the local test server
// (scripts/services.d/30-https): real TLS with a CA made for the run, real
// sender threads, and the server's log of what arrived.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/https.h"
#include "support/temp_env.h"
#include "test_server.h"
#include "usage/upload.h"

namespace zib {
namespace {

using namespace std::chrono_literals;
using platform::HttpsErrorKind;
using platform::HttpsRequest;

using test::header;
using test::requests_for;
using test::Server;
using test::unique_target;

// Each call makes a new client that accepts the test server's CA.
std::shared_ptr<platform::HttpsClient> trusting_client(const Server& s) {
  return platform::make_https_client({std::filesystem::path(s.ca)});
}

// The defaults are ten seconds and 1 << 20 = 1,048,576 bytes. The redirect limit stays at whatever
// HttpsRequest starts with.
platform::HttpsResult get(platform::HttpsClient& client, std::string url,
                          std::chrono::milliseconds timeout = 10s, std::size_t max_body = 1 << 20) {
  HttpsRequest r;
  r.url = std::move(url);
  r.timeout = timeout;
  r.max_body_bytes = max_body;
  return client.send(r);
}

// A result holds a value whenever the server answered, so a 503 is a value and not an error. A
// body over the limit is an error, not a shortened body.
TEST(HttpsClient, AnswersStatusesAndBoundedBodies) {
  REQUIRE_SERVER(s);
  auto client = trusting_client(s);
  auto ok = get(*client, s.url + "/bytes/5");
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "xxxxx");
  auto server_error = get(*client, s.url + "/status/503");
  ASSERT_TRUE(server_error);
  EXPECT_EQ(server_error->status, 503);

  // The body of 100,000 bytes is a hundred times the limit passed here.
  auto large = get(*client, s.url + "/bytes/100000", 10s, 1000);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().kind, HttpsErrorKind::too_large);
}

// The kinds matter to the upload: an unreachable server leaves the count of tries alone, as the
// upload tests below show. A refused port and a name that cannot resolve (.invalid is reserved for
// that) both belong to it, while a connection the server closes does not.
TEST(HttpsClient, TellsTheUnreachableNetworkFromOtherFaults) {
  REQUIRE_SERVER(s);
  auto client = trusting_client(s);
  struct Case {
    std::string url;
    std::chrono::milliseconds timeout;
    HttpsErrorKind kind;
  } cases[] = {
      {"https://127.0.0.1:1/api/e", 10s, HttpsErrorKind::unreachable},  // refused
      {"https://host.invalid/api/e", 10s, HttpsErrorKind::unreachable},
      {s.url + "/sleep/3/api/e", 500ms, HttpsErrorKind::timed_out},
      {s.url + "/close/api/e", 10s, HttpsErrorKind::other},
      {"http://127.0.0.1:1/api/e", 10s, HttpsErrorKind::other},  // never plain http
  };
  for (const Case& c : cases) {
    auto r = get(*client, c.url, c.timeout);
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().kind, c.kind) << c.url << ": " << r.error().text;
  }
}

TEST(HttpsClient, FollowsOnlyHttpsRedirectsAndOnlyAsManyAsAllowed) {
  REQUIRE_SERVER(s);
  auto client = trusting_client(s);
  HttpsRequest r;
  r.max_redirects = 2;
  r.url = s.url + "/redirect/https/status/201";
  auto followed = client->send(r);
  ASSERT_TRUE(followed) << followed.error().text;
  EXPECT_EQ(followed->status, 201);

  // The first path fails on its plain http target although hops are left. The second needs three
  // hops where two are allowed.
  for (std::string path :
       {"/redirect/http/status/201", "/redirect/https/redirect/https/redirect/https/x"}) {
    r.url = s.url + path;
    auto refused = client->send(r);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error().kind, HttpsErrorKind::other) << path;
  }
  // Without redirects allowed, the 302 itself is the answer.
  r.max_redirects = 0;
  r.url = s.url + "/redirect/https/status/201";
  auto answer = client->send(r);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 302);
}

TEST(HttpsClient, VerifiesTheServerAgainstTheTrustedCAs) {
  REQUIRE_SERVER(s);
  // The system store alone does not know the test CA.
  auto untrusting = platform::make_https_client();
  // The server is up and reachable, so the failure has to be reported as tls and not as
  // unreachable.
  auto r = get(*untrusting, s.url + "/api/e");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpsErrorKind::tls);

  // The program takes the extra CA from its environment; the certificate
  // names 127.0.0.1 and localhost.
  ::setenv("ZIB_EXTRA_CA_FILE", s.ca.c_str(), 1);
  // The variable is read while the options are built and cleared before the request, so the client
  // must already hold the CA setting and later tests do not inherit it.
  auto from_environment = platform::make_https_client(platform::https_options_from_environment());
  ::unsetenv("ZIB_EXTRA_CA_FILE");
  std::string port = s.url.substr(s.url.rfind(':'));
  auto by_name = get(*from_environment, "https://localhost" + port + "/api/e");
  ASSERT_TRUE(by_name) << by_name.error().text;
  EXPECT_EQ(by_name->status, 204);
}

// The upload step driven as the UI thread would drive it, each batch sent by
// the real sender on a thread of its own, its result awaited before the next
// step (as the event that carries it would wake the loop).
class LiveUploads {
 public:
  // Fills the state by hand and saves it, so file() has a starting text to compare with. The first
  // batch falls due two seconds into the made-up clock.
  LiveUploads(const Server& s, std::string endpoint, std::size_t queued)
      : client_(trusting_client(s)), endpoint_(std::move(endpoint)) {
    stats.install = "0f8fad5b-d9cb-469f-a165-70867728950e";
    stats.path = env_.root() / "stats.json";
    stats.ready = true;
    json::Object props;
    for (std::size_t i = 0; i < queued; ++i) {
      props["secs"] = json::Value(static_cast<std::int64_t>(i));
      stats.queue.push_back(
          *build_usage_event("recording_done", props, std::string_view("2024-05-01T09:07:33Z")));
    }
    save_usage_state(stats);
    next_at_ = now_ + 2s;
  }

  // Steps until nothing more is due within `span`; the number of batches sent.
  int run_for(std::chrono::seconds span) {
    // Measured on now_, which moves only by jumps in this loop, so a span of an hour takes no real
    // hour.
    platform::Instant end = now_ + span;
    int batches = 0;
    while (true) {
      // A promise can be set only once, so each round needs its own. It is shared because the
      // sender's thread may still hold it after the loop has moved on.
      auto arrived =
          std::make_shared<std::promise<std::pair<std::uint64_t, std::optional<UploadResult>>>>();
      bool sent = false;
      auto wake = usage_upload_step(
          stats, UploadSchedule{endpoint_, 60.0, next_at_, in_flight_}, now_,
          [&](std::uint64_t id, std::string body) {
            // Set during the step itself, not on the new thread, so it can be read without a lock
            // once the step returns.
            sent = true;
            auto reply =
                std::make_shared<UploadReply>([arrived, id](std::optional<UploadResult> r) {
                  arrived->set_value({id, r});
                });
            // The thread is detached and may outlive this object, so it captures its own copies of
            // the client pointer and the endpoint, and no reference to a member.
            std::thread([client = client_, endpoint = endpoint_, body = std::move(body), reply] {
              upload_usage_batch(*client, endpoint, body, std::move(*reply));
            }).detach();
            return true;
          });
      if (sent) {
        ++batches;
        // Blocks until the sender's thread has replied, which keeps batches strictly one after
        // another.
        auto [id, result] = arrived->get_future().get();
        results.push_back(result);
        // The id goes back with the result so that it can be matched with the batch in flight.
        receive_upload_result(in_flight_, id, result);
        // Steps again at the same now_, so the step deals with the result before the clock moves.
        continue;
      }
      // A wake exactly at end still runs, because only a later one stops the loop.
      if (!wake || *wake > end) return batches;
      // A wake already past must not turn the clock back.
      now_ = std::max(now_, *wake);
    }
  }
  // Reads the disk and not the stats member, so a test can tell whether a change was saved.
  std::string file() const { return platform::read_file(stats.path).value_or(""); }

  Stats stats;
  std::vector<std::optional<UploadResult>> results;

 private:
  test::TempEnv env_;
  std::shared_ptr<platform::HttpsClient> client_;
  std::string endpoint_;
  // A made-up clock; its starting value matters only as the base for the spans added to it.
  platform::Instant now_ = platform::Instant(1000h);
  std::optional<platform::Instant> next_at_;
  std::optional<UploadInFlight> in_flight_;
};

TEST(UsageUploadService, ABacklogArrivesAsFiftyFiftyAndTwentyWithTheJsonHeaders) {
  REQUIRE_SERVER(s);
  std::string target = unique_target("/api/e");
  LiveUploads u(s, s.url + target, 120);
  // The hour leaves ample room for a fourth batch to show up if anything were still due.
  EXPECT_EQ(u.run_for(1h), 3);

  std::vector<json::Value> seen = requests_for(s, target);
  ASSERT_EQ(seen.size(), 3u);
  std::vector<std::size_t> sizes;
  for (const json::Value& r : seen) {
    EXPECT_EQ(r.find("method")->as_string(), "POST");
    EXPECT_EQ(header(r, "Content-Type"), "application/json");
    EXPECT_EQ(header(r, "Cache-Control"), "no-cache");
    EXPECT_EQ(header(r, "User-Agent"), std::nullopt);
    std::string body(r.find("body")->as_string());
    // The body is checked as text, which also fixes its alphabetical key order from app to v. The
    // version, architecture and platform are literal, so a change to any of them has to be made
    // here too.
    EXPECT_TRUE(body.starts_with(R"({"app":"zib:1.5.1","arch":"x64","events":[{)")) << body;
    EXPECT_NE(body.find(R"(],"install":"0f8fad5b-d9cb-469f-a165-70867728950e","os":")"),
              std::string::npos);
    EXPECT_TRUE(body.ends_with(R"(","platform":"linux","v":1})"));
    sizes.push_back(json::parse(body)->find("events")->as_array().size());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{50, 50, 20}));
  // Parsed from the file, so it shows that the emptied queue was saved and not just cleared in
  // memory.
  auto stored = parse_usage_state(u.file());
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->queue.empty());
  EXPECT_EQ(stored->tries, 0);
}

TEST(UsageUploadService, AServerErrorCountsAndAnUnreachableServerDoesNot) {
  REQUIRE_SERVER(s);
  LiveUploads failing(s, s.url + unique_target("/status/500/api/e"), 3);
  // Two seconds reach exactly the first attempt, so one failure is counted and the three events
  // stay queued.
  EXPECT_EQ(failing.run_for(2s), 1);
  EXPECT_EQ(parse_usage_state(failing.file())->tries, 1);
  EXPECT_EQ(failing.stats.queue.size(), 3u);

  for (std::string endpoint : {"https://127.0.0.1:1/api/e", "https://host.invalid/api/e"}) {
    LiveUploads unreachable(s, endpoint, 3);
    std::string before = unreachable.file();
    // The span ends on the third attempt, which still runs because the end is included.
    EXPECT_EQ(unreachable.run_for(2s + 120s), 3) << endpoint;  // at 2, 62 and 122 s
    EXPECT_EQ(unreachable.results.back(), (UploadResult{UploadResult::Outcome::offline, 0}));
    // Three failed attempts leave the stored text unchanged, so neither tries nor the queue was
    // altered.
    EXPECT_EQ(unreachable.file(), before);
  }
}

TEST(UsageUploadService, WithSharingOffNothingIsSentAndTheFileStaysAsItWas) {
  REQUIRE_SERVER(s);
  std::string target = unique_target("/api/e");
  LiveUploads u(s, s.url + target, 20);
  u.stats.share = false;
  // The constructor saved the state with sharing still on, so it is saved again before the text to
  // compare is taken.
  save_usage_state(u.stats);
  std::string before = u.file();
  EXPECT_EQ(u.run_for(1h), 0);
  // The log is shared by the whole run; the unique target makes an empty list mean that this test
  // sent nothing.
  EXPECT_TRUE(requests_for(s, target).empty());
  EXPECT_EQ(u.file(), before);
}

}  // namespace
}  // namespace zib
