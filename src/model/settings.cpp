#include "model/settings.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <variant>

#include "json/json.h"
#include "platform/files.h"

namespace zib {

namespace {

using Ref = std::variant<std::string Settings::*, bool Settings::*,
                         std::optional<std::string> Settings::*, std::uint32_t Settings::*,
                         InputPairs Settings::*, std::optional<MainFrame> Settings::*>;

struct Field {
  std::string_view key;
  Ref ref;
};

// The file's keys, in written order.
const Field fields[] = {
    {"exportFormat", &Settings::export_format},
    {"autoTrim", &Settings::auto_trim},
    {"micOn", &Settings::mic_on},
    {"micDevice", &Settings::mic_device},
    {"macSoundOn", &Settings::mac_sound_on},
    {"sourceBundleID", &Settings::source_bundle_id},
    {"sourceName", &Settings::source_name},
    {"listHidden", &Settings::list_hidden},
    {"showsInMenuBar", &Settings::shows_in_menu_bar},
    {"normalizeVolume", &Settings::normalize_volume},
    {"exportQuality", &Settings::export_quality},
    {"showInDock", &Settings::show_in_dock},
    {"showShortcut", &Settings::show_shortcut},
    {"recordShortcut", &Settings::record_shortcut},
    {"recordKeycode", &Settings::record_keycode},
    {"recordMods", &Settings::record_mods},
    {"shareUsage", &Settings::share_usage},
    {"saveFolder", &Settings::save_folder},
    {"completedFirstRun", &Settings::completed_first_run},
    {"firstRunReachedDenied", &Settings::first_run_reached_denied},
    {"exportFolderBookmark", &Settings::export_folder_bookmark},
    {"inputPairs", &Settings::input_pairs},
    {"mainFrame", &Settings::main_frame},
};
constexpr std::size_t field_count = std::size(fields);
static_assert(field_count == 23);

Error bad(const json::Reader& r, std::string_view what) {
  return r.error_here(what);
}

Result<std::string> read_string(json::Reader& r) {
  return r.read_string_value();
}

// A plain integer (no fraction, no exponent) in [lo, hi].
Result<std::int64_t> read_plain_integer(json::Reader& r, std::int64_t lo, std::int64_t hi) {
  auto v = r.read_value();
  if (!v) return fail(v.error());
  auto i = v->as_int64();
  if (!v->is_integer() || !i || *i < lo || *i > hi) return fail(bad(r, "invalid integer"));
  return *i;
}

struct ReadField {
  json::Reader& r;
  Settings& s;

  Result<void> operator()(std::string Settings::*m) {
    auto v = read_string(r);
    if (!v) return fail(v.error());
    s.*m = std::move(*v);
    return {};
  }
  Result<void> operator()(bool Settings::*m) {
    auto v = r.read_bool_value();
    if (!v) return fail(v.error());
    s.*m = *v;
    return {};
  }
  Result<void> operator()(std::optional<std::string> Settings::*m) {
    if (r.take_null()) {
      (s.*m).reset();
      return {};
    }
    auto v = read_string(r);
    if (!v) return fail(v.error());
    s.*m = std::move(*v);
    return {};
  }
  Result<void> operator()(std::uint32_t Settings::*m) {
    auto v = read_plain_integer(r, 0, std::numeric_limits<std::uint32_t>::max());
    if (!v) return fail(v.error());
    s.*m = static_cast<std::uint32_t>(*v);
    return {};
  }
  Result<void> operator()(InputPairs Settings::*m) {
    auto v = r.read_value();
    if (!v) return fail(v.error());
    if (!v->is_object()) return fail(bad(r, "inputPairs is not an object"));
    InputPairs pairs;
    for (const auto& [key, pair] : v->as_object()) {
      // Integers as written: an unsigned value beyond i64 is not a channel.
      if (!pair.is_array() || pair.as_array().size() != 2) return fail(bad(r, "bad input pair"));
      const auto& a = pair.as_array();
      auto first = a[0].as_int64(), single = a[1].as_int64();
      if (!a[0].is_integer() || !a[1].is_integer() || !first || !single) {
        return fail(bad(r, "bad input pair"));
      }
      pairs.emplace(key, std::pair{*first, *single});
    }
    s.*m = std::move(pairs);
    return {};
  }
  Result<void> operator()(std::optional<MainFrame> Settings::*m) {
    if (r.take_null()) {
      (s.*m).reset();
      return {};
    }
    auto v = r.read_value();
    if (!v) return fail(v.error());
    if (!v->is_array() || v->as_array().size() != 4) return fail(bad(r, "bad mainFrame"));
    MainFrame frame{};
    for (std::size_t i = 0; i < 4; ++i) {
      const json::Value& n = v->as_array()[i];
      if (!n.is_number()) return fail(bad(r, "bad mainFrame"));
      frame[i] = n.as_double();
    }
    s.*m = frame;
    return {};
  }
};

struct WriteField {
  json::Writer& w;
  const Settings& s;

