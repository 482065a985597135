/*
 * Sends queued usage events in batches, with at most one batch in flight. `usage_upload_step` runs
 * on the UI thread, builds a body that fits the limits and hands it to the start callback;
 * `upload_usage_batch` makes the request and replies, `receive_upload_result` files the reply, and
 * the next step lets `apply_result` settle the queue and the delay. Events stay in the queue until
 * their batch is accepted or given up, so an attempt that ends without a result loses none.
 */
#include "usage/upload.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "diag/crash.h"
#include "platform/system_info.h"

namespace zib {

namespace {

#if defined(__x86_64__)
constexpr std::string_view arch_name = "x64";
#elif defined(__aarch64__)
constexpr std::string_view arch_name = "arm64";
#else
constexpr std::string_view arch_name = "other";
#endif

// At most this many failed attempts in a row are retried; the next one gives
// the batch up.
constexpr std::int64_t retried_failures = 5;

// Ids start at 1, so the default id 0 of an `UploadInFlight` never matches a started batch.
std::uint64_t next_batch_id() {
  static std::uint64_t last = 0;  // the UI thread's alone
  return ++last;
}

// `queue_usage_event` may trim the front of a full queue while a batch is being sent. Comparing
// the first event keeps `drop_front` from then removing events by count that were not in the
// batch.
bool same_batch(const Stats& stats, const UploadInFlight& batch) {
  return !stats.queue.empty() && stats.queue.front() == batch.first_event;
}

void drop_front(Stats& stats, std::size_t n) {
  n = std::min(n, stats.queue.size());
  stats.queue.erase(stats.queue.begin(), stats.queue.begin() + static_cast<std::ptrdiff_t>(n));
}

// A floating-point duration does not convert implicitly to the clock's integer ticks, hence the
// cast.
std::chrono::steady_clock::duration seconds(double s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(s));
}

// What an arrived result does to the queue and the failure count; the delay
// until the next attempt.
double apply_result(Stats& stats, const UploadInFlight& batch, const UploadResult& result,
                    double interval_s) {
  // Neither case touches the queue or the failure count, so time spent offline does not bring a
  // batch closer to being given up.
  if (!stats.share || result.outcome == UploadResult::Outcome::offline) return interval_s;
  bool accepted = result.outcome == UploadResult::Outcome::response && result.status >= 200 &&
                  result.status <= 299;
  if (accepted) {
    if (same_batch(stats, batch)) drop_front(stats, batch.events);
    stats.tries = 0;
    save_usage_state(stats);
    return 1.0;  // a backlog drains a second at a time
  }
  // `tries` counts the failures before this one. With a 60 s interval the first five failures wait
  // 60, 120, 240, 480 and 960 s; the sixth drops the batch and returns to 60 s.
  if (stats.tries >= retried_failures) {
    if (same_batch(stats, batch)) drop_front(stats, batch.events);
    stats.tries = 0;
    save_usage_state(stats);
    return interval_s;
  }
  stats.tries += 1;
  save_usage_state(stats);
  return interval_s * std::ldexp(1.0, static_cast<int>(stats.tries - 1));
}

}  // namespace

std::string read_os_version() {
  return platform::kernel_release();
}

std::string build_usage_body(const Stats& stats, std::size_t n) {
  n = std::min(n, stats.queue.size());
  json::Object body;
  body["app"] = json::Value("zib:" + std::string(kAppVersion));
  body["arch"] = json::Value(arch_name);
  body["events"] = json::Value(
      json::Array(stats.queue.begin(), stats.queue.begin() + static_cast<std::ptrdiff_t>(n)));
  body["install"] = json::Value(stats.install);
  body["os"] = json::Value(read_os_version());
  body["platform"] = json::Value("linux");
  body["v"] = json::Value(1);
  return json::to_compact(json::Value(std::move(body)));
}

UploadResult classify_upload(const platform::HttpsResult& result) {
  using Outcome = UploadResult::Outcome;
  if (result) {
    // The clamp makes the narrowing to 16 bits lossless. Any status counts as a response here;
    // `apply_result` decides which ones are a success.
    return {Outcome::response, static_cast<std::uint16_t>(std::clamp(result->status, 0, 65535))};
  }
  return {result.error().kind == platform::HttpsErrorKind::unreachable ? Outcome::offline
                                                                       : Outcome::failure,
          0};
}

void upload_usage_batch(platform::HttpsClient& client, const std::string& endpoint,
                        const std::string& body, UploadReply reply) {
  platform::HttpsRequest request;
  request.method = platform::HttpsRequest::Method::post;
  request.url = endpoint;
  request.headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-cache"}};
  request.body = body;
  request.timeout = usage_upload_timeout;
  request.keep_body = false;  // only the status matters
  reply.send(classify_upload(client.send(request)));
}

void receive_upload_result(std::optional<UploadInFlight>& in_flight, std::uint64_t id,
                           std::optional<UploadResult> result) {
  // Only the first message for the current id is kept; a message for an earlier batch, or one that
  // finds no batch in flight, is ignored.
  if (in_flight && in_flight->id == id && !in_flight->arrival) in_flight->arrival = result;
}

std::optional<platform::Instant> usage_upload_step(Stats& stats, UploadSchedule schedule,
                                                   platform::Instant now,
                                                   const StartUpload& start) {
  if (schedule.endpoint.empty()) return std::nullopt;
  if (schedule.in_flight) {
    // The sender's message wakes the loop; until then there is nothing to do.
    if (!schedule.in_flight->arrival) return std::nullopt;
    // The batch is moved out and the slot emptied first, so this same step can go on to start the
    // next batch.
    UploadInFlight batch = std::move(*schedule.in_flight);
    schedule.in_flight.reset();
    if (const std::optional<UploadResult>& result = *batch.arrival) {
      schedule.next_at = now + seconds(apply_result(stats, batch, *result, schedule.interval_s));
    } else {
      schedule.next_at.reset();  // as if nothing had been sent
    }
  }

  if (!stats.share || stats.queue.empty()) {
    // Forgetting the due time means that the first event queued later waits a full interval, which
    // lets others join its batch.
    schedule.next_at.reset();
    return std::nullopt;
  }
  if (!schedule.next_at) schedule.next_at = now + seconds(schedule.interval_s);
  if (now < *schedule.next_at) return schedule.next_at;

  std::size_t n = std::min(stats.queue.size(), usage_batch_events_limit);
  std::string body = build_usage_body(stats, n);
  while (body.size() > usage_batch_bytes_limit && n > 1) body = build_usage_body(stats, --n);
  if (body.size() > usage_batch_bytes_limit) {
    // An event too large to ever be sent: drop it and go on with the next.
    drop_front(stats, 1);
    save_usage_state(stats);
    // Due at once: the next step goes on with the following event without waiting an interval.
    schedule.next_at = now;
    return now;
  }

  std::uint64_t id = next_batch_id();
  // Recorded before the sender starts, so that its message finds the batch it belongs to.
  schedule.in_flight = UploadInFlight{id, stats.queue.front(), n, std::nullopt};
  if (!start(id, std::move(body))) {
    // Nothing was sent, so the queue and the failure count stay as they are and the batch is tried
    // again after one interval.
    schedule.in_flight.reset();
    schedule.next_at = now + seconds(schedule.interval_s);
    return schedule.next_at;
  }
  return std::nullopt;
}

}  // namespace zib
