// Sending the usage queue: the batch body, the one POST a batch gets on a
// thread of its own, and the idle-tick step on the UI thread that decides when
// a batch goes, how large it is, and what its result does to the queue and the
// failure count. Nothing here is logged or shown.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "json/json.h"
#include "platform/event_loop.h"
#include "platform/https.h"
#include "usage/usage.h"

namespace zib {

inline constexpr std::size_t usage_batch_events_limit = 50;
inline constexpr std::size_t usage_batch_bytes_limit = 16384;
inline constexpr std::chrono::seconds usage_upload_timeout{15};
// The maker's usage service; the update feed lives on the same host.
inline constexpr std::string_view usage_endpoint_address = "https://zib-audio.example/api/e";

// The request body of the first `n` queued events: compact JSON, keys in byte
// order ("app", "arch", "events", "install", "os", "platform", "v").
std::string build_usage_body(const Stats& stats, std::size_t n);

// The "os" of a batch: the kernel release.
std::string read_os_version();

struct UploadResult {
  enum class Outcome {
    response,  // the server answered with `status`
    failure,   // counts against the batch
    offline,   // the network could not be reached; costs nothing
  };
  Outcome outcome = Outcome::failure;
  std::uint16_t status = 0;
  friend bool operator==(const UploadResult&, const UploadResult&) = default;
};

// The sending end of one batch's result: one message, or, when it is dropped
// without one (the thread never ran or ended early), "closed" (`deliver` gets
// none). Either way `deliver` is called exactly once, on the sending thread.
class UploadReply {
 public:
  using Deliver = std::function<void(std::optional<UploadResult>)>;
  explicit UploadReply(Deliver deliver) : deliver_(std::move(deliver)) {}
  UploadReply(UploadReply&& other) noexcept : deliver_(std::exchange(other.deliver_, {})) {}
  UploadReply& operator=(UploadReply&&) = delete;
  ~UploadReply() {
    if (deliver_) deliver_(std::nullopt);
  }
  void send(UploadResult result) {
    if (auto deliver = std::exchange(deliver_, {})) deliver(result);
  }

 private:
  Deliver deliver_;
};

// How a finished exchange counts for the upload.
UploadResult classify_upload(const platform::HttpsResult& result);

// The body of the sending thread: one POST of `body` to `endpoint` with the
// JSON and no-cache headers and a 15 s time-out, then one message.
void upload_usage_batch(platform::HttpsClient& client, const std::string& endpoint,
                        const std::string& body, UploadReply reply);

// The batch being sent: which one (so a late message of an earlier batch is
// not taken for it), a copy of its first event and its event count; `arrival`
// is filled on the UI thread when the sender's message comes in (an inner none:
// the sender ended without a result).
struct UploadInFlight {
  std::uint64_t id = 0;
  json::Value first_event;
  std::size_t events = 0;
  std::optional<std::optional<UploadResult>> arrival;
};

// Files a sender's message with the batch in flight, when it is that batch's.
void receive_upload_result(std::optional<UploadInFlight>& in_flight, std::uint64_t id,
                           std::optional<UploadResult> result);

// The application's upload fields, lent to one step.
struct UploadSchedule {
  std::string_view endpoint;  // empty: uploads are off
  double interval_s = 60.0;
  std::optional<platform::Instant>& next_at;
  std::optional<UploadInFlight>& in_flight;
};

// Starts the sender of batch `id` with `body`; false when no thread could be
// started.
using StartUpload = std::function<bool(std::uint64_t id, std::string body)>;

// The idle-tick step: applies an arrived result, then starts the next batch
// when one is due. Returns the instant it wants to run again at (none: only
// after the next event, such as the sender's message).
std::optional<platform::Instant> usage_upload_step(Stats& stats, UploadSchedule schedule,
                                                   platform::Instant now, const StartUpload& start);

}  // namespace zib
