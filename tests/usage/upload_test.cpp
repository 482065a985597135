/*
 * Tests the upload of queued usage events without a network or real waiting. The upload step is
 * called again and again with a clock set by the test; when a batch is due it hands the body to a
 * sender, and a later step applies the answer to the queue, the count of failed tries and the time
 * of the next attempt. Uploads holds that state and plays the sender, and its run_until repeats
 * the cycle of step, answer and clock jump. The last tests cover the real sender's request and how
 * it sorts results into response, failure and offline.
 */
#include "usage/upload.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "support/temp_env.h"

namespace zib {
namespace {

using namespace std::chrono_literals;
using Outcome = UploadResult::Outcome;

// A response carries its HTTP status whether it is good or bad; the two constants below had no
// response, so their status is 0.
constexpr UploadResult answered(std::uint16_t status) {
  return {Outcome::response, status};
}
constexpr UploadResult failed{Outcome::failure, 0};
constexpr UploadResult offline{Outcome::offline, 0};

// The time is fixed, so two calls with the same number give equal events and different numbers
// give events that can be told apart.
json::Value event(int i) {
  json::Object props;
  props["secs"] = json::Value(i);
  return *build_usage_event("recording_done", props, std::string_view("2024-05-01T09:07:33Z"));
}

// An event whose body alone is about `bytes` long (only the upload sees it).
json::Value padded_event(int i, std::size_t bytes) {
  return json::Value(json::Object{{"e", json::Value("recording_done")},
                                  {"pad", json::Value(std::string(bytes, 'x'))},
                                  {"secs", json::Value(i)}});
}

// A body that can't be parsed or has no events array counts as 0, so a test fails on the number
// instead of reading through a null pointer.
std::size_t events_in(const std::string& body) {
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return 0;
  const json::Value* events = parsed->find("events");
  return events != nullptr && events->is_array() ? events->as_array().size() : 0;
}

// The step with the application's fields, a clock that moves only when told, a
// sender that records each batch, and the usage state in a temporary folder.
class Uploads {
 public:
  struct Sent {
    std::uint64_t id;
    std::string body;
    platform::Instant at;
  };

  // The state is saved once here, so tests can compare the file with its first content. The first
  // attempt is due 2 s after the start.
  explicit Uploads(std::size_t queued = 0) {
    stats.install = "0f8fad5b-d9cb-469f-a165-70867728950e";
    stats.path = env.root() / "stats.json";
    stats.ready = true;
    for (std::size_t i = 0; i < queued; ++i) stats.queue.push_back(event(static_cast<int>(i)));
    save_usage_state(stats);
    next_at = now + 2s;  // as at start
  }

  std::optional<platform::Instant> step() {
    // The step works on next_at and in_flight of this object, so tests read its decisions there.
    // The return value is the time at which it wants to be called again, or nothing if it has no
    // reason to wake.
    return usage_upload_step(stats, UploadSchedule{endpoint, 60.0, next_at, in_flight}, now,
                             [this](std::uint64_t id, std::string body) {
                               // The batch is recorded even when spawn_works is false, so sent
                               // lists attempts, not only senders that started.
                               sent.push_back({id, std::move(body), now});
                               return spawn_works;
                             });
  }
  // This only stores the result with the batch in flight. The queue and the tries change at the
  // next step.
  void answer(std::optional<UploadResult> result) {
    receive_upload_result(in_flight, sent.back().id, result);
  }
  // Runs the loop until `end`: every batch is answered by `server` as soon as
  // it is sent, and the clock jumps to each wake-up the step asks for.
  void run_until(platform::Instant end, const std::function<UploadResult(const Sent&)>& server) {
    while (true) {
      auto wake = step();
      // After an answer the step runs again at the same instant, so sending and receiving take no
      // time on this clock.
      if (in_flight && !in_flight->arrival) {
        answer(server(sent.back()));
        continue;
      }
      // A wake-up exactly at the end is still carried out. On return the clock stands at the last
      // wake-up, not at the end.
      if (!wake || *wake > end) return;
      // A wake-up that already lies in the past must not turn the clock back.
      now = std::max(now, *wake);
    }
  }
  std::string file() const { return platform::read_file(stats.path).value_or(""); }
  double seconds_between(std::size_t a, std::size_t b) const {
    return std::chrono::duration<double>(sent.at(b).at - sent.at(a).at).count();
  }

