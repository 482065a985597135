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
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/numeric.h"
#include "json/written_form.h"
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

// Single values in the form this program writes them, as the general reading
// would give them; false (the cursor anywhere) for every other form.
bool take_written(json::WrittenCursor& c, std::string& out) {
  std::string_view text;
  if (!c.take_plain_string(text)) return false;
  // Appending to an empty string skips assign's general replacement.
  if (out.empty()) {
    out.append(text);
  } else {
    out.assign(text);
  }
  return true;
}
bool take_written(json::WrittenCursor& c, std::optional<std::string>& out) {
  std::string_view text;
  if (!c.take_plain_string(text)) return false;
  out.emplace(text);
  return true;
}
bool take_written(json::WrittenCursor& c, double& out) {
  return c.take_float(out);
}
bool take_written(json::WrittenCursor& c, bool& out) {
  return c.take_bool(out);
}
bool take_written(json::WrittenCursor& c, std::int64_t& out) {
  return c.take_integer(out);
}
template <class T>
bool take_written(json::WrittenCursor& c, std::optional<T>& out) {
  T value{};
  if (!take_written(c, value)) return false;
  out = value;
  return true;
}

constexpr json::NameLiteral chord_end_name("end"), chord_name_name("name"),
    chord_start_name("start"), chord_voicing_name("voicing");

// The "chords" value when it is written as this program writes it (objects of
// "end", "name", "start" and maybe "voicing", in that order, with float times,
// a plain text name and integer notes): the form in which chords_of gives the
// same spans and written_as_read holds. `out` stays none otherwise.
bool take_written(json::WrittenCursor& c, std::optional<std::vector<VoicedChordSpan>>& out) {
  // Spans gather in a buffer kept from clip to clip, so the clip's own list is
  // allocated once at its final size.
  thread_local std::vector<VoicedChordSpan> gathered;
  gathered.clear();
  auto member = [&](const json::NameLiteral& name) {
    c.skip_ws();
    if (!c.take_name(name)) return false;
    c.skip_ws();
    return true;
  };
  auto next = [&](char expected) { return c.take_after_ws(expected); };
  auto take_chord = [&] {
    VoicedChordSpan& chord = gathered.emplace_back();
    if (!next('{') || !member(chord_end_name) || !c.take_float(chord.span.end) || !next(',') ||
        !member(chord_name_name) || !take_written(c, chord.span.name) || !next(',') ||
        !member(chord_start_name) || !c.take_float(chord.span.start)) {
      return false;
    }
    if (next(',')) {
      if (!member(chord_voicing_name) || !c.take('[')) return false;
      auto& notes = chord.voicing.emplace();
      if (!next(']')) {
        do {
          c.skip_ws();
          if (!c.take_integer(notes.emplace_back())) return false;
        } while (next(','));
        if (!c.take(']')) return false;
      }
    }
    return next('}');
  };
  c.skip_ws();
  if (!c.take('[')) return false;
  if (!next(']')) {
    do {
      if (!take_chord()) return false;
    } while (next(','));
    if (!c.take(']')) return false;
  }
  out.emplace(std::make_move_iterator(gathered.begin()), std::make_move_iterator(gathered.end()));
  return true;
}

std::optional<std::vector<VoicedChordSpan>> read_written_chords(json::Reader& r) {
  json::WrittenCursor c(r.text(), r.offset());
  std::optional<std::vector<VoicedChordSpan>> chords;
  if (take_written(c, chords)) r.resume_at(c.offset());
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

// Reads the value of a known member (a fixed one, or one an analysis stores)
// the general way.
Result<void> read_known_value(json::Reader& r, Recording& rec, int member) {
  if (auto f = field_of(member)) return read_field(r, *f, rec);
  const AnalysisMember m = *analysis_member_of(member);
  if (read_written_member(r, rec, m)) return {};
  auto v = r.read_value();
  if (!v) return fail(v.error());
  put_member(rec, m, std::move(*v));
  return {};
}

// Where each known member's value goes, in the order of known_member's indices.
using MemberField =
    std::variant<std::string Recording::*, std::optional<std::string> Recording::*,
                 double Recording::*, std::optional<double> Recording::*, bool Recording::*,
                 std::optional<bool> Recording::*, std::optional<std::int64_t> Recording::*,
                 std::optional<std::vector<VoicedChordSpan>> Recording::*>;
const std::array<MemberField, known_member_count> member_fields = {
    &Recording::id,
    &Recording::title,
    &Recording::created_at,
    &Recording::duration,
    &Recording::source_name,
    &Recording::source_bundle_id,
    &Recording::mic_used,
    &Recording::mic_name,
    &Recording::input_only,
    &Recording::silence_start,
    &Recording::silence_end,
    &Recording::in_f,
    &Recording::out_f,
    &Recording::key,
    &Recording::key_alt,
    &Recording::bpm,
    &Recording::bpm_alt,
    &Recording::analyzed,
    &Recording::crop_start,
    &Recording::master_file,
    &Recording::peaks_file,
    &Recording::master_peak,
    &Recording::analysis_version,
    &Recording::bar_phase_beats,
    &Recording::bar_phase_alt_beats,
    &Recording::bpm_picked,
    &Recording::chords,
    &Recording::first_beat_s,
    &Recording::first_beat_alt_s,
    &Recording::key_picked,
    &Recording::tempo_bpm,
    &Recording::tempo_alt_bpm,
};

template <std::size_t... I>
constexpr std::array<json::NameLiteral, sizeof...(I)> name_literals(std::index_sequence<I...>) {
  return {json::NameLiteral(known_member_name(I))...};
}
constexpr auto member_literals = name_literals(std::make_index_sequence<known_member_count>());

constexpr std::uint32_t required_mask = [] {
  std::uint32_t mask = 0;
  for (Field f : required_fields) mask |= 1u << static_cast<unsigned>(f);
  return mask;
}();

// The whole record read the quick way, for a record in the form this program
// writes: members in the writer's order, each name the one expected next,
// values in their written forms. A member that differs only in its value is
// read the general way in place, since each member means the same in any order;
// anything else (a member out of order or repeated, a missing one, any error)
// makes it false, and parse_recording reads the record again from its start.
}  // namespace

