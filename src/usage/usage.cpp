/*
 * Builds, queues and stores usage events, admitting only what a fixed allow list names.
 * `queue_usage_event` filters a new event through `build_usage_event`, appends it and saves the
 * state; `load_usage_state` reads the file back through `parse_usage_state` and passes each stored
 * event through the same filter. Stored events therefore meet the same rules as new ones before
 * they can be uploaded. Loading must come first, since `save_usage_state` writes nothing until the
 * state is ready and has a path.
 */
#include "usage/usage.h"

#include <cmath>
#include <ctime>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "log/log.h"
#include "model/clip_id.h"
#include "model/set_aside.h"
#include "platform/files.h"

namespace zib {

namespace {

// The value types a property may have. Both numeric kinds also require a value that is not
// negative, except as noted in `passes`.
enum class Kind { boolean, integer, number, choice };

// One permitted property; `choices` is read only for `Kind::choice` and is empty for the others.
struct Property {
  std::string_view key;
  Kind kind;
  std::vector<std::string_view> choices;
};

struct EventRule {
  std::string_view name;
  std::vector<Property> properties;
};

// The complete vocabulary of events. A new event or property has to be entered here, or
// `build_usage_event` drops it without a message. The views point at string literals, so they stay
// valid for the whole run.
const std::vector<EventRule>& allow_list() {
  static const std::vector<std::string_view> how = {"window", "menubar", "shortcut"};
  static const std::vector<std::string_view> formats = {"wav", "mp3", "aiff", "m4a"};
  static const std::vector<EventRule> rules = {
      {"app_opened", {{"first", Kind::boolean, {}}, {"normalize", Kind::boolean, {}}}},
      {"recording_started", {{"how", Kind::choice, how}}},
      {"recording_done",
       {{"secs", Kind::number, {}},
        {"source", Kind::choice, {"all", "app", "input"}},
        {"mic", Kind::boolean, {}},
        {"song", Kind::boolean, {}},
        {"how", Kind::choice, how}}},
      {"recording_failed",
       {{"why", Kind::choice, {"permission", "silent", "other"}},
        {"step",
         Kind::choice,
         {"tap", "aggregate", "format", "ioproc", "start", "file", "no_audio", "other"}},
        {"status", Kind::integer, {}},
        {"output",
         Kind::choice,
         {"builtin", "bluetooth", "usb", "hdmi", "displayport", "airplay", "thunderbolt", "virtual",
          "aggregate", "other", "none"}}}},
      {"recording_discarded", {{"secs", Kind::number, {}}}},
      {"permission_result", {{"granted", Kind::boolean, {}}}},
      {"file_dropped",
       {{"format", Kind::choice, {"wav", "aiff", "mp3", "m4a", "other"}},
        {"secs", Kind::number, {}}}},
      {"file_failed", {{"why", Kind::choice, {"unreadable", "space"}}}},
      {"clip_dragged", {{"format", Kind::choice, formats}}},
      {"clip_exported",
       {{"format", Kind::choice, formats},
        {"how", Kind::choice, {"save", "copy", "share", "finder"}}}},
      {"midi_exported", {}},
      {"analysis_shown", {{"music", Kind::boolean, {}}}},
  };
  return rules;
}

// Tells whether a value may be sent for a property. A choice must equal one of the listed strings
// exactly, case included.
bool passes(const Property& p, const json::Value& v) {
  switch (p.kind) {
    case Kind::boolean:
      return v.is_bool();
    case Kind::integer: {
      if (!v.is_number()) return false;
      double d = v.as_double();
      // An integer for which `as_int64` gives nothing is accepted without a sign test.
      if (v.is_integer()) return v.as_int64().has_value() ? *v.as_int64() >= 0 : true;
      // A value written as a fraction still counts when it is whole: 3.0 passes, 2.5 does not.
      return std::isfinite(d) && d >= 0 && std::floor(d) == d;
    }
    case Kind::number: {
      if (!v.is_number()) return false;
      if (v.is_integer()) return v.as_int64().has_value() ? *v.as_int64() >= 0 : true;
      double d = v.as_double();
      return std::isfinite(d) && d >= 0;  // -0.0 >= 0 holds
    }
    case Kind::choice:
      if (!v.is_string()) return false;
      for (std::string_view c : p.choices) {
        if (v.as_string() == c) return true;
      }
      return false;
  }
  return false;
}

// A rough test of shape, not a parse of the date. The length is checked first, which makes the
// access to `t[4]` valid.
bool looks_like_timestamp(std::string_view t) {
  return t.size() > 19 && t[4] == '-' && t.back() == 'Z';
}

Stats fresh_state() {
  return Stats{};
}

}  // namespace

// Returns none only for an unknown event name. A property that is missing or fails its test is
// left out and the event is still built, so a bad value costs that property alone.
std::optional<json::Value> build_usage_event(std::string_view name, const json::Object& properties,
                                             std::optional<std::string_view> time) {
  const EventRule* rule = nullptr;
  for (const EventRule& r : allow_list()) {
    if (r.name == name) rule = &r;
  }
  if (rule == nullptr) return std::nullopt;
  json::Object event;
  event["e"] = json::Value(name);
  event["t"] =
      json::Value((time && looks_like_timestamp(*time)) ? std::string(*time)
                                                        : format_utc_timestamp(unix_seconds_now()));
  // Walks the rule's properties rather than the caller's, so a key that is not listed cannot reach
  // the event.
  for (const Property& p : rule->properties) {
    auto it = properties.find(p.key);
    if (it != properties.end() && passes(p, it->second)) event[std::string(p.key)] = it->second;
  }
  return json::Value(std::move(event));
}

void queue_usage_event(Stats& stats, std::string_view name, const UsageProperties& properties) {
  if (!stats.share) return;
  json::Object map;
  for (const auto& [key, value] : properties) map[key] = value;
  auto event = build_usage_event(name, map, std::nullopt);
  if (!event) return;
  stats.queue.push_back(std::move(*event));
  // Over the limit the oldest events go first. This can move the front of the queue while a batch
  // is being sent, which the upload code checks for.
  if (stats.queue.size() > kUsageQueueLimit) {
    stats.queue.erase(
        stats.queue.begin(),
        stats.queue.begin() + static_cast<std::ptrdiff_t>(stats.queue.size() - kUsageQueueLimit));
  }
  save_usage_state(stats);
}

void save_usage_state(const Stats& stats) {
  // `load_usage_state` sets both fields, so a state that was never loaded cannot overwrite the
  // stored file.
  if (!stats.ready || stats.path.empty()) return;
  // Starting from the unrecognised fields carries them through a load and save; the known keys are
  // assigned afterwards and win.
  json::Object root = stats.other;
  root["install"] = json::Value(stats.install);
  root["share"] = json::Value(stats.share);
  root["queue"] = json::Value(stats.queue);
  root["tries"] = json::Value(stats.tries);
  (void)platform::write_replace(stats.path, json::to_compact(json::Value(std::move(root))),
                                ".json.tmp");
}

// Returns the next stored event that still passes, rebuilt from the allow list, or none at the
// end. The cursor moves past rejected entries too, so repeated calls with the same cursor visit
// each entry once.
std::optional<json::Value> revalidate_next_queued_event(const json::Array& stored,
                                                        std::size_t& cursor) {
  while (cursor < stored.size()) {
    const json::Value& entry = stored[cursor++];
    if (!entry.is_object()) continue;
    const json::Value* e = entry.find("e");
    if (e == nullptr || !e->is_string()) continue;
    std::optional<std::string_view> time;
    if (const json::Value* t = entry.find("t"); t != nullptr && t->is_string()) {
      time = t->as_string();
    }
    json::Object props = entry.as_object();
    // Name and time travel as separate arguments, which leaves only properties in this copy. A
    // time that is not a string or has the wrong shape is replaced by the current time.
    props.erase("e");
    props.erase("t");
    if (auto rebuilt = build_usage_event(e->as_string(), props, time)) return rebuilt;
  }
  return std::nullopt;
}

// Accepts 36 characters: lower-case hexadecimal groups of 8, 4, 4, 4 and 12, joined by hyphens.
// Upper-case letters fail, which is why `load_usage_state` lowers a new id.
bool valid_install_id(std::string_view id) {
  constexpr std::size_t groups[] = {8, 4, 4, 4, 12};
  std::size_t pos = 0;
  for (std::size_t g = 0; g < 5; ++g) {
    for (std::size_t i = 0; i < groups[g]; ++i, ++pos) {
      if (pos >= id.size()) return false;
      char c = id[pos];
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    if (g < 4) {
      if (pos >= id.size() || id[pos] != '-') return false;
      ++pos;
    }
  }
  return pos == id.size();
}

// Reads the stored state strictly: a repeated key, a known field of the wrong type or text after
// the object fails the whole parse. Missing fields keep their defaults. The id's form, the sign of
// `tries` and the queue's entries are not checked here but in `load_usage_state`.
Result<Stats> parse_usage_state(std::string_view text, bool share_if_absent) {
  json::Reader reader(text);
  if (auto open = reader.begin_object("a map"); !open) return fail(open.error());
  Stats stats = fresh_state();
  stats.share = share_if_absent;
  std::set<std::string, std::less<>> seen;
  while (true) {
    auto name = reader.next_member();
    if (!name) return fail(name.error());
    if (!*name) break;
    std::string key = std::move(**name);
    if (!seen.insert(key).second) return fail(reader.error_here("duplicate field `" + key + "`"));
    auto v = reader.read_value();
    if (!v) return fail(v.error());
    if (key == "install") {
      if (!v->is_string()) return fail(Error::invalid("install is not a string"));
      stats.install = v->as_string();
    } else if (key == "share") {
      if (!v->is_bool()) return fail(Error::invalid("share is not a boolean"));
      stats.share = v->as_bool();
    } else if (key == "queue") {
      if (!v->is_array()) return fail(Error::invalid("queue is not an array"));
      stats.queue = std::move(v->as_array());
    } else if (key == "tries") {
      auto tries = v->as_int64();
      if (!v->is_integer() || !tries) return fail(Error::invalid("tries is not an integer"));
      stats.tries = *tries;
    } else {
      stats.other[key] = std::move(*v);
    }
  }
  if (auto end = reader.expect_end(); !end) return fail(end.error());
  return stats;
}

// Always yields a usable state: a file that is missing or unreadable leaves the fresh one in
// place, with sharing taken from `share_if_absent`.
Stats load_usage_state(const std::filesystem::path& data_folder, bool share_if_absent) {
  std::filesystem::path path = data_folder / "stats.json";
  // Without a stored share flag the user's choice in the settings holds: a
  // lost usage file must not switch sharing back on.
  Stats stats = fresh_state();
  stats.share = share_if_absent;
  auto set_aside = [&](std::string_view why) {
    auto aside = set_file_aside(path, AsideHow::move);
    log_line(fmt::format("[usage] stats.json unreadable ({}); {}; starting a fresh usage state",
                         why,
                         aside ? "kept as " + aside->filename().string()
                               : "couldn't be set aside: " + aside.error().text));
  };
  auto text = platform::read_file(path);
  if (text) {
    if (auto parsed = parse_usage_state(*text, share_if_absent)) {
      stats = std::move(*parsed);
    } else {
      set_aside(parsed.error().text);
    }
  } else if (text.error().kind != ErrorKind::not_found) {
    set_aside(text.error().text);
  }
  // Both must be set before the save below, which otherwise returns without writing.
  stats.path = path;
  stats.ready = true;
  // Covers a fresh state as well as a stored id of the wrong form. The new id is saved at once so
  // that the next start finds the same one.
  if (!valid_install_id(stats.install)) {
    std::string id = new_clip_id();
    for (char& c : id) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    stats.install = id;
    stats.first = true;
    save_usage_state(stats);
  }
  // A negative count would shorten the retry delay: -3 becomes -2 at the next failure, and the
  // delay would be an eighth of the interval.
  if (stats.tries < 0) stats.tries = 0;
  if (stats.share) {
    json::Array kept;
    std::size_t cursor = 0;
    // Runs every stored event through the allow list again, so entries or properties it does not
    // name are not uploaded from an older or edited file.
    while (auto event = revalidate_next_queued_event(stats.queue, cursor)) {
      kept.push_back(std::move(*event));
    }
    if (kept.size() > kUsageQueueLimit) {
      // Keeps the newest events, the same end of the queue that `queue_usage_event` keeps.
      kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(kUsageQueueLimit));
    }
    stats.queue = std::move(kept);
  } else {
    // With sharing off, events left in the file do not come back into the queue.
    stats.queue.clear();
  }
  return stats;
}

}  // namespace zib
