// The clip record's JSON, in this order: bare file names; the fixed members and
// their reader; the typed analysis members (reading, the form they were written
// in, writing them back among the other members in key order); the record's
// reader and writers; set_clip_extra; chords; the analysis rules; file paths.
#include "model/recording.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "base/numeric.h"
#include "log/log.h"
#include "platform/folders.h"

namespace zib {

namespace {

// `folder` joined with a name read from the library, or none (logged) when the
// name would leave the folder.
std::optional<fs::path> join_bare(const fs::path& folder, std::string_view name) {
  if (!is_bare_file_name(name)) {
    log_line("[library] ignored a file name that is not a plain name: " + std::string(name));
    return std::nullopt;
  }
  return folder / std::string(name);
}

enum class Field {
  id,
  title,
  created_at,
  duration,
  source_name,
  source_bundle_id,
  mic_used,
  mic_name,
  input_only,
  silence_start,
  silence_end,
  in_f,
  out_f,
  key,
  key_alt,
  bpm,
  bpm_alt,
  analyzed,
  crop_start,
  master_file,
  peaks_file,
  master_peak,
  count
};

constexpr std::array<std::string_view, static_cast<std::size_t>(Field::count)> field_names = {
    "id",        "title",      "createdAt", "duration",     "sourceName", "sourceBundleID",
    "micUsed",   "micName",    "inputOnly", "silenceStart", "silenceEnd", "inF",
    "outF",      "key",        "keyAlt",    "bpm",          "bpmAlt",     "analyzed",
    "cropStart", "masterFile", "peaksFile", "masterPeak"};

// Required members, in the order their absence is reported.
constexpr std::array required_fields = {Field::id,          Field::title,    Field::created_at,
                                        Field::duration,    Field::mic_used, Field::silence_start,
                                        Field::silence_end, Field::in_f,     Field::out_f,
                                        Field::master_file};

Result<void> read_field(json::Reader& r, Field f, Recording& rec) {
  auto text = [&](std::string& out) -> Result<void> { return r.read_string_into(out); };
  auto optional_text = [&](std::optional<std::string>& out) -> Result<void> {
    if (r.take_null()) {
      out.reset();
      return {};
    }
    // On failure the whole record fails, so what is left in `out` does not matter.
    return r.read_string_into(out ? *out : out.emplace());
  };
  auto number = [&](double& out) -> Result<void> {
    auto v = r.read_f64_value();
    if (!v) return fail(v.error());
    out = *v;
    return {};
  };
  auto flag = [&](bool& out) -> Result<void> {
    auto v = r.read_bool_value();
    if (!v) return fail(v.error());
    out = *v;
    return {};
  };
  auto optional_integer = [&](std::optional<std::int64_t>& out) -> Result<void> {
    if (r.take_null()) {
      out.reset();
      return {};
    }
    auto v = r.read_i64_value();
    if (!v) return fail(v.error());
    out = *v;
    return {};
  };
  switch (f) {
    case Field::id:
      return text(rec.id);
    case Field::title:
      return text(rec.title);
    case Field::created_at:
      return text(rec.created_at);
    case Field::duration:
      return number(rec.duration);
    case Field::source_name:
      return text(rec.source_name);
    case Field::source_bundle_id:
      return optional_text(rec.source_bundle_id);
    case Field::mic_used:
      return flag(rec.mic_used);
    case Field::mic_name:
      return optional_text(rec.mic_name);
    case Field::input_only:
      return flag(rec.input_only);
    case Field::silence_start:
      return number(rec.silence_start);
    case Field::silence_end:
      return number(rec.silence_end);
    case Field::in_f:
      return number(rec.in_f);
    case Field::out_f:
      return number(rec.out_f);
    case Field::key:
      return optional_text(rec.key);
    case Field::key_alt:
      return optional_text(rec.key_alt);
    case Field::bpm:
      return optional_integer(rec.bpm);
    case Field::bpm_alt:
      return optional_integer(rec.bpm_alt);
    case Field::analyzed:
      return flag(rec.analyzed);
    case Field::crop_start:
      return number(rec.crop_start);
    case Field::master_file:
      return text(rec.master_file);
    case Field::peaks_file:
      return optional_text(rec.peaks_file);
    case Field::master_peak: {
      if (r.take_null()) {
        rec.master_peak.reset();
        return {};
      }
      double v = 0;
      if (auto ok = number(v); !ok) return ok;
      rec.master_peak = v;
      return {};
    }
    case Field::count:
      break;
  }
  return {};
}

// A required float that is not finite would be written as null, which no reader
// accepts: the record, and with it the whole library, would become unreadable.
double finite_or(double value, double fallback, bool& replaced) {
  if (std::isfinite(value)) return value;
  replaced = true;
  return fallback;
}

// The members an analysis stores, in byte order of their names: the order they
// take among the members of `extra` when written.
enum class AnalysisMember {
  analysis_version,
  bar_phase,
  bar_phase_alt,
  bpm_picked,
  chords,
  first_beat,
  first_beat_alt,
  key_picked,
  tempo,
  tempo_alt,
  count
};

constexpr std::size_t analysis_member_count = static_cast<std::size_t>(AnalysisMember::count);
constexpr std::array<std::string_view, analysis_member_count> analysis_names = {
    "analysisVersion", "barPhase",     "barPhaseAlt", "bpmPicked", "chords",
    "firstBeat",       "firstBeatAlt", "keyPicked",   "tempo",     "tempoAlt"};
static_assert(std::is_sorted(analysis_names.begin(), analysis_names.end()));

// Every member name the record reads, fixed ones first, found by one probe of
// a table: a hash of the length and three bytes has no two names in one slot.
constexpr std::size_t known_member_count = field_names.size() + analysis_names.size();
constexpr std::string_view known_member_name(std::size_t i) {
  return i < field_names.size() ? field_names[i] : analysis_names[i - field_names.size()];
}
constexpr std::size_t member_slot(std::string_view name) {
  const auto byte = [&](std::size_t i) {
    return static_cast<std::size_t>(static_cast<unsigned char>(name[i]));
  };
  return (name.size() * 58 + byte(name.size() / 2) + byte(name.size() - 1) * 15 + byte(0)) & 63;
}
constexpr std::array<std::int8_t, 64> member_slots = [] {
  std::array<std::int8_t, 64> slots{};
  slots.fill(-1);
  for (std::size_t i = 0; i < known_member_count; ++i) {
    auto& slot = slots[member_slot(known_member_name(i))];
    if (slot >= 0) throw "two member names share a slot";  // stops the compilation
    slot = static_cast<std::int8_t>(i);
  }
  return slots;
}();

// The index of a known member name (below field_names.size() a fixed member,
// then the analysis members), or -1.
int known_member(std::string_view name) {
  if (name.empty()) return -1;
  const int i = member_slots[member_slot(name)];
  return i >= 0 && known_member_name(static_cast<std::size_t>(i)) == name ? i : -1;
}

std::optional<Field> field_of(int member) {
  if (member < 0 || member >= static_cast<int>(field_names.size())) return std::nullopt;
  return static_cast<Field>(member);
}

std::optional<AnalysisMember> analysis_member_of(int member) {
  if (member < static_cast<int>(field_names.size())) return std::nullopt;
  return static_cast<AnalysisMember>(member - static_cast<int>(field_names.size()));
}

std::optional<AnalysisMember> analysis_member_of(std::string_view name) {
  return analysis_member_of(known_member(name));
}

// What each member means, read from its JSON value; none when the value has no
// meaning for it. Tempos and beat times take any number; a bar phase takes an
// integer or a whole float; a version takes only a signed 64-bit integer.
std::optional<double> number_of(const json::Value& v) {
  if (!v.is_number()) return std::nullopt;
  return v.as_double();
}

std::optional<std::int64_t> bar_phase_of(const json::Value& v) {
  if (auto i = v.as_int64()) return *i;
  if (v.is_float()) {
    double d = v.as_double();
    if (std::isfinite(d) && d == std::trunc(d)) return sat_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

std::optional<std::int64_t> version_of(const json::Value& v) {
  return v.as_int64();
}

std::optional<bool> flag_of(const json::Value& v) {
  if (!v.is_bool()) return std::nullopt;
  return v.as_bool();
}

// The members of one element of "chords" that a chord is read from; all none
// when the element is not an object. One pass: a library holds many of them.
struct ChordMembers {
  const json::Value* name = nullptr;
  const json::Value* start = nullptr;
  const json::Value* end = nullptr;
  const json::Value* voicing = nullptr;
};

ChordMembers chord_members(const json::Value& item) {
  ChordMembers m;
  if (!item.is_object()) return m;
  for (const auto& [key, value] : item.as_object()) {
    if (key == "end") {
      m.end = &value;
    } else if (key == "name") {
      m.name = &value;
    } else if (key == "start") {
      m.start = &value;
    } else if (key == "voicing") {
      m.voicing = &value;
    }
  }
  return m;
}

// The span of a readable element: a text name and numeric times.
std::optional<ChordSpan> span_of(const ChordMembers& m) {
  if (!m.name || !m.name->is_string() || !m.start || !m.start->is_number() || !m.end ||
      !m.end->is_number()) {
    return std::nullopt;
  }
  return ChordSpan{m.name->as_string(), m.start->as_double(), m.end->as_double()};
}

// The readable spans of a "chords" array, each with the integers of its
// "voicing" array (one above the signed range counts as the largest).
std::optional<std::vector<VoicedChordSpan>> chords_of(const json::Value& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<VoicedChordSpan> chords;
  chords.reserve(v.as_array().size());
  for (const json::Value& item : v.as_array()) {
    const ChordMembers members = chord_members(item);
    auto span = span_of(members);
    if (!span) continue;
    VoicedChordSpan& chord = chords.emplace_back(VoicedChordSpan{std::move(*span), std::nullopt});
    if (members.voicing && members.voicing->is_array()) {
      auto& notes = chord.voicing.emplace();
      for (const json::Value& n : members.voicing->as_array()) {
        if (n.is_integer()) notes.push_back(n.as_int64().value_or(INT64_MAX));
      }
    }
  }
  return chords;
}

// The "chords" value read straight into spans when it is written as this
// program writes it (objects of "end", "name", "start" and maybe "voicing", in
// that order, with float times, a text name and integer notes): the form in
// which chords_of gives the same spans and written_as_read holds. None otherwise,
// the reader left where it was for the general reading.
std::optional<std::vector<VoicedChordSpan>> try_written_chords(json::Reader& r) {
  if (r.peek() != '[' || !r.begin_array("a sequence")) return std::nullopt;
  auto member_is = [&](std::string_view expected) {
    auto name = r.next_member_name();
    return name && *name && **name == expected;
  };
  auto float_value = [&] { return r.take_float(); };
  // Spans gather in a buffer kept from clip to clip, so the clip's own list is
  // allocated once at its final size.
  thread_local std::vector<VoicedChordSpan> gathered;
  gathered.clear();
  std::vector<VoicedChordSpan>& chords = gathered;
  for (;;) {
    auto more = r.next_element();
    if (!more) return std::nullopt;
    if (!*more) {
      return std::vector<VoicedChordSpan>(std::make_move_iterator(chords.begin()),
                                          std::make_move_iterator(chords.end()));
    }
    if (r.peek() != '{' || !r.begin_object("a map") || !member_is("end")) return std::nullopt;
    const auto end = float_value();
    if (!end || !member_is("name") || r.peek() != '"') return std::nullopt;
    auto name = r.read_string_value();
    if (!name || !member_is("start")) return std::nullopt;
    const auto start = float_value();
    if (!start) return std::nullopt;
    VoicedChordSpan& chord =
        chords.emplace_back(VoicedChordSpan{ChordSpan{std::move(*name), *start, *end}, {}});
    auto next = r.next_member_name();
    if (!next) return std::nullopt;
    if (!*next) continue;
    if (**next != "voicing" || r.peek() != '[') return std::nullopt;
    auto voicing = r.read_value();
    if (!voicing) return std::nullopt;
    auto& notes = chord.voicing.emplace();
    for (const json::Value& n : voicing->as_array()) {
      const auto note = n.as_int64();
      if (!note || !n.is_integer()) return std::nullopt;
      notes.push_back(*note);
    }
    auto after = r.next_member_name();
    if (!after || *after) return std::nullopt;
  }
}

std::optional<std::vector<VoicedChordSpan>> read_written_chords(json::Reader& r) {
  const json::Reader::Mark mark = r.mark();
  auto chords = try_written_chords(r);
  if (!chords) r.rewind(mark);
  return chords;
}

// Whether the typed value writes `v` back as it is: the kinds the analysis
// itself stores (float tempos and beat times, chords with float times and
// nothing the reader skips).
bool written_as_read(AnalysisMember m, const json::Value& v) {
  switch (m) {
    case AnalysisMember::tempo:
    case AnalysisMember::tempo_alt:
    case AnalysisMember::first_beat:
    case AnalysisMember::first_beat_alt:
      return v.is_float();
    case AnalysisMember::bar_phase:
    case AnalysisMember::bar_phase_alt:
    case AnalysisMember::analysis_version:
      return v.is_integer();
    case AnalysisMember::key_picked:
    case AnalysisMember::bpm_picked:
      return true;
    case AnalysisMember::chords:
      break;
    case AnalysisMember::count:
      return false;
  }
  for (const json::Value& item : v.as_array()) {
    if (!item.is_object()) return false;
    const json::Object& chord = item.as_object();
    auto it = chord.begin();
    auto next_is = [&](std::string_view name) { return it != chord.end() && it->first == name; };
    if (!next_is("end") || !it++->second.is_float()) return false;
    if (!next_is("name") || !it++->second.is_string()) return false;
    if (!next_is("start") || !it++->second.is_float()) return false;
    if (next_is("voicing")) {
      if (!it->second.is_array()) return false;
      for (const json::Value& n : it->second.as_array()) {
        if (!n.as_int64()) return false;
      }
      ++it;
    }
    if (it != chord.end()) return false;
  }
  return true;
}

// Calls f(field, read) with the member's typed field and its reader.
template <class R, class F>
void visit_member(R& rec, AnalysisMember m, F&& f) {
  switch (m) {
    case AnalysisMember::analysis_version:
      return f(rec.analysis_version, version_of);
    case AnalysisMember::bar_phase:
      return f(rec.bar_phase_beats, bar_phase_of);
    case AnalysisMember::bar_phase_alt:
      return f(rec.bar_phase_alt_beats, bar_phase_of);
    case AnalysisMember::bpm_picked:
      return f(rec.bpm_picked, flag_of);
    case AnalysisMember::chords:
      return f(rec.chords, chords_of);
    case AnalysisMember::first_beat:
      return f(rec.first_beat_s, number_of);
    case AnalysisMember::first_beat_alt:
      return f(rec.first_beat_alt_s, number_of);
    case AnalysisMember::key_picked:
      return f(rec.key_picked, flag_of);
    case AnalysisMember::tempo:
      return f(rec.tempo_bpm, number_of);
    case AnalysisMember::tempo_alt:
      return f(rec.tempo_alt_bpm, number_of);
    case AnalysisMember::count:
      return;
  }
}

std::string_view name_of(AnalysisMember m) {
  return analysis_names[static_cast<std::size_t>(m)];
}

// Drops the member from its typed field and from both maps.
void forget_member(Recording& rec, AnalysisMember m) {
  visit_member(rec, m, [](auto& field, auto) { field.reset(); });
  if (!rec.analysis_as_read.empty()) rec.analysis_as_read.erase(name_of(m));
  if (!rec.extra.empty()) rec.extra.erase(name_of(m));
}

// A member read from the file or set by key: into its typed field when it has
// a meaning there, else kept in `extra` as it is.
void put_member(Recording& rec, AnalysisMember m, json::Value value) {
  forget_member(rec, m);
  visit_member(rec, m, [&](auto& field, auto read) {
    field = read(value);
    if (!field) {
      rec.extra.insert_or_assign(std::string(name_of(m)), std::move(value));
    } else if (!written_as_read(m, value)) {
      rec.analysis_as_read.insert_or_assign(std::string(name_of(m)), std::move(value));
    }
  });
}

// Reads an analysis member straight into its typed field when its value is
// written as the analysis writes it (float tempos and beat times, integer bar
// phases and versions, chords in their own form): what put_member would make
// of the general value, with nothing to keep as read. False, the reader where
// it was, otherwise.
bool read_written_member(json::Reader& r, Recording& rec, AnalysisMember m) {
  auto store = [&](auto& field, auto value) {
    if (!value) return false;
    forget_member(rec, m);
    field = std::move(*value);
    return true;
  };
  switch (m) {
    case AnalysisMember::tempo:
      return store(rec.tempo_bpm, r.take_float());
    case AnalysisMember::tempo_alt:
      return store(rec.tempo_alt_bpm, r.take_float());
    case AnalysisMember::first_beat:
      return store(rec.first_beat_s, r.take_float());
    case AnalysisMember::first_beat_alt:
      return store(rec.first_beat_alt_s, r.take_float());
    case AnalysisMember::bar_phase:
      return store(rec.bar_phase_beats, r.take_integer());
    case AnalysisMember::bar_phase_alt:
      return store(rec.bar_phase_alt_beats, r.take_integer());
    case AnalysisMember::analysis_version:
      return store(rec.analysis_version, r.take_integer());
    case AnalysisMember::chords:
      return store(rec.chords, read_written_chords(r));
    default:
      return false;
  }
}

void write_typed(json::Writer& w, double value) {
  w.number(value);  // null when not finite
}
void write_typed(json::Writer& w, std::int64_t value) {
  w.integer(value);
}
void write_typed(json::Writer& w, bool value) {
  w.boolean(value);
}
void write_typed(json::Writer& w, const std::vector<VoicedChordSpan>& chords) {
  w.begin_array();
  for (const VoicedChordSpan& chord : chords) write_chord(w, chord, ChordMemberOrder::by_name);
  w.end_array();
}

// Writes the member when the clip holds it typed: in the form it was read in
// while that still means the same, else in the typed value's own form.
void write_member(const Recording& rec, AnalysisMember m, json::Writer& w) {
  visit_member(rec, m, [&](const auto& field, auto read) {
    if (!field) return;
    w.key(name_of(m));
    if (!rec.analysis_as_read.empty()) {
      auto it = rec.analysis_as_read.find(name_of(m));
      if (it != rec.analysis_as_read.end() && read(it->second) == field) {
        w.value(it->second);
        return;
      }
    }
    write_typed(w, *field);
  });
}

bool holds_typed(const Recording& rec, AnalysisMember m) {
  bool held = false;
  visit_member(rec, m, [&](const auto& field, auto) { held = field.has_value(); });
  return held;
}

}  // namespace

Result<Recording> parse_recording(json::Reader& r) {
  if (auto ok = r.begin_object("struct Recording"); !ok) return fail(ok.error());
  Recording rec;
  std::array<bool, static_cast<std::size_t>(Field::count)> seen{};
  for (;;) {
    auto name = r.next_member_name();
    if (!name) return fail(name.error());
    if (!*name) break;
    const int member = known_member(**name);
    if (auto f = field_of(member)) {
      auto index = static_cast<std::size_t>(*f);
      if (seen[index]) {
        return fail(r.error_at(r.member_offset(), fmt::format("duplicate field `{}`", **name)));
      }
      seen[index] = true;
      if (auto ok = read_field(r, *f, rec); !ok) return fail(ok.error());
    } else {
      const auto m = analysis_member_of(member);
      if (m && read_written_member(r, rec, *m)) continue;
      // The name is copied first: reading the value may reuse the reader's buffer.
      std::string key(**name);
      auto v = r.read_value();
      if (!v) return fail(v.error());
      if (m) {
        put_member(rec, *m, std::move(*v));
      } else {
        rec.extra.insert_or_assign(rec.extra.end(), std::move(key), std::move(*v));
      }
    }
  }
  for (Field f : required_fields) {
    if (!seen[static_cast<std::size_t>(f)]) {
      return fail(r.error_here(
          fmt::format("missing field `{}`", field_names[static_cast<std::size_t>(f)])));
    }
  }
  return rec;
}

Result<Recording> parse_recording_text(std::string_view text) {
  json::Reader r(text);
  auto rec = parse_recording(r);
  if (!rec) return rec;
  if (auto end = r.expect_end(); !end) return fail(end.error());
  return rec;
}

void write_recording(const Recording& rec, json::Writer& w) {
  bool replaced = false;
  double duration = finite_or(rec.duration, 0.0, replaced);
  double silence_start = finite_or(rec.silence_start, 0.0, replaced);
  double silence_end = finite_or(rec.silence_end, 0.0, replaced);
  double in_f = finite_or(rec.in_f, 0.0, replaced);
  double out_f = finite_or(rec.out_f, 1.0, replaced);
  double crop_start = finite_or(rec.crop_start, 0.0, replaced);
  if (replaced) {
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true)) {
      log_line("[library] a clip held a number that is not finite; it was written as its default");
    }
  }
  auto text = [&](std::string_view name, std::string_view value) {
    w.key(name);
    w.string(value);
  };
  auto optional_text = [&](std::string_view name, const std::optional<std::string>& value) {
    if (value) text(name, *value);
  };
  auto number = [&](std::string_view name, double value) {
    w.key(name);
    w.number(value);
  };
  auto flag = [&](std::string_view name, bool value) {
    w.key(name);
    w.boolean(value);
  };