  void text(const std::string& t) { w.value(json::Value(t)); }
  void operator()(std::string Settings::*m) { text(s.*m); }
  void operator()(bool Settings::*m) { w.boolean(s.*m); }
  void operator()(std::optional<std::string> Settings::*m) {
    if (s.*m) {
      text(*(s.*m));
    } else {
      w.null();
    }
  }
  void operator()(std::uint32_t Settings::*m) { w.integer(std::int64_t{s.*m}); }
  void operator()(InputPairs Settings::*m) {
    w.begin_object();
    for (const auto& [key, pair] : s.*m) {
      w.key(key);
      w.begin_array();
      w.integer(pair.first);
      w.integer(pair.second);
      w.end_array();
    }
    w.end_object();
  }
  void operator()(std::optional<MainFrame> Settings::*m) {
    const auto& frame = s.*m;
    // One non-finite number would be written null, which no reader takes back:
    // every setting would be lost at the next start. Forget the frame instead.
    bool finite = frame && std::all_of(frame->begin(), frame->end(),
                                       [](double d) { return std::isfinite(d); });
    if (!finite) {
      w.null();
      return;
    }
    w.begin_array();
    for (double d : *frame) w.number(d);
    w.end_array();
  }
};

}  // namespace

Settings default_settings() {
  return Settings{};
}

Result<Settings> parse_settings(std::string_view bytes) {
  // Only JSON white space may surround the object; a byte-order mark is not.
  json::Reader r(bytes);
  Settings s = default_settings();
  if (auto ok = r.begin_object("struct Settings"); !ok) return fail(ok.error());
  bool seen[field_count] = {};
  for (;;) {
    auto name = r.next_member();
    if (!name) return fail(name.error());
    if (!*name) break;
    std::size_t index = field_count;
    for (std::size_t i = 0; i < field_count; ++i) {
      if (fields[i].key == **name) index = i;
    }
    if (index == field_count) {
      if (auto skipped = r.read_value(); !skipped) return fail(skipped.error());
      continue;
    }
    if (seen[index]) return fail(bad(r, "duplicate field `" + **name + "`"));
    seen[index] = true;
    if (auto ok = std::visit(ReadField{r, s}, fields[index].ref); !ok) return fail(ok.error());
  }
  if (auto end = r.expect_end(); !end) return fail(end.error());
  return s;
}

std::string settings_json_text(const Settings& settings) {
  std::string out;
  json::Writer w(out, json::Writer::Style::pretty);
  w.begin_object();
  for (const Field& f : fields) {
    w.key(f.key);
    std::visit(WriteField{w, settings}, f.ref);
  }
  w.end_object();
  return out;
}

Result<void> save_settings(const Settings& settings, const std::filesystem::path& data_folder) {
  return platform::write_replace(data_folder / "settings.json", settings_json_text(settings),
                                 ".json.tmp");
}

Settings load_settings(const std::filesystem::path& data_folder) {
  Settings s = default_settings();
  if (auto bytes = platform::read_file(data_folder / "settings.json")) {
    if (auto parsed = parse_settings(*bytes)) s = std::move(*parsed);
  }
  if (!s.mic_on) s.mac_sound_on = true;
  return s;
}

}  // namespace zib