bool read_written_recording(json::Reader& r, Recording& rec) {
  if (r.peek() != '{' || !r.begin_object("struct Recording")) return false;
  json::WrittenCursor c(r.text(), r.offset());
  std::uint32_t fields_seen = 0;
  std::size_t expected = 0;  // members before this one have been read
  for (bool first = true;; first = false) {
    if (first || !c.take_after_ws(',')) {
      if (c.take_after_ws('}')) break;
      if (!first) return false;
    }
    c.skip_ws();
    int member = -1;
    for (std::size_t i = expected; i < known_member_count; ++i) {
      if (c.take_name(member_literals[i])) {
        member = static_cast<int>(i);
        break;
      }
    }
    if (member < 0) {
      std::string_view name;
      if (!c.take_plain_string(name)) return false;
      c.skip_ws();
      if (!c.take(':')) return false;
      member = known_member(name);
      if (member < 0) {
        // Unknown members arrive in key order, so each one goes at the end.
        if (!rec.extra.empty() && !(std::prev(rec.extra.end())->first < name)) return false;
        std::string key(name);
        r.resume_at(c.offset());
        auto v = r.read_value();
        if (!v) return false;
        rec.extra.insert_or_assign(rec.extra.end(), std::move(key), std::move(*v));
        c.move_to(r.offset());
        continue;
      }
      if (static_cast<std::size_t>(member) < expected) return false;
    }
    expected = static_cast<std::size_t>(member) + 1;
    if (auto f = field_of(member)) fields_seen |= 1u << static_cast<unsigned>(*f);
    c.skip_ws();
    const std::size_t value_at = c.offset();
    const bool taken = std::visit([&](auto field) { return take_written(c, rec.*field); },
                                  member_fields[static_cast<std::size_t>(member)]);
    if (!taken) {
      r.resume_at(value_at);
      if (!read_known_value(r, rec, member)) return false;
      c.move_to(r.offset());
    }
  }
  if ((fields_seen & required_mask) != required_mask) return false;
  // The reader closes the object at its closing brace.
  r.resume_at(c.offset() - 1);
  auto end = r.next_member_name();
  return end && !*end;
}

Result<Recording> parse_recording(json::Reader& r) {
  const json::Reader::Mark start = r.mark();
  if (Recording rec; read_written_recording(r, rec)) return rec;
  r.rewind(start);
  return parse_recording_general(r);
}

Result<Recording> parse_recording_general(json::Reader& r) {
  if (auto ok = r.begin_object("struct Recording"); !ok) return fail(ok.error());
  Recording rec;
  std::array<bool, static_cast<std::size_t>(Field::count)> seen{};
  for (;;) {
    auto name = r.next_member_name();
    if (!name) return fail(name.error());
    if (!*name) break;
    const int member = known_member(**name);
    if (member < 0) {
      // The name is copied first: reading the value may reuse the reader's buffer.
      std::string key(**name);
      auto v = r.read_value();
      if (!v) return fail(v.error());
      rec.extra.insert_or_assign(rec.extra.end(), std::move(key), std::move(*v));
      continue;
    }
    if (auto f = field_of(member)) {
      auto index = static_cast<std::size_t>(*f);
      if (seen[index]) {
        return fail(r.error_at(r.member_offset(), fmt::format("duplicate field `{}`", **name)));
      }
      seen[index] = true;
    }
    if (auto ok = read_known_value(r, rec, member); !ok) return fail(ok.error());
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