  w.begin_object();
  text("id", rec.id);
  text("title", rec.title);
  text("createdAt", rec.created_at);
  number("duration", duration);
  text("sourceName", rec.source_name);
  optional_text("sourceBundleID", rec.source_bundle_id);
  flag("micUsed", rec.mic_used);
  optional_text("micName", rec.mic_name);
  if (rec.input_only) flag("inputOnly", true);
  number("silenceStart", silence_start);
  number("silenceEnd", silence_end);
  number("inF", in_f);
  number("outF", out_f);
  optional_text("key", rec.key);
  optional_text("keyAlt", rec.key_alt);
  if (rec.bpm) {
    w.key("bpm");
    w.integer(*rec.bpm);
  }
  if (rec.bpm_alt) {
    w.key("bpmAlt");
    w.integer(*rec.bpm_alt);
  }
  flag("analyzed", rec.analyzed);
  if (crop_start != 0.0) number("cropStart", crop_start);
  text("masterFile", rec.master_file);
  optional_text("peaksFile", rec.peaks_file);
  if (rec.master_peak) number("masterPeak", *rec.master_peak);  // null when not finite
  // The analysis members take their places among the members of `extra`, in
  // byte order of the names; a typed member wins over one set in `extra`.
  std::size_t next = 0;
  for (const auto& [k, v] : rec.extra) {
    while (next < analysis_member_count && analysis_names[next] < k) {
      write_member(rec, static_cast<AnalysisMember>(next++), w);
    }
    if (next < analysis_member_count && analysis_names[next] == k) {
      auto m = static_cast<AnalysisMember>(next++);
      if (holds_typed(rec, m)) {
        write_member(rec, m, w);
        continue;
      }
    }
    w.key(k);
    w.value(v);
  }
  while (next < analysis_member_count) write_member(rec, static_cast<AnalysisMember>(next++), w);
  w.end_object();
}

void write_clip_json(const Recording& rec, std::string& out) {
  json::Writer w(out, json::Writer::Style::compact);
  write_recording(rec, w);
}

json::Value clip_to_value(const Recording& rec) {
  // Built from the text form, so the two can never disagree on what is written.
  std::string text;
  write_clip_json(rec, text);
  auto v = json::parse(text);
  return v ? std::move(*v) : json::Value(json::Object{});
}

void set_clip_extra(Recording& rec, std::string_view key, std::optional<json::Value> value) {
  if (auto m = analysis_member_of(key)) {
    forget_member(rec, *m);
    if (value && !value->is_null()) put_member(rec, *m, std::move(*value));
    return;
  }
  if (!value || value->is_null()) {
    if (auto it = rec.extra.find(key); it != rec.extra.end()) rec.extra.erase(it);
    return;
  }
  rec.extra.insert_or_assign(std::string(key), std::move(*value));
}

void write_chord(json::Writer& w, const VoicedChordSpan& chord, ChordMemberOrder order) {
  w.begin_object();
  auto end = [&] {
    w.key("end");
    w.number(chord.span.end);
  };
  if (order == ChordMemberOrder::by_name) end();
  w.key("name");
  w.string(chord.span.name);
  w.key("start");
  w.number(chord.span.start);
  if (order == ChordMemberOrder::name_start_end) end();
  if (chord.voicing) {
    w.key("voicing");
    w.begin_array();
    for (std::int64_t note : *chord.voicing) w.integer(note);
    w.end_array();
  }
  w.end_object();
}

std::optional<ChordSpan> chord_span_from_value(const json::Array& items, std::size_t& cursor) {
  while (cursor < items.size()) {
    if (auto span = span_of(chord_members(items[cursor++]))) return span;
  }
  return std::nullopt;
}

std::vector<ChordSpan> clip_chords(const Recording& rec) {
  std::vector<ChordSpan> spans;
  if (!rec.chords) return spans;
  spans.reserve(rec.chords->size());
  for (const VoicedChordSpan& chord : *rec.chords) spans.push_back(chord.span);
  return spans;
}

void clear_clip_analysis(Recording& rec) {
  for (std::size_t i = 0; i < analysis_member_count; ++i) {
    forget_member(rec, static_cast<AnalysisMember>(i));
  }
}

bool analysis_is_current(const Recording& rec, std::int64_t current_version) {
  return rec.analyzed && rec.analysis_version && *rec.analysis_version >= current_version;
}

bool first_analysis(const Recording& rec) {
  return !rec.analyzed && !(rec.analysis_version && *rec.analysis_version != 0);
}

std::optional<std::filesystem::path> master_path(const Recording& rec) {
  return join_bare(recordings_dir(), rec.master_file);
}

std::optional<std::filesystem::path> peaks_path(const Recording& rec) {
  if (!rec.peaks_file) return std::nullopt;
  return join_bare(peaks_dir(), *rec.peaks_file);
}

}  // namespace zib