  test::TempEnv env;
  Stats stats;
  std::string endpoint = "https://usage.test/api/e";
  std::optional<platform::Instant> next_at;
  std::optional<UploadInFlight> in_flight;
  platform::Instant start = platform::Instant(1000h);
  // This is initialised from start, so it has to be declared after it.
  platform::Instant now = start;
  std::vector<Sent> sent;
  bool spawn_works = true;
};

TEST(UsageBody, HoldsTheBatchAndTheMachineInByteOrderOfKeys) {
  Stats stats;
  stats.install = "0f8fad5b-d9cb-469f-a165-70867728950e";
  stats.queue = {event(1), event(2), event(3)};
  // Three events are queued but two are asked for, so the third must be missing. The text is
  // compared whole, which fixes the order of the keys as well as their values.
  EXPECT_EQ(build_usage_body(stats, 2),
            R"({"app":"zib:1.5.1","arch":"x64","events":[)" + json::to_compact(event(1)) + "," +
                json::to_compact(event(2)) +
                R"(],"install":"0f8fad5b-d9cb-469f-a165-70867728950e","os":")" + read_os_version() +
                R"(","platform":"linux","v":1})");
  utsname names{};
  ASSERT_EQ(::uname(&names), 0);
  EXPECT_EQ(read_os_version(), names.release);
}

TEST(UsageUpload, ABacklogDrainsInBatchesOfFiftyOneSecondApart) {
  Uploads u(120);
  u.run_until(u.start + 1h, [](const Uploads::Sent&) { return answered(204); });
  // 120 events make batches of 50, 50 and 20, sent 2, 3 and 4 s after the start.
  ASSERT_EQ(u.sent.size(), 3u);
  EXPECT_EQ(events_in(u.sent[0].body), 50u);
  EXPECT_EQ(events_in(u.sent[1].body), 50u);
  EXPECT_EQ(events_in(u.sent[2].body), 20u);
  EXPECT_EQ(u.sent[0].at, u.start + 2s);
  EXPECT_EQ(u.seconds_between(0, 1), 1.0);
  EXPECT_EQ(u.seconds_between(1, 2), 1.0);
  EXPECT_TRUE(u.stats.queue.empty());
  // With an empty queue no attempt is planned, and the emptied queue has reached the file too.
  EXPECT_FALSE(u.next_at);
  EXPECT_EQ(parse_usage_state(u.file())->queue.size(), 0u);

  // Idle until an event comes; it waits a whole interval.
  platform::Instant queued_at = u.now + 10min;
  u.now = queued_at;
  u.stats.queue.push_back(event(7));
  u.run_until(queued_at + 1h, [](const Uploads::Sent&) { return answered(200); });
  ASSERT_EQ(u.sent.size(), 4u);
  EXPECT_EQ(u.sent[3].at, queued_at + 60s);
}

