/*
 * Fetches the feed, picks the newest item above the running build, stores it in the slot and
 * reports to the sink. Each step of check_for_update ends the check when it fails. A check that is
 * not interactive stays silent in the sink unless it finds an item, though failures are still
 * logged. The slot's mutex lets another thread take the item while a check runs.
 */
#include "update/check.h"

#include <utility>

#include <fmt/format.h>

#include "log/log.h"

namespace zib {

void FoundUpdate::put(AppcastItem item) {
  // An item nobody has taken yet is replaced.
  std::lock_guard lock(mutex_);
  item_ = std::move(item);
}

std::optional<AppcastItem> FoundUpdate::take() {
  std::lock_guard lock(mutex_);
  // Moving out of an optional alone would leave it engaged; the exchange empties it, so a second
  // take gives none.
  return std::exchange(item_, std::nullopt);
}

// Only a snapshot: another thread may take the item right after, so callers still have to test
// what take returns.
bool FoundUpdate::holds() const {
  std::lock_guard lock(mutex_);
  return item_.has_value();
}

platform::HttpsRequest update_request(std::string url, const UpdateFetchLimits& limits) {
  platform::HttpsRequest request;
  request.method = platform::HttpsRequest::Method::get;
  request.url = std::move(url);
  request.timeout = limits.timeout;
  request.max_redirects = limits.max_redirects;
  request.max_body_bytes = limits.max_text_bytes;
  request.fail_on_http_error = true;
  return request;
}

std::expected<std::string, std::string> fetch_update_text(platform::HttpsClient& client,
                                                          const std::string& url,
                                                          const UpdateFetchLimits& limits) {
  if (!url.starts_with("https://")) return std::unexpected("only https");
  auto response = client.send(update_request(url, limits));
  if (!response) return std::unexpected(response.error().text);
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(fmt::format("HTTP status {}", response->status));
  }
  return replace_invalid_utf8(response->body);
}

void check_for_update(platform::HttpsClient& client, const std::string& feed_url,
                      UpdateStatusSink& sink, bool interactive, FoundUpdate& found,
                      const UpdateFetchLimits& limits) {
  if (interactive) sink.send({UpdateCode::checking, 0, {}, {}});
  auto failed = [&](std::string_view why) {
    log_line(fmt::format("[update] the feed: {}", why));
    if (interactive) sink.send({UpdateCode::check_failed, 0, {}, {}});
  };
  auto feed = fetch_update_text(client, feed_url, limits);
  if (!feed) return failed(feed.error());
  auto items = parse_appcast(*feed);
  if (!items) return failed(items.error().text);
  std::optional<AppcastItem> best = newest_item(*items);
  if (!best) {
    if (interactive) sink.send({UpdateCode::up_to_date, 0, {}, {}});
    return;
  }
  log_line(fmt::format("[update] {} ({}) found", best->version, best->build));
  // Stored before the status goes out, so whoever reacts to "available" by taking the item finds
  // it in the slot.
  found.put(*best);
  sink.send({UpdateCode::available, 0, best->version, best->pub_date});
  if (best->description && !best->description->empty()) {
    sink.send({UpdateCode::release_notes, 0, *best->description, {}});
  }
  if (best->release_notes_link && best->release_notes_link->starts_with("https://")) {
    // A notes page that cannot be read leaves the description's notes showing.
    if (auto page = fetch_update_text(client, *best->release_notes_link, limits)) {
      // Sent after the description's notes, so the page's text is the one that arrives last.
      sink.send({UpdateCode::release_notes, 0, std::move(*page), {}});
    }
  }
}

}  // namespace zib
