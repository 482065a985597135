/*
 * Converts `Settings` to and from JSON through one table that pairs each key with a pointer to its
 * member. `std::visit` picks the overload of `ReadField` or `WriteField` that fits the member's
 * type, so reading and writing share the same keys. At start-up `load_settings` hands the file's
 * bytes to `read_settings_text`, which returns the settings together with a report of what went
 * wrong, and then logs that report and sets the file aside. `parse_settings` uses the same reader
 * but turns the report into a failure.
 */
#include "model/settings.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "json/json.h"
#include "log/log.h"
#include "model/set_aside.h"
#include "platform/files.h"

namespace zib {

namespace {

using Ref = std::variant<std::string Settings::*, bool Settings::*,
                         std::optional<std::string> Settings::*, std::uint32_t Settings::*,
                         InputPairs Settings::*, std::optional<MainFrame> Settings::*>;

// A setting is read and saved only if it has a row of this type. A member of a new type also needs
// an alternative in `Ref` and an overload in both visitors, or the visits do not compile.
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
// Sizes the `seen` array and also serves `read_settings_text` as the index that means "no such
// key".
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

// Reads one value into the member it is called with. Each overload assigns only after the whole
// value has passed its checks, so on an error the member is as it was.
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
    // A null is not the same as a missing key: `"recordShortcut": null` leaves no shortcut, while
    // without the key the default "Ctrl+Alt+R" stays.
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
    // The range check makes this cast lossless: 4294967295 passes, 4294967296 and -1 are refused.
    s.*m = static_cast<std::uint32_t>(*v);
    return {};
  }
  Result<void> operator()(InputPairs Settings::*m) {
    auto v = r.read_value();
    if (!v) return fail(v.error());
    if (!v->is_object()) return fail(bad(r, "inputPairs is not an object"));
    // Collected apart from the member, so one bad pair refuses the whole map instead of leaving
    // half of it.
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

// Writes one value in the form that `ReadField` takes back; the caller must have written the key
// just before.
struct WriteField {
  json::Writer& w;
  const Settings& s;

  void text(const std::string& t) { w.value(json::Value(t)); }
  void operator()(std::string Settings::*m) { text(s.*m); }
  void operator()(bool Settings::*m) { w.boolean(s.*m); }
  void operator()(std::optional<std::string> Settings::*m) {
    // An empty value is written as null rather than left out, because a missing key would come
    // back as its default.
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
    // An absent frame ends up here as well, since `finite` is false without one.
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

// Tells two kinds of trouble apart: text that cannot be read on ends the walk, while a value of
// the wrong type costs only its key. For `{"micOn":true,"exportFormat":5}`, `micOn` is taken,
// `keys_read` is 1, and `exportFormat` stays "wav" and is listed in `reset`.
SettingsRead read_settings_text(std::string_view bytes) {
  SettingsRead out{default_settings(), {}, std::nullopt, false};
  // Only JSON white space may surround the object; a byte-order mark, which
  // some editors add, is let through but reported.
  constexpr std::string_view bom = "\xEF\xBB\xBF";
  if (bytes.starts_with(bom)) {
    out.had_bom = true;
    bytes.remove_prefix(bom.size());
  }
  json::Reader r(bytes);
  if (auto ok = r.begin_object("struct Settings"); !ok) {
    out.broken = ok.error();
    return out;
  }
  bool seen[field_count] = {};
  for (;;) {
    auto name = r.next_member();
    if (!name) {
      out.broken = name.error();
      return out;
    }
    // An empty name marks the end of the object.
    if (!*name) break;
    // The value is read whole first, so that a bad one costs only its key.
    r.skip_ws();
    // Taken after the white space, so that the slice cut out below begins exactly at the value.
    std::size_t start = r.offset();
    auto value = r.read_value();
    if (!value) {
      out.broken = value.error();
      return out;
    }
    std::size_t index = field_count;
    for (std::size_t i = 0; i < field_count; ++i) {
      if (fields[i].key == **name) index = i;
    }
    // An unknown key is passed over without a report, and the next save does not write it back.
    if (index == field_count) continue;
    if (seen[index]) {
      out.reset.push_back({**name, bad(r, "given twice; the first value is kept")});
      continue;
    }
    // Marked before the value is tried, so a second value for the same key is refused whatever
    // became of the first.
    seen[index] = true;
    // The main reader already stands behind the value. A second reader over just these bytes may
    // stop halfway without upsetting the walk through the object.
    json::Reader value_reader(bytes.substr(start, r.offset() - start));
    Settings candidate = out.settings;
    auto ok = std::visit(ReadField{value_reader, candidate}, fields[index].ref);
    if (ok) {
      out.settings = std::move(candidate);
      ++out.keys_read;
    } else {
      // The value's reader counts from the value; the log wants the file's position.
      std::string_view why = ok.error().text;
      // Cuts off the position counted from the value. If the text has none, `rfind` gives `npos`
      // and the whole text stays.
      why = why.substr(0, why.rfind(" at line "));
      out.reset.push_back({**name, r.error_at(start, why)});
    }
  }
  // Text after the closing brace sets `broken` too, but the settings read before it are kept.
  if (auto end = r.expect_end(); !end) out.broken = end.error();
  return out;
}

// Reports only the first problem found. Unknown keys still pass, as the reader does not report
// them.
Result<Settings> parse_settings(std::string_view bytes) {
  SettingsRead read = read_settings_text(bytes);
  if (read.had_bom) return fail(Error::invalid("a byte-order mark before the settings"));
  if (read.broken) return fail(*read.broken);
  if (!read.reset.empty()) return fail(read.reset.front().second);
  return read.settings;
}

// Writes every row, also those at their default, so a saved file no longer follows a default that
// changes later.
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
  std::filesystem::path file = data_folder / "settings.json";
  // The file as it was is kept before the next save could replace it.
  auto keep = [&](AsideHow how) {
    // Called while the log messages below are being built: taking out one of those messages would
    // also stop the file from being kept.
    auto aside = set_file_aside(file, how);
    return aside ? "kept as " + aside->filename().string()
                 : "couldn't be set aside: " + aside.error().text;
  };
  auto bytes = platform::read_file(file);
  // A missing file matches neither branch, so the defaults are returned without a log line.
  if (!bytes && bytes.error().kind != ErrorKind::not_found) {
    log_line(
        fmt::format("[settings] settings.json couldn't be read ({}); {}; every setting is "
                    "at its default",
                    bytes.error().text, keep(AsideHow::move)));
  } else if (bytes) {
    SettingsRead read = read_settings_text(*bytes);
    s = std::move(read.settings);
    if (read.had_bom)
      log_line("[settings] settings.json starts with a byte-order mark; skipped it");
    std::vector<std::string> keys;
    for (const auto& [key, error] : read.reset)
      keys.push_back(fmt::format("{} ({})", key, error.text));
    // The move needs broken text and no value taken. `{"micOn":1}` is readable JSON with a bad
    // value, so it goes to the next branch and is copied.
    if (read.broken && read.keys_read == 0) {
      log_line(
          fmt::format("[settings] settings.json unreadable ({}); {}; every setting is at its "
                      "default",
                      read.broken->text, keep(AsideHow::move)));
    } else if (read.broken || !keys.empty()) {
      if (read.broken) keys.push_back(fmt::format("the rest of the file ({})", read.broken->text));
      log_line(
          fmt::format("[settings] settings.json: back to the default: {}; the other settings "
                      "were kept; the file as it was {}",
                      fmt::join(keys, ", "), keep(AsideHow::copy)));
    }
  }
  // Comes after the file's values, so a file with false for both still gives `mac_sound_on` true.
  // Only the returned settings change; the file is not written here.
  if (!s.mic_on) s.mac_sound_on = true;
  return s;
}

}  // namespace zib
