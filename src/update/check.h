// The update check: the feed fetched over HTTPS (https only, https redirects
// only, bodies bounded), the newest item for this build kept in the found
// slot for the installer, and the statuses the update window follows. Runs on
// a thread of its own; shares only the slot and the sink.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/https.h"
#include "update/feed.h"
#include "update/status.h"

namespace zib {

// Where the maker publishes the feed (the usage service's host).
inline constexpr std::string_view update_feed_address =
    "https://zib-audio.example/zib/appcast-linux.xml";

// How update requests (feed, notes page, installer) are made.
struct UpdateFetchLimits {
  std::chrono::milliseconds timeout{600'000};    // each whole request, body included
  std::size_t max_text_bytes = 4 * 1024 * 1024;  // feed and notes page
  int max_redirects = 5;
};

// The newest item a check found, until the installer takes it; any thread.
class FoundUpdate {
 public:
  void put(AppcastItem item);
  // The item, leaving the slot empty.
  std::optional<AppcastItem> take();
  bool holds() const;

 private:
  mutable std::mutex mutex_;
  std::optional<AppcastItem> item_;
};

// The request every update fetch starts from (`build_http_agent`'s settings).
platform::HttpsRequest update_request(std::string url, const UpdateFetchLimits& limits);

// GETs a text (feed or notes page): https only, an HTTP error status fails,
// the body bounded, invalid UTF-8 replaced. The error is the log's text.
std::expected<std::string, std::string> fetch_update_text(platform::HttpsClient& client,
                                                          const std::string& url,
                                                          const UpdateFetchLimits& limits);

// The whole check. Logs "[update] the feed: …" when the feed cannot be read
// and "[update] {version} ({build}) found" when it offers an item.
void check_for_update(platform::HttpsClient& client, const std::string& feed_url,
                      UpdateStatusSink& sink, bool interactive, FoundUpdate& found,
                      const UpdateFetchLimits& limits = {});

}  // namespace zib
