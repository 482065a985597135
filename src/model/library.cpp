#include "model/library.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <compare>
#include <system_error>

#include "log/alert.h"
#include "log/log.h"
#include "platform/files.h"

namespace zib {

std::string library_json_text(const std::vector<Recording>& records) {
  std::string out;
  json::Writer w(out, json::Writer::Style::pretty);
  w.begin_array();
  for (const Recording& rec : records) write_recording(rec, w);
  w.end_array();
  return out;
}

Result<std::vector<Recording>> parse_library_text(std::string_view text) {
  json::Reader r(text);
  std::vector<Recording> records;
  if (auto ok = r.begin_array("a sequence"); !ok) return fail(ok.error());
  for (;;) {
    auto more = r.next_element();
    if (!more) return fail(more.error());
    if (!*more) break;
    auto rec = parse_recording(r);
    if (!rec) return fail(rec.error());
    records.push_back(std::move(*rec));
  }
  if (auto end = r.expect_end(); !end) return fail(end.error());
  return records;
}

namespace {

// A free "library.unreadable-<seconds>[-n].json" beside the library.
std::filesystem::path unreadable_copy_path(const std::filesystem::path& data_folder) {
  auto seconds = static_cast<std::int64_t>(std::floor(unix_seconds_now()));
  std::filesystem::path p = data_folder / fmt::format("library.unreadable-{}.json", seconds);
  std::error_code ec;
  for (int n = 2; std::filesystem::exists(p, ec) && n < 100; ++n) {
    p = data_folder / fmt::format("library.unreadable-{}-{}.json", seconds, n);
  }
  return p;
}

void set_aside(const std::filesystem::path& path, std::string_view reason) {
  log_line(fmt::format("[library] library.json unreadable ({}); keeping a copy and starting empty",
                       reason));
  (void)platform::rename_noreplace(path, unreadable_copy_path(path.parent_path()));
}

}  // namespace

ClipLibrary load_library(const std::filesystem::path& data_folder) {
  ClipLibrary lib{{}, data_folder / "library.json"};
  auto text = platform::read_file(lib.path);
  if (!text) {
    // Present but unreadable: keep it out of the way of the next save.
    if (text.error().kind != ErrorKind::not_found) set_aside(lib.path, text.error().text);
    return lib;
  }
  if (auto records = parse_library_text(*text)) {
    lib.records = std::move(*records);
  } else {
    // One damaged record must not cost every other clip: read the array
    // element by element and keep a copy of the file for what is skipped.
    auto value = json::parse(*text);
    if (!value || !value->is_array() || value->as_array().empty()) {
      set_aside(lib.path, records.error().text);
      return lib;
    }
    std::size_t skipped = 0;
    for (const json::Value& element : value->as_array()) {
      if (auto rec = parse_recording_text(json::to_compact(element))) {
        lib.records.push_back(std::move(*rec));
      } else {
        ++skipped;
        log_line(
            fmt::format("[library] skipped a clip that couldn't be read: {}", rec.error().text));
      }
    }
    if (lib.records.empty()) {
      set_aside(lib.path, records.error().text);
      return lib;
    }
    std::filesystem::path copy = unreadable_copy_path(data_folder);
    std::error_code ec;
    std::filesystem::copy_file(lib.path, copy, ec);
    log_line(fmt::format("[library] kept {} of {} clips; the file as it was is in {}",
                         lib.records.size(), lib.records.size() + skipped,
                         copy.filename().string()));
  }
  retitle_old_default_titles(lib.records);
  sort_library_newest_first(lib.records);
  return lib;
}

Result<void> write_library_json(const ClipLibrary& library) {
  // write_replace creates the folder, writes "library.json.tmp", syncs it and
  // renames it over the file, so a reader only ever sees a whole list.
  return platform::write_replace(library.path, library_json_text(library.records), ".json.tmp");
}

void save_library(const ClipLibrary& library, LibrarySaveState& state) {
  state.library_save_deadline.reset();
  auto written = write_library_json(library);
  if (written) return;
  log_line(fmt::format("[library] couldn't save library.json: {}", written.error().text));
  if (!state.save_failure_shown) {
    state.save_failure_shown = true;
    show_error_alert("Couldn\u2019t save your clips\u2019 list",
                     fmt::format("{}.", written.error().text));
  }
}

namespace {

// A signed field of `width` bytes: all digits, or a sign and width-1 digits.
std::optional<std::int64_t> signed_field(std::string_view text, std::size_t at, std::size_t width) {
  std::string_view f = text.substr(at, width);
  bool negative = false;
  std::size_t first = 0;
  if (f[0] == '+' || f[0] == '-') {
    negative = f[0] == '-';
    first = 1;
  }
  std::int64_t value = 0;
  for (std::size_t i = first; i < f.size(); ++i) {
    if (f[i] < '0' || f[i] > '9') return std::nullopt;
    value = value * 10 + (f[i] - '0');
  }
  return negative ? -value : value;
}

double created_key(const Recording& rec) {
  return parse_created_at(rec.created_at).value_or(0.0);
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

std::optional<double> parse_created_at(std::string_view text) {
  if (text.size() < 19) return std::nullopt;
  struct FieldPos {
    std::size_t at, width;
  };
  constexpr FieldPos positions[6] = {{0, 4}, {5, 2}, {8, 2}, {11, 2}, {14, 2}, {17, 2}};
  std::int64_t v[6];
  for (int i = 0; i < 6; ++i) {
    auto f = signed_field(text, positions[i].at, positions[i].width);
    if (!f) return std::nullopt;
    v[i] = *f;
  }
  // Every field is ASCII digits or a sign, so each starts and ends on a
  // character boundary by construction.
  std::int64_t offset = 0;
  std::string_view rest = text.substr(19);
  if (!rest.empty() && rest[0] == '.') {
    std::size_t i = 1;
    while (i < rest.size() && is_digit(rest[i])) ++i;
    rest.remove_prefix(i);
  }
  if (!rest.empty()) {
    if (rest[0] == 'Z') {
      offset = 0;
    } else if (rest[0] == '+' || rest[0] == '-') {
      int digits[4];
      int n = 0;
      for (char c : rest.substr(1)) {
        if (is_digit(c) && n < 4) digits[n++] = c - '0';
      }
      if (n < 2) return std::nullopt;
      std::int64_t hours = digits[0] * 10 + digits[1];
      std::int64_t minutes = n >= 4 ? digits[2] * 10 + digits[3] : 0;
      std::int64_t seconds = hours * 3600 + minutes * 60;
      offset = rest[0] == '+' ? seconds : -seconds;
    } else {
      return std::nullopt;
    }
  }
  auto [year, month, day, hour, minute, second] = v;
  // Days from the civil date (the era method); fields are at most 4 digits, so
  // nothing here can overflow 64 bits.
  std::int64_t y = month <= 2 ? year - 1 : year;
  std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  std::int64_t yoe = y - era * 400;
  std::int64_t mp = month > 2 ? month - 3 : month + 9;
  std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
  std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  std::int64_t days = era * 146097 + doe - 719468;
  return static_cast<double>(days * 86400 + hour * 3600 + minute * 60 + second - offset);
}

void sort_library_newest_first(std::vector<Recording>& records) {
  std::vector<std::pair<double, std::size_t>> keys;
  keys.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) keys.emplace_back(created_key(records[i]), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
    return std::strong_order(a.first, b.first) > 0;
  });
  std::vector<Recording> sorted;
  sorted.reserve(records.size());
  for (const auto& [key, index] : keys) sorted.push_back(std::move(records[index]));
  records = std::move(sorted);
}

std::optional<std::int64_t> clip_title_number(std::string_view title) {
  constexpr std::string_view prefix = "Clip ";
  if (!title.starts_with(prefix)) return std::nullopt;
  std::string_view digits = title.substr(prefix.size());
  if (digits.empty() || digits.size() > 17) return std::nullopt;
  std::int64_t n = 0;
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
    n = n * 10 + (c - '0');  // 17 digits always fit
  }
  return n;
}

