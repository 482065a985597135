/*
 * Turns helper jobs, analysis results and the live exchange into text or bytes, and reads them
 * back. The object readers go through read_members, which hands each member to a callback that
 * must consume its value; required members are tracked and checked once the object has closed.
 * Readers for whole messages then demand the end of the input, so trailing text is an error. The
 * first failure ends a read and travels up as a Result, with no partial record returned. The live
 * block header is plain binary and bypasses JSON altogether.
 */
#include "analysis/records.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "json/json.h"
#include "log/log.h"

namespace zib {

// Only the samples depend on this: write_live_block sends the floats as raw memory, while the
// header below is built byte by byte and comes out the same on either kind of machine.
static_assert(std::endian::native == std::endian::little,
              "live blocks carry the samples in the machine's own order");

namespace {

// Compares the text with its repaired copy: they are equal only when nothing had to be replaced.
bool valid_utf8(std::string_view s) {
  return replace_invalid_utf8(s) == s;
}

Error read_error(std::string text) {
  return Error{ErrorKind::invalid_data, 0, std::move(text)};
}

// Reads the members of one object, calling `on_member(name)` for each; rejects a
// name given twice.
template <class OnMember>
Result<void> read_members(json::Reader& r, std::string_view expected, OnMember&& on_member) {
  if (auto ok = r.begin_object(expected); !ok) return fail(ok.error());
  // Unknown names are remembered too, so a repeated one is refused even where its value is
  // skipped. A linear search is enough for objects with this few members.
  std::vector<std::string> seen;
  for (;;) {
    auto name = r.next_member();
    if (!name) return fail(name.error());
    if (!*name) return {};
    if (std::find(seen.begin(), seen.end(), **name) != seen.end()) {
      return fail(r.error_at(r.member_offset(), fmt::format("duplicate field `{}`", **name)));
    }
    seen.push_back(**name);
    // The callback has to read exactly the member's value. Leaving it unread would make the next
    // next_member call start in the middle of it.
    if (auto ok = on_member(**name); !ok) return fail(ok.error());
  }
}

// Parses the value and drops it, so an unknown member is tolerated but must still be well-formed.
Result<void> skip_value(json::Reader& r) {
  auto v = r.read_value();
  if (!v) return fail(v.error());
  return {};
}

// An explicit null clears `out`, which then looks the same as a member that never appeared. `read`
// runs only for a value that is not null.
template <class T, class Read>
Result<void> read_optional(json::Reader& r, std::optional<T>& out, Read&& read) {
  if (r.take_null()) {
    out.reset();
    return {};
  }
  auto v = read();
  if (!v) return fail(v.error());
  out = std::move(*v);
  return {};
}

// Null gives an empty optional, while `[]` gives a present but empty list; the two stay distinct
// for the caller.
Result<std::optional<std::vector<std::int64_t>>> read_voicing(json::Reader& r) {
  if (r.take_null()) return std::optional<std::vector<std::int64_t>>{};
  if (auto ok = r.begin_array("a sequence"); !ok) return fail(ok.error());
  std::vector<std::int64_t> notes;
  for (;;) {
    auto more = r.next_element();
    if (!more) return fail(more.error());
    if (!*more) break;
    auto n = r.read_i64_value();
    if (!n) return fail(n.error());
    notes.push_back(*n);
  }
  return std::optional(std::move(notes));
}

Result<VoicedChordSpan> read_chord_span(json::Reader& r) {
  VoicedChordSpan out;
  // A start of 0 is a legitimate value, so presence cannot be told from the fields themselves and
  // is recorded separately.
  bool name = false, start = false, end = false;
  auto ok = read_members(r, "struct ChordSpan", [&](const std::string& key) -> Result<void> {
    if (key == "name") {
      auto v = r.read_string_value();
      if (!v) return fail(v.error());
      out.span.name = std::move(*v);
      name = true;
    } else if (key == "start" || key == "end") {
      auto v = r.read_f64_value();
      if (!v) return fail(v.error());
      (key == "start" ? out.span.start : out.span.end) = *v;
      (key == "start" ? start : end) = true;
    } else if (key == "voicing") {
      auto v = read_voicing(r);
      if (!v) return fail(v.error());
      out.voicing = std::move(*v);
    } else {
      return skip_value(r);
    }
    return {};
  });
  if (!ok) return fail(ok.error());
  // `voicing` is not among the required members: leaving it out gives the same result as null. The
  // first missing name in this order is the one reported.
  for (auto [have, field] : {std::pair{name, "name"}, {start, "start"}, {end, "end"}}) {
    if (!have) return fail(r.error_here(fmt::format("missing field `{}`", field)));
  }
  return out;
}

Result<std::vector<VoicedChordSpan>> read_chord_list(json::Reader& r) {
  if (auto ok = r.begin_array("a sequence"); !ok) return fail(ok.error());
  std::vector<VoicedChordSpan> spans;
  for (;;) {
    auto more = r.next_element();
    if (!more) return fail(more.error());
    if (!*more) return spans;
    auto span = read_chord_span(r);
    if (!span) return fail(span.error());
    spans.push_back(std::move(*span));
  }
}

Result<Analysis> read_analysis(json::Reader& r) {
  Analysis a;
  bool chords = false, version = false;
  auto i64 = [&] { return r.read_i64_value(); };
  auto f64 = [&] { return r.read_f64_value(); };
  auto str = [&] { return r.read_string_value(); };
  // The ten optional members need no presence flag, since absent and null both leave them empty.
  auto ok = read_members(r, "struct Analysis", [&](const std::string& key) -> Result<void> {
    if (key == "key") return read_optional(r, a.key, str);
    if (key == "keyAlt") return read_optional(r, a.key_alt, str);
    if (key == "bpm") return read_optional(r, a.bpm, i64);
    if (key == "bpmAlt") return read_optional(r, a.bpm_alt, i64);
    if (key == "tempo") return read_optional(r, a.tempo, f64);
    if (key == "tempoAlt") return read_optional(r, a.tempo_alt, f64);
    if (key == "firstBeat") return read_optional(r, a.first_beat, f64);
    if (key == "firstBeatAlt") return read_optional(r, a.first_beat_alt, f64);
    if (key == "barPhase") return read_optional(r, a.bar_phase, i64);
    if (key == "barPhaseAlt") return read_optional(r, a.bar_phase_alt, i64);
    if (key == "chords") {
      auto list = read_chord_list(r);
      if (!list) return fail(list.error());
      a.chords = std::move(*list);
      chords = true;
      return {};
    }
    if (key == "analysisVersion") {
      auto v = r.read_i64_value();
      if (!v) return fail(v.error());
      // Stored as read, without comparing it to kAnalysisVersion, so an analysis of another
      // version still parses.
      a.analysis_version = *v;
      version = true;
      return {};
    }
    return skip_value(r);
  });
  if (!ok) return fail(ok.error());
  if (!chords) return fail(r.error_here("missing field `chords`"));
  // The field defaults to the current version, so without this check an analysis that lacks the
  // member would pass for an up-to-date one.
  if (!version) return fail(r.error_here("missing field `analysisVersion`"));
  return a;
}

}  // namespace

// Binding native() to a std::string needs a platform whose paths are made of char. The path is
// checked before anything is written because a JSON string must be valid Unicode.
Result<std::string> write_job_json(const Recording& rec, const std::filesystem::path& master) {
  const std::string& path = master.native();
  if (!valid_utf8(path)) return fail(read_error("the master path is not valid UTF-8"));
  std::string out = "{\"recording\":";
  write_clip_json(rec, out);
  out += ",\"master\":";
  json::write_string(path, out);
  out += '}';
  return out;
}

Result<Job> read_job_json(std::string_view text) {
  json::Reader r(text);
  std::optional<Recording> rec;
  std::optional<std::string> master;
  r.skip_ws();
  // Looks at the first character without consuming it. Empty input yields an empty view here,
  // takes the object branch and fails there.
  if (text.substr(r.offset(), 1) == "[") {
    // The array form: [recording, master].
    if (auto ok = r.begin_array("a sequence"); !ok) return fail(ok.error());
    for (int i = 0;; ++i) {
      auto more = r.next_element();
      if (!more) return fail(more.error());
      if (!*more) break;
      if (i == 0) {
        auto v = parse_recording(r);
        if (!v) return fail(v.error());
        rec = std::move(*v);
      } else if (i == 1) {
        auto v = r.read_string_value();
        if (!v) return fail(v.error());
        master = std::move(*v);
      } else {
        // A third element is refused before it is read. An array that is too short is not caught
        // here: `[R]` leaves `master` empty and fails in the checks shared by both forms below.
        return fail(r.error_here("invalid length, expected 2 elements"));
      }
    }
  } else {
    auto ok = read_members(r, "struct Job", [&](const std::string& key) -> Result<void> {
      if (key == "recording") {
        auto v = parse_recording(r);
        if (!v) return fail(v.error());
        rec = std::move(*v);
        return {};
      }
      if (key == "master") {
        auto v = r.read_string_value();
        if (!v) return fail(v.error());
        master = std::move(*v);
        return {};
      }
      return skip_value(r);
    });
    if (!ok) return fail(ok.error());
  }
  if (!rec) return fail(r.error_here("missing field `recording`"));
  if (!master) return fail(r.error_here("missing field `master`"));
  if (auto end = r.expect_end(); !end) return fail(end.error());
  return Job{std::move(*rec), std::move(*master)};
}

// Empty optionals are left out instead of written as null, which read_analysis treats alike.
// `chords` and `analysisVersion` are written even for an empty result, because the reader requires
// them.
std::string write_analysis_json(const Analysis& a) {
  std::string out;
  json::Writer w(out, json::Writer::Style::compact);
  w.begin_object();
  auto text = [&](std::string_view key, const std::optional<std::string>& v) {
    // The comma operator keeps the key and its value under the one condition; a key written
    // without a value would break the object.
    if (v) w.key(key), w.string(*v);
  };
  auto integer = [&](std::string_view key, const std::optional<std::int64_t>& v) {
    if (v) w.key(key), w.integer(*v);
  };
  auto number = [&](std::string_view key, const std::optional<double>& v) {
    if (v) w.key(key), w.number(*v);
  };
  text("key", a.key);
  text("keyAlt", a.key_alt);
  integer("bpm", a.bpm);
  integer("bpmAlt", a.bpm_alt);
  number("tempo", a.tempo);
  number("tempoAlt", a.tempo_alt);
  number("firstBeat", a.first_beat);
  number("firstBeatAlt", a.first_beat_alt);
  integer("barPhase", a.bar_phase);
  integer("barPhaseAlt", a.bar_phase_alt);
  w.key("chords");
  w.begin_array();
  for (const auto& c : a.chords) write_chord(w, c, ChordMemberOrder::name_start_end);
  w.end_array();
  w.key("analysisVersion");
  w.integer(a.analysis_version);
  w.end_object();
  return out;
}

// A null reply is a success that holds no analysis, which callers can tell apart from a reply that
// failed to parse.
Result<std::optional<Analysis>> read_analysis_reply(std::string_view text) {
  json::Reader r(text);
  if (r.take_null()) {
    if (auto end = r.expect_end(); !end) return fail(end.error());
    return std::optional<Analysis>{};
  }
  auto a = read_analysis(r);
  if (!a) return fail(a.error());
  if (auto end = r.expect_end(); !end) return fail(end.error());
  return std::optional(std::move(*a));
}

void encode_live_block_header(const LiveBlockHeader& h,
                              std::span<std::byte, kLiveBlockHeaderBytes> out) {
  auto put = [&](std::size_t at, std::uint64_t bits) {
    // Lowest byte first. A count of 16384 (0x4000) puts 0x40 into byte 17 and zeros into byte 16
    // and bytes 18 to 23.
    for (int i = 0; i < 8; ++i) out[at + i] = static_cast<std::byte>(bits >> (8 * i));
  };
  put(0, std::bit_cast<std::uint64_t>(h.rate));
  put(8, std::bit_cast<std::uint64_t>(h.seconds));
  put(16, h.samples);
}

// Must mirror the offsets of encode_live_block_header. Any 24 bytes decode to something, a NaN
// rate included, so judging the ranges is up to the caller.
LiveBlockHeader decode_live_block_header(std::span<const std::byte, kLiveBlockHeaderBytes> in) {
  auto get = [&](std::size_t at) {
    std::uint64_t bits = 0;
    // Widened to 64 bits before the shift, since a shift by up to 56 would lose the bits in a
    // narrower type.
    for (int i = 0; i < 8; ++i) bits |= std::uint64_t(in[at + i]) << (8 * i);
    return bits;
  };
  return {std::bit_cast<double>(get(0)), std::bit_cast<double>(get(8)), get(16)};
}

// Position carries the meaning, so an unknown value is written as null and not dropped. The
// newline ends the message for a reader that takes one line at a time.
std::string write_live_guess(const LiveGuess& g) {
  std::string out = "[";
  if (g.bpm) {
    json::write_integer(*g.bpm, out);
  } else {
    out += "null";
  }
  out += ',';
  if (g.key) {
    json::write_string(*g.key, out);
  } else {
    out += "null";
  }
  out += "]\n";
  return out;
}

Result<LiveGuess> read_live_guess(std::string_view line) {
  json::Reader r(line);
  if (auto ok = r.begin_array("a tuple of size 2"); !ok) return fail(ok.error());
  LiveGuess g;
  for (int i = 0;; ++i) {
    auto more = r.next_element();
    if (!more) return fail(more.error());
    if (!*more) {
      // `i` is the number of elements read so far, so `[98]` arrives here with 1 and is refused.
      if (i != 2) return fail(r.error_here("invalid length, expected a tuple of size 2"));
      break;
    }
    if (i >= 2) return fail(r.error_here("trailing characters"));
    // The loop still counts a null, so in `[null,"x"]` the string is read as element 1 and lands
    // in `key`, with `bpm` left empty.
    if (r.take_null()) continue;
    if (i == 0) {
      auto v = r.read_i64_value();
      if (!v) return fail(v.error());
      g.bpm = *v;
    } else {
      auto v = r.read_string_value();
      if (!v) return fail(v.error());
      g.key = std::move(*v);
    }
  }
  if (auto end = r.expect_end(); !end) return fail(end.error());
  return g;
}

}  // namespace zib
