/*
 * Turns the text of library.json into clip records and back, and puts the records in the order and
 * under the titles the program shows. Loading first tries one strict pass over the whole text. If
 * that fails, it walks the array again element by element, keeps what it can and sets the damaged
 * file aside before anything may save over it. Both ways end by renumbering old default titles and
 * then sorting newest first, using the seconds parsed from each creation time. These changes stay
 * in memory until a later save.
 */
#include "model/library.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <compare>
#include <system_error>

#include "log/alert.h"
#include "log/log.h"
#include "model/set_aside.h"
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

// All or nothing: one bad record, a cut or text after the array fails the whole call, and the
// records read so far are dropped. The caller then falls back to read_records.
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

// The members of a record that failed to read that still identify its clip.
Recording identity_of(const json::Value& element) {
  Recording rec;
  if (!element.is_object()) return rec;
  // A member that is missing or not a string gives an empty string, so a partly damaged record
  // still yields its other names.
  auto text = [&](std::string_view key) {
    const json::Value* v = element.find(key);
    return v != nullptr && v->is_string() ? v->as_string() : std::string();
  };
  rec.id = text("id");
  rec.title = text("title");
  rec.created_at = text("createdAt");
  rec.master_file = text("masterFile");
  return rec;
}

struct ReadRecords {
  std::vector<Recording> records;
  std::vector<Recording> skipped;
  std::optional<Error> broken;  // the text could not be read on from here
};

// Reads the array element by element, so that one bad record, or a cut, costs
// only what cannot be read.
ReadRecords read_records(std::string_view text) {
  ReadRecords out;
  json::Reader r(text);
  if (auto ok = r.begin_array("a sequence"); !ok) {
    out.broken = ok.error();
    return out;
  }
  for (;;) {
    auto more = r.next_element();
    if (!more) {
      out.broken = more.error();
      return out;
    }
    if (!*more) break;
    // Moves past the whitespace so that `start` is the first byte of the element itself.
    r.skip_ws();
    std::size_t start = r.offset();
    // The element is read as a general value first. That moves the reader past it whatever its
    // members hold, so a record that is valid JSON but lacks a required member costs only itself.
    // Broken JSON leaves no known start for the next element, so the walk ends there.
    auto element = r.read_value();
    if (!element) {
      out.broken = element.error();
      return out;
    }
    // The record's own bytes, so that its reader sees exactly what was written.
    auto rec = parse_recording_text(text.substr(start, r.offset() - start));
    if (rec) {
      out.records.push_back(std::move(*rec));
      continue;
    }
    Recording identity = identity_of(*element);
    log_line(fmt::format("[library] skipped a clip that couldn't be read (\"{}\", {}): {}",
                         replace_invalid_utf8(identity.title),
                         replace_invalid_utf8(identity.master_file), rec.error().text));
    out.skipped.push_back(std::move(identity));
  }
  // Text after the closing bracket marks the file as damaged, but the records already read are
  // kept.
  if (auto end = r.expect_end(); !end) out.broken = end.error();
  return out;
}

}  // namespace

LibraryLoad read_library_file(const std::filesystem::path& data_folder) {
  LibraryLoad load;
  ClipLibrary& lib = load.library;
  lib.path = data_folder / "library.json";
  // Keeps the file as it was; false when that failed.
  auto set_aside = [&](AsideHow how) -> std::string {
    auto aside = set_file_aside(lib.path, how);
    if (aside) return aside->filename().string();
    // Without a kept copy, a save would destroy the only data left, so the caller is told not to
    // write.
    load.writable = false;
    log_line(fmt::format(
        "[library] library.json couldn't be set aside ({}); the clips' list won't be saved in "
        "this run",
        aside.error().text));
    return "nowhere (see the line above)";
  };
  auto text = platform::read_file(lib.path);
  if (!text) {
    if (text.error().kind == ErrorKind::not_found) return load;  // the first start
    // The file exists but can't be read, so it is moved out of the way; otherwise the next save
    // would replace it with an empty list.
    std::string aside = set_aside(AsideHow::move);
    log_line(fmt::format(
        "[library] library.json couldn't be read ({}); it is kept as {}; starting empty",
        text.error().text, aside));
    return load;
  }
  // A whole, well-formed file takes the one pass that saves wrote it for; only a
  // damaged one is walked record by record.
  if (auto whole = parse_library_text(*text)) {
    lib.records = std::move(*whole);
    retitle_old_default_titles(lib.records);
    sort_library_newest_first(lib.records);
    return load;
  }
  ReadRecords read = read_records(*text);
  lib.records = std::move(read.records);
  load.skipped = std::move(read.skipped);
  std::size_t total = lib.records.size() + load.skipped.size();
  // Reached only after the strict pass failed, so an empty but well-formed array never gets here.
  // With no usable record the file is moved, while the two cases below copy it and leave
  // library.json in place.
  if (lib.records.empty() && (read.broken || !load.skipped.empty())) {
    std::string aside = set_aside(AsideHow::move);
    log_line(fmt::format(
        "[library] library.json unreadable ({}); keeping a copy as {} and starting empty",
        read.broken ? read.broken->text : "no clip could be read", aside));
  } else if (read.broken) {
    std::string aside = set_aside(AsideHow::copy);
    log_line(fmt::format(
        "[library] library.json is damaged ({}); kept the {} clips before the damage; the file as "
        "it was is in {}",
        read.broken->text, lib.records.size(), aside));
  } else if (!load.skipped.empty()) {
    // The array was read to its end with some elements skipped: with 3 elements and 1 bad one, the
    // log says 2 of 3 were kept.
    std::string aside = set_aside(AsideHow::copy);
    log_line(fmt::format("[library] kept {} of {} clips; the file as it was is in {}",
                         lib.records.size(), total, aside));
  }
  retitle_old_default_titles(lib.records);
  sort_library_newest_first(lib.records);
  return load;
}