TEST(UsageUpload, FailuresBackOffAndTheSixthInARowGivesTheBatchUp) {
  // A redirect counts as a failure just like a server error or a broken connection.
  for (UploadResult failure : {answered(500), answered(302), failed}) {
    Uploads u(3);
    std::vector<std::int64_t> saved_tries;
    // The waits double from 60 s: 60 + 120 + 240 + 480 + 960 = 1860. The sixth attempt thus falls
    // exactly on the end and is still made.
    u.run_until(u.start + 2s + 1860s, [&](const Uploads::Sent& s) {
      // The file is read at each attempt after the first, so it shows the count saved for the
      // failure before it: 1 at the second attempt, 5 at the sixth.
      if (s.id != u.sent.front().id) saved_tries.push_back(parse_usage_state(u.file())->tries);
      return failure;
    });
    ASSERT_EQ(u.sent.size(), 6u) << failure.status;
    for (std::size_t i = 0; i + 1 < 6; ++i) {
      EXPECT_EQ(u.seconds_between(i, i + 1), 60.0 * (1 << i)) << i;
    }
    EXPECT_EQ(saved_tries, (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
    // The sixth failure dropped the batch, counts again from 0 and waits 60 s.
    EXPECT_TRUE(u.stats.queue.empty());
    EXPECT_EQ(u.stats.tries, 0);
    EXPECT_EQ(parse_usage_state(u.file())->tries, 0);
  }
}

TEST(UsageUpload, TheCountGoesOnFromTheStoredTriesAndASuccessResetsIt) {
  Uploads u(60);
  // One more failure is the sixth in a row, so the batch of 50 is dropped and 10 of the 60 events
  // remain. The next attempt is due 60 s after the one at 2 s, hence 62 s.
  u.stats.tries = 5;  // after a restart
  u.run_until(u.start + 2s, [](const Uploads::Sent&) { return failed; });
  EXPECT_EQ(u.stats.queue.size(), 10u);  // given up at once
  EXPECT_EQ(u.stats.tries, 0);
  EXPECT_EQ(u.next_at, u.start + 62s);

  u.stats.tries = 3;
  // 299 is the highest status of the success range and must count like 204.
  u.run_until(u.start + 62s, [](const Uploads::Sent&) { return answered(299); });
  EXPECT_TRUE(u.stats.queue.empty());
  EXPECT_EQ(u.stats.tries, 0);
}

TEST(UsageUpload, OfflineCostsNothingAndRetriesEveryInterval) {
  Uploads u(5);
  u.stats.tries = 2;
  save_usage_state(u.stats);
  std::string before = u.file();
  // Attempts fall at 2, 62, 122 and 182 s. The wait doesn't double, because being offline isn't
  // counted as a try.
  u.run_until(u.start + 2s + 180s, [](const Uploads::Sent&) { return offline; });
  ASSERT_EQ(u.sent.size(), 4u);
  for (std::size_t i = 0; i + 1 < 4; ++i) EXPECT_EQ(u.seconds_between(i, i + 1), 60.0);
  EXPECT_EQ(u.stats.queue.size(), 5u);
  EXPECT_EQ(u.stats.tries, 2);
  // The file must be the same byte for byte: tries stay at 2 and no event is lost, however long
  // the network is away.
  EXPECT_EQ(u.file(), before);
}

TEST(UsageUpload, ABodyOverTheLimitShrinksAndASingleOversizedEventIsDropped) {
  Uploads u;
  // Each event is a little over 400 bytes, so 50 of them pass 20000 and the limit on bytes applies
  // before the limit on events.
  for (int i = 0; i < 50; ++i) u.stats.queue.push_back(padded_event(i, 380));
  ASSERT_GT(build_usage_body(u.stats, 50).size(), 20000u);
  u.now = *u.next_at;
  u.step();
  ASSERT_EQ(u.sent.size(), 1u);
  std::size_t n = events_in(u.sent[0].body);
  EXPECT_LT(n, 50u);
  EXPECT_LE(u.sent[0].body.size(), usage_batch_bytes_limit);
  // Together with the line above, this shows that n is the largest count that fits: n events stay
  // within the limit and one more passes it. The queue can still be used for this because sent
  // events stay in it until the answer is applied.
  EXPECT_GT(build_usage_body(u.stats, n + 1).size(), usage_batch_bytes_limit);
  EXPECT_EQ(u.in_flight->events, n);

  // The event behind a small one is too large even alone.
  Uploads big;
  big.stats.queue = {event(0), padded_event(1, 17000), event(2)};
  big.now = *big.next_at;
  big.step();
  ASSERT_EQ(big.sent.size(), 1u);
  EXPECT_EQ(events_in(big.sent[0].body), 1u);  // the small one goes alone
  big.answer(answered(204));
  // This step applies the answer and removes the first event, which leaves the oversized one at
  // the head. The next batch is due a second later.
  big.step();
  big.now += 1s;
  EXPECT_EQ(big.step(), big.now);  // dropped unsent; the next idle turn goes on
  EXPECT_EQ(big.sent.size(), 1u);
  ASSERT_EQ(big.stats.queue.size(), 1u);
  EXPECT_EQ(parse_usage_state(big.file())->queue.size(), 1u);
  big.step();
  ASSERT_EQ(big.sent.size(), 2u);
  // The padded event is the only one with this key, so its absence shows that the second body
  // holds the last event and not the dropped one.
  EXPECT_EQ(big.sent[1].body.find(R"("pad")"), std::string::npos);
}

TEST(UsageUpload, AResultIsAppliedOnlyToTheBatchStillAtTheHead) {
  // Both cases start from one earlier try: a success sets the count to 0 and a failure raises it
  // to 2.
  struct Case {
    UploadResult result;
    std::int64_t tries_after;
  } cases[] = {{answered(204), 0}, {answered(503), 2}};
  for (const Case& c : cases) {
    Uploads u(3);
    u.stats.tries = 1;
    u.now = *u.next_at;
    u.step();
    ASSERT_TRUE(u.in_flight);
    // Sharing went off and on meanwhile: the queue was emptied and refilled.
    u.stats.queue = {event(10), event(11)};
    u.answer(c.result);
    u.step();
    EXPECT_EQ(u.stats.queue.size(), 2u) << c.result.status;
    EXPECT_EQ(u.stats.tries, c.tries_after) << c.result.status;
  }
}

TEST(UsageUpload, SharingTurnedOffInFlightMakesTheResultChangeNothing) {
  Uploads u(3);
  u.stats.tries = 1;
  u.now = *u.next_at;
  u.step();
  // Sharing ends while the batch is on its way, so the answer finds a state that must no longer be
  // touched.
  u.stats.share = false;
  std::string before = u.file();
  u.answer(answered(204));
  // No wake-up is asked for, and the success neither removes the three events nor resets the
  // count.
  EXPECT_FALSE(u.step());
  EXPECT_EQ(u.stats.queue.size(), 3u);
  EXPECT_EQ(u.stats.tries, 1);
  EXPECT_EQ(u.file(), before);
  u.run_until(u.now + 1h, [](const Uploads::Sent&) { return answered(204); });
  EXPECT_EQ(u.sent.size(), 1u);

  // On again: the next attempt waits a whole interval.
  u.stats.share = true;
  platform::Instant on_at = u.now;
  u.run_until(on_at + 1h, [](const Uploads::Sent&) { return answered(204); });
  ASSERT_EQ(u.sent.size(), 2u);
  EXPECT_EQ(u.sent[1].at, on_at + 60s);
}

TEST(UsageUpload, ASenderThatEndsWithoutAWordOrNeverStartsCostsOneInterval) {
  Uploads u(3);
  u.now = *u.next_at;
  u.step();
  EXPECT_FALSE(u.step());  // waiting for the message, nothing due
  // An empty result means that the sender ended without reporting. The events stay queued and the
  // batch is no longer in flight, so the upload can't hang on a lost sender.
  u.answer(std::nullopt);
  EXPECT_EQ(u.step(), u.now + 60s);
  EXPECT_FALSE(u.in_flight);
  EXPECT_EQ(u.stats.queue.size(), 3u);

  // A late word from that sender is not taken for the next batch.
  std::uint64_t old_id = u.sent.back().id;
  u.now += 60s;
  u.step();
  // The result carries the id of the earlier batch. Accepting it would mark the events now in
  // flight as delivered by a request that didn't carry them.
  receive_upload_result(u.in_flight, old_id, answered(204));
  EXPECT_FALSE(u.in_flight->arrival);

  Uploads none(3);
  // A sender that can't be started is treated like one that ended silently: nothing is in flight,
  // nothing is lost and the next attempt comes after 60 s.
  none.spawn_works = false;
  none.now = *none.next_at;
  EXPECT_EQ(none.step(), none.now + 60s);
  EXPECT_FALSE(none.in_flight);
  EXPECT_EQ(none.stats.queue.size(), 3u);
}

TEST(UsageUpload, NothingHappensWithoutAnEndpointOrWhileSharingIsOff) {
  Uploads no_endpoint(3);
  no_endpoint.endpoint.clear();
  no_endpoint.run_until(no_endpoint.start + 1h, [](const Uploads::Sent&) { return failed; });
  EXPECT_TRUE(no_endpoint.sent.empty());
  // Without an endpoint the planned time stays as it was, whereas sharing turned off clears it, as
  // the second half shows.
  EXPECT_EQ(no_endpoint.next_at, no_endpoint.start + 2s);

  Uploads off(3);
  off.stats.share = false;
  std::string before = off.file();
  off.run_until(off.start + 1h, [](const Uploads::Sent&) { return failed; });
  EXPECT_TRUE(off.sent.empty());
  EXPECT_FALSE(off.next_at);
  EXPECT_EQ(off.file(), before);
}

// Answers each request with the same reply and keeps a copy of the request, so the sender can be
// tested without a connection.
class FakeHttps final : public platform::HttpsClient {
 public:
  platform::HttpsResult send(const platform::HttpsRequest& r) override {
    requests.push_back(r);
    return reply;
  }
  std::vector<platform::HttpsRequest> requests;
  platform::HttpsResult reply = platform::HttpsResponse{204, {}};
};

TEST(UsageSender, PostsTheBodyWithTheTwoHeadersAndReportsOnce) {
  FakeHttps https;
  std::vector<std::optional<UploadResult>> messages;
  upload_usage_batch(https, "https://usage.test/api/e", R"({"v":1})",
                     UploadReply([&](std::optional<UploadResult> r) { messages.push_back(r); }));
  ASSERT_EQ(https.requests.size(), 1u);
  const platform::HttpsRequest& r = https.requests[0];
  EXPECT_EQ(r.method, platform::HttpsRequest::Method::post);
  EXPECT_EQ(r.url, "https://usage.test/api/e");
  ASSERT_EQ(r.headers.size(), 2u);
  EXPECT_EQ(r.headers[0].name + ": " + r.headers[0].value, "Content-Type: application/json");
  EXPECT_EQ(r.headers[1].name + ": " + r.headers[1].value, "Cache-Control: no-cache");
  EXPECT_EQ(r.body, R"({"v":1})");
  EXPECT_EQ(r.timeout, 15s);
  // With no redirects followed, a 302 comes back as a response, which the upload step counts as a
  // failure.
  EXPECT_EQ(r.max_redirects, 0);
  EXPECT_EQ(messages, (std::vector<std::optional<UploadResult>>{answered(204)}));

  // A reply dropped unsent reports "closed", once.
  messages.clear();
  {
    // The reply is destroyed at the end of this block without having been used, and its destructor
    // reports the empty result. That is how the waiting side learns that a sender is gone.
    UploadReply dropped([&](std::optional<UploadResult> r) { messages.push_back(r); });
  }
  EXPECT_EQ(messages, (std::vector<std::optional<UploadResult>>{std::nullopt}));
}

TEST(UsageSender, OnlyAnUnreachableNetworkCountsAsOffline) {
  using platform::HttpsErrorKind;
  // The distinction matters because offline leaves the tries alone, while a failure brings the
  // batch closer to being dropped. A time-out or a TLS error therefore counts as a try, although
  // no answer came.
  struct Case {
    platform::HttpsResult result;
    UploadResult expected;
  } cases[] = {
      {platform::HttpsResponse{204, {}}, answered(204)},
      {platform::HttpsResponse{500, {}}, answered(500)},
      {std::unexpected(platform::HttpsError{HttpsErrorKind::unreachable, ""}), offline},
      {std::unexpected(platform::HttpsError{HttpsErrorKind::timed_out, ""}), failed},
      {std::unexpected(platform::HttpsError{HttpsErrorKind::tls, ""}), failed},
      {std::unexpected(platform::HttpsError{HttpsErrorKind::too_large, ""}), failed},
      {std::unexpected(platform::HttpsError{HttpsErrorKind::other, ""}), failed},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_upload(c.result), c.expected);
}

}  // namespace
}  // namespace zib
