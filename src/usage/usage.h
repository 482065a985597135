// Anonymous usage events and the usage state in "stats.json": the allow-list
// that decides which events and property values may ever be recorded, the
// `Stats` record (install id, sharing switch, queue of unsent events, failed
// uploads in a row), queueing, saving and the start-up load that revalidates
// the stored queue. Sending the queue is the upload's business.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.h"

namespace zib {

inline constexpr std::size_t kUsageQueueLimit = 500;

struct Stats {
  std::string install;  // lower-case UUID text
  bool share = true;
  json::Array queue;  // events not yet sent, oldest first
  std::int64_t tries = 0;
  json::Object other;  // keys the record does not name, written back unchanged
  std::filesystem::path path;
  bool first = false;  // a new install id was made in this start
  bool ready = false;  // nothing is written before the start-up load set it
};

using UsageProperties = std::vector<std::pair<std::string, json::Value>>;

// The event as an object ("e", "t" and the allowed properties with valid
// values), or none when the name is not on the allow-list. `time` is used when
// it looks like a timestamp; otherwise the current time is.
std::optional<json::Value> build_usage_event(std::string_view name, const json::Object& properties,
                                             std::optional<std::string_view> time);

// Queues an event while sharing is on, keeps the newest 500 and saves.
void queue_usage_event(Stats& stats, std::string_view name, const UsageProperties& properties);

// Writes "stats.json" through "stats.json.tmp" once `ready` is set; errors ignored.
void save_usage_state(const Stats& stats);

// Walks a stored queue: the next entry that still forms a valid event, rebuilt,
// or none at the end.
std::optional<json::Value> revalidate_next_queued_event(const json::Array& stored,
                                                        std::size_t& cursor);

// Whether an install id is 8-4-4-4-12 lower-case hexadecimal.
bool valid_install_id(std::string_view id);

// The state of "stats.json" in `data_folder`: a file that cannot be read or
// parsed is moved aside to "stats.unreadable-{unix seconds}.json" (logged with
// that name) and a fresh state used; a missing or invalid install id is
// replaced (and saved); the queue is revalidated (or emptied while sharing is
// off). `share_if_absent`, the settings' stored choice, is the share flag when
// the file gives none.
Stats load_usage_state(const std::filesystem::path& data_folder, bool share_if_absent = true);

// The record form of a stats.json text; an error for anything else.
Result<Stats> parse_usage_state(std::string_view text, bool share_if_absent = true);

}  // namespace zib
