/*
 * Turns a clip's stored chord list into the bytes of a MIDI file. chord_spans converts times in
 * seconds to ticks, and write_chords_midi makes events from those spans, each with an absolute
 * tick and an order number. The events are gathered by kind, then sorted, and only then are the
 * ticks rewritten as the gaps between events that the format stores. Missing or unusable clip data
 * gives an empty result or a left-out event, not an error.
 */
#include "export/chords_midi.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/numeric.h"
#include "export/file_names.h"
#include "music/names.h"

namespace zib {
namespace {

constexpr std::uint8_t kVelocity = 0x5A;

std::optional<double> extra_number(const Recording& rec, std::string_view key) {
  const auto it = rec.extra.find(key);
  if (it == rec.extra.end() || !it->second.is_number()) return std::nullopt;
  return it->second.as_double();
}

// Skips entries that aren't integers and clamps the rest. When nothing is left it returns none, so
// span_notes builds the notes from the chord's name.
std::optional<std::vector<int>> voicing_of(const json::Object& chord) {
  const auto it = chord.find("voicing");
  if (it == chord.end() || !it->second.is_array()) return std::nullopt;
  std::vector<int> notes;
  for (const auto& v : it->second.as_array()) {
    if (!v.is_integer()) continue;
    const auto n = v.as_int64();  // none only for unsigned values above the signed range
    notes.push_back(n ? static_cast<int>(std::clamp<std::int64_t>(*n, 0, 127)) : 127);
  }
  if (notes.empty()) return std::nullopt;
  return notes;
}

// Semitones above the root. A quality not listed here sounds as a major triad.
std::vector<int> intervals_of(std::string_view quality) {
  if (quality == "m") return {0, 3, 7};
  if (quality == "7") return {0, 4, 7, 10};
  if (quality == "maj7") return {0, 4, 7, 11};
  if (quality == "m7") return {0, 3, 7, 10};
  if (quality == "°" || quality == "dim") return {0, 3, 6};
  if (quality == "m7♭5") return {0, 3, 6, 10};
  return {0, 4, 7};
}

// A stored voicing wins over the name. Otherwise the bass goes at 36 plus its pitch class and the
// chord an octave higher: A minor (root 9) gives 45, 57, 60, 64. An unreadable root gives no
// notes, though the chord still gets its marker.
std::vector<int> span_notes(const MidiSpan& span) {
  if (span.voicing) return *span.voicing;
  const ChordNameParts parts = split_chord_name(span.name);
  const auto root = parse_note_name(parts.root);
  if (!root) return {};
  std::optional<int> bass = parts.bass ? parse_note_name(*parts.bass) : std::nullopt;
  std::vector<int> notes = {bass.value_or(*root) + 36};
  for (int interval : intervals_of(parts.suffix)) notes.push_back(*root + 48 + interval);
  return notes;
}

// A minor key takes the signature of its relative major, three semitones up: A minor is (9 + 3) %
// 12 = 0, no sharps or flats. Flats are negative and stored as a signed byte, so -3 becomes 0xFD.
std::optional<std::vector<std::uint8_t>> key_signature(std::string_view key) {
  const auto space = key.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto p = parse_note_name(key.substr(0, space));
  if (!p) return std::nullopt;
  const bool minor = key.ends_with("minor");
  if (minor) p = (*p + 3) % 12;
  static constexpr std::array<int, 12> kSharpsOrFlats = {0, -5, 2, -3, 4, -1, 6, 1, -4, 3, -2, 5};
  int sf = kSharpsOrFlats[static_cast<std::size_t>(*p)];
  // Pitch class 6 can be written with six sharps or six flats, so the key's own spelling decides.
  if (*p == 6 && key_spelling(key) == KeySpelling::flats) sf = -6;
  return std::vector<std::uint8_t>{static_cast<std::uint8_t>(static_cast<std::int8_t>(sf)),
                                   static_cast<std::uint8_t>(minor ? 1 : 0)};
}

// Seven bits per byte, highest group first, with the top bit set on all but the last: 480 becomes
// 0x83 0x60. The do loop makes zero still produce one byte, and ten groups are enough for 64 bits.
void put_vlq(std::vector<std::uint8_t>& out, std::uint64_t value) {
  std::array<std::uint8_t, 10> groups{};
  int n = 0;
  do {
    groups[static_cast<std::size_t>(n++)] = static_cast<std::uint8_t>(value & 0x7F);
    value >>= 7;
  } while (value != 0);
  while (n-- > 0) {
    out.push_back(static_cast<std::uint8_t>(groups[static_cast<std::size_t>(n)] | (n ? 0x80 : 0)));
  }
}

std::vector<std::uint8_t> text_bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

}  // namespace

ClipTempo clip_tempo(const Recording& rec) {
  // A stored tempo that isn't positive makes the result invalid; it doesn't fall back to bpm.
  if (const auto tempo = extra_number(rec, "tempo")) return {*tempo > 0, *tempo};
  if (rec.bpm) return {*rec.bpm > 0, static_cast<double>(*rec.bpm)};
  return {};
}

std::vector<MidiSpan> chord_spans(const Recording& rec) {
  const auto first_beat = extra_number(rec, "firstBeat");
  const ClipTempo tempo = clip_tempo(rec);
  const auto chords = rec.extra.find("chords");
  if (!first_beat || !rec.bpm || !tempo.valid || chords == rec.extra.end() ||
      !chords->second.is_array()) {
    return {};
  }
  const double g = *first_beat;
  const double b = 60.0 / tempo.bpm;
  const double s0 = rec.in_f * rec.duration;
  const double s1 = rec.duration * rec.out_f;
  // Beats are counted from the trim start, which need not lie on the grid. At 120 bpm (b = 0.5)
  // with g = 0.1, s0 = 1.0 and s1 = 5.0, the end snaps to beat 10 at 5.1 s, so e1 = 8.2.
  const double e1 = (std::round((s1 - g) / b) * b + g - s0) / b;

  std::vector<MidiSpan> spans;
  for (const auto& item : chords->second.as_array()) {
    if (!item.is_object()) continue;
    const json::Object& chord = item.as_object();
    const auto* name = item.find("name");
    const auto* start = item.find("start");
    const auto* end = item.find("end");
    if (!name || !name->is_string() || !start || !start->is_number() || !end || !end->is_number()) {
      continue;
    }
    const double x = std::round((std::max(start->as_double(), s0) - g) / b);
    // Snapping can move a start to before the trim start; the floor of 0 keeps ticks from going
    // negative.
    const double bs = std::max((x * b + g - s0) / b, 0.0);
    const double y = std::round((std::min(end->as_double(), s1) - g) / b);
    const double be = std::min((y * b + g - s0) / b, e1);
    // Drops chords left with less than one beat after snapping and trimming. The limit sits just
    // under 1 to absorb rounding error, and the negated test also drops NaN.
    if (!(be - bs >= 0.999999)) continue;
    MidiSpan span{name->as_string(), voicing_of(chord),
                  sat_round<std::int64_t>(bs * kMidiTicksPerQuarter),
                  sat_round<std::int64_t>(be * kMidiTicksPerQuarter)};
    // Compares ticks after rounding, and only with the last span kept. The merged span keeps the
    // first chord's voicing.
    if (!spans.empty() && spans.back().name == span.name &&
        spans.back().end_tick == span.start_tick) {
      spans.back().end_tick = span.end_tick;
    } else {
      spans.push_back(std::move(span));
    }
  }
  return spans;
}

void midi_meta_event(std::vector<MidiEvent>& events, std::int64_t tick, std::uint8_t type,
                     std::vector<std::uint8_t> data) {
  std::vector<std::uint8_t> bytes = {0xFF, type};
  put_vlq(bytes, data.size());
  bytes.insert(bytes.end(), data.begin(), data.end());
  // Order 0 puts meta events ahead of notes at the same tick. The gap before the event is added
  // when the track is written.
  events.push_back({tick, 0, std::move(bytes)});
}

std::optional<std::vector<std::uint8_t>> write_chords_midi(const Recording& rec) {
  const auto spans = chord_spans(rec);
  const ClipTempo tempo = clip_tempo(rec);
  if (!tempo.valid || spans.empty()) return std::nullopt;

  std::vector<MidiEvent> events;
  midi_meta_event(events, 0, 0x03, text_bytes(export_file_stem(rec)));
  // Microseconds per quarter note in the 24 bits the event holds; an extreme
  // tempo is held at the ends of that range instead of wrapping.
  const auto micros =
      std::clamp<std::int64_t>(sat_round<std::int64_t>(60'000'000.0 / tempo.bpm), 1, 0xFFFFFF);
  // Three bytes, high one first: 120 bpm is 500000 microseconds, written 07 A1 20.
  midi_meta_event(events, 0, 0x51,
                  {static_cast<std::uint8_t>(micros >> 16), static_cast<std::uint8_t>(micros >> 8),
                   static_cast<std::uint8_t>(micros)});
  // The denominator is stored as a power of two, so 4 and 2 mean 4/4.
  midi_meta_event(events, 0, 0x58, {4, 2, 24, 8});
  if (rec.key) {
    if (auto sig = key_signature(*rec.key)) midi_meta_event(events, 0, 0x59, std::move(*sig));
  }
  for (const auto& span : spans) {
    const std::string text = ascii_accidentals(respell_sharps(span.name), DiminishedSign::as_dim);
    midi_meta_event(events, span.start_tick, 0x06, text_bytes(text));
  }
  for (const auto& span : spans) {
    for (int note : span_notes(span)) {
      const auto n = static_cast<std::uint8_t>(std::clamp(note, 0, 127));
      events.push_back({span.start_tick, 2, {0x90, n, kVelocity}});
      events.push_back({span.end_tick, 1, {0x80, n, 0}});
    }
  }
  // Note-offs come before note-ons at one tick; otherwise, going from C to Em, the old chord's
  // offs would silence the shared notes 52 and 55 just started. A stable sort keeps the name,
  // tempo and signatures ahead of a marker at tick 0.
  std::stable_sort(events.begin(), events.end(), [](const MidiEvent& a, const MidiEvent& b) {
    return a.tick != b.tick ? a.tick < b.tick : a.order < b.order;
  });

  std::vector<std::uint8_t> track;
  std::int64_t previous = 0;
  for (const auto& e : events) {
    // Events at 0, 960 and 960 are written with gaps 0, 960 and 0.
    put_vlq(track, static_cast<std::uint64_t>(std::max<std::int64_t>(e.tick - previous, 0)));
    previous = std::max(previous, e.tick);
    track.insert(track.end(), e.bytes.begin(), e.bytes.end());
  }
  // A zero gap and the end-of-track event, which must be last and counts towards the track length.
  for (std::uint8_t byte : {0x00, 0xFF, 0x2F, 0x00}) track.push_back(byte);

  // The bytes 0x01 0xE0 are 480 and must change together with kMidiTicksPerQuarter.
  std::vector<std::uint8_t> file = {'M', 'T', 'h', 'd',  0,    0,   0,   6,   0,
                                    0,   0,   1,   0x01, 0xE0, 'M', 'T', 'r', 'k'};
  const auto length = static_cast<std::uint32_t>(track.size());
  for (int shift = 24; shift >= 0; shift -= 8)
    file.push_back(static_cast<std::uint8_t>(length >> shift));
  file.insert(file.end(), track.begin(), track.end());
  return file;
}

}  // namespace zib