// Drops `writable` and `skipped`; a caller that goes on to save needs read_library_file to learn
// whether it may.
ClipLibrary load_library(const std::filesystem::path& data_folder) {
  return read_library_file(data_folder).library;
}

Result<void> write_library_json(const ClipLibrary& library) {
  // write_replace creates the folder, writes "library.json.tmp", syncs it and
  // renames it over the file, so a reader only ever sees a whole list.
  return platform::write_replace(library.path, library_json_text(library.records), ".json.tmp");
}

void save_library(const ClipLibrary& library, LibrarySaveState& state) {
  // Cleared before the write, so a failed save is not tried again until another change sets a new
  // deadline.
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
  // The caller must make sure that at + width lies within the text. A sign takes one of the
  // places: "-5" in a field of width 2 gives -5.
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
  // The last field starts at 17 and is 2 wide, so 19 bytes keep every field below in range.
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
  // The fraction is skipped, not added, so clips made within the same second get equal keys and
  // keep their order in the stable sorts.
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
      // Skipping everything but digits lets "+05:30" and "+0530" both give 5 h 30 min, or 19800 s.
      // "+02" has no minutes and gives 7200 s.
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
  // Rounds down for negative years too: y = -1 gives era -1 and yoe 399, where plain division
  // would give era 0 and a negative yoe.
  std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  std::int64_t yoe = y - era * 400;
  // Counts months from March, so that a leap day is the last day of its year. For 2024-01-01, y is
  // 2023, era 5, yoe 23, mp 10, doy 306 and doe 8706, which makes 19723 days since 1970.
  std::int64_t mp = month > 2 ? month - 3 : month + 9;
  std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
  std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  std::int64_t days = era * 146097 + doe - 719468;
  // The offset is subtracted to get UTC: 12:00 at +02:00 is 10:00 UTC.
  return static_cast<double>(days * 86400 + hour * 3600 + minute * 60 + second - offset);
}

void sort_library_newest_first(std::vector<Recording>& records) {
  // Each time is parsed once here instead of in every comparison, and the sort moves small pairs
  // rather than whole records.
  std::vector<std::pair<double, std::size_t>> keys;
  keys.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) keys.emplace_back(created_key(records[i]), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
    return std::strong_order(a.first, b.first) > 0;
  });
  std::vector<Recording> sorted;
  sorted.reserve(records.size());
  // Each index occurs once, so no record is moved from twice; `records` holds moved-from entries
  // until the next line replaces it.
  for (const auto& [key, index] : keys) sorted.push_back(std::move(records[index]));
  records = std::move(sorted);
}

std::optional<std::int64_t> clip_title_number(std::string_view title) {
  constexpr std::string_view prefix = "Clip ";
  if (!title.starts_with(prefix)) return std::nullopt;
  std::string_view digits = title.substr(prefix.size());
  // The limit also leaves room for the caller to add one to the highest number without overflow.
  if (digits.empty() || digits.size() > 17) return std::nullopt;
  std::int64_t n = 0;
  for (char c : digits) {
    // The colon in "Clip 10:15am" ends up here, so old time titles never count as numbers.
    if (!is_digit(c)) return std::nullopt;
    n = n * 10 + (c - '0');  // 17 digits always fit
  }
  return n;
}

std::int64_t next_clip_title_number(const std::vector<Recording>& records) {
  // Gaps are not filled: "Clip 3" and "Clip 12" give 13.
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
    // A missing colon is npos and fails this test too, so "Clip 12" has no time length and a
    // renumbered title is never matched again.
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
      // U+202F takes three bytes in UTF-8.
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
    // The cursor moves on before the test, so the next call starts after a match instead of
    // finding it again.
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
  // Taken before any title changes, so new numbers start above every existing one. With "Clip 4"
  // as the highest and two old titles, the older clip becomes "Clip 5" and the newer "Clip 6".
  std::int64_t next = next_clip_title_number(records);
  std::vector<std::size_t> indices;
  std::size_t cursor = 0;
  while (auto i = next_old_default_title(records, cursor)) indices.push_back(*i);
  if (indices.empty()) return false;
  // Only the positions are sorted. They point into `records`, whose order must not change until
  // the titles are written.
  sort_retitle_indices(records, indices);
  for (std::size_t i : indices) records[i].title = fmt::format("Clip {}", next++);
  return true;
}

}  // namespace zib