std::int64_t next_clip_title_number(const std::vector<Recording>& records) {
  std::int64_t highest = 0;
  for (const Recording& rec : records) {
    if (auto n = clip_title_number(rec.title)) highest = std::max(highest, *n);
  }
  return highest + 1;
}

bool is_old_default_title(std::string_view title) {
  // "H:MM" or "HH:MM" right after the prefix; the length of the rest tells
  // which suffixes may follow.
  auto time_length = [](std::string_view s) -> std::size_t {
    std::size_t colon = s.find(':');
    if (colon != 1 && colon != 2) return 0;
    for (std::size_t i = 0; i < colon; ++i) {
      if (!is_digit(s[i])) return 0;
    }
    if (s.size() < colon + 3 || !is_digit(s[colon + 1]) || !is_digit(s[colon + 2])) return 0;
    return colon + 3;
  };
  if (title.starts_with("Recording ")) {
    std::string_view rest = title.substr(10);
    std::size_t t = time_length(rest);
    if (t == 0) return false;
    rest.remove_prefix(t);
    if (rest.starts_with(" ")) {
      rest.remove_prefix(1);
    } else if (rest.starts_with("\u202F")) {
      rest.remove_prefix(3);
    } else {
      return false;
    }
    return rest == "AM" || rest == "PM";
  }
  if (title.starts_with("Clip ")) {
    std::string_view rest = title.substr(5);
    std::size_t t = time_length(rest);
    if (t == 0) return false;
    rest.remove_prefix(t);
    return rest == "am" || rest == "pm";
  }
  return false;
}

std::optional<std::size_t> next_old_default_title(const std::vector<Recording>& records,
                                                  std::size_t& cursor) {
  while (cursor < records.size()) {
    std::size_t i = cursor++;
    if (is_old_default_title(records[i].title)) return i;
  }
  return std::nullopt;
}

void sort_retitle_indices(const std::vector<Recording>& records,
                          std::vector<std::size_t>& indices) {
  std::stable_sort(indices.begin(), indices.end(), [&](std::size_t a, std::size_t b) {
    return std::strong_order(created_key(records[a]), created_key(records[b])) < 0;
  });
}

bool retitle_old_default_titles(std::vector<Recording>& records) {
  std::int64_t next = next_clip_title_number(records);
  std::vector<std::size_t> indices;
  std::size_t cursor = 0;
  while (auto i = next_old_default_title(records, cursor)) indices.push_back(*i);
  if (indices.empty()) return false;
  sort_retitle_indices(records, indices);
  for (std::size_t i : indices) records[i].title = fmt::format("Clip {}", next++);
  return true;
}

}  // namespace zib
