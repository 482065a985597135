// One clip: the `Recording` record with its fixed members, the members its
// analysis stored, the map of every other member ("extra"), its JSON reader and
// writers, and the chord spans it carries.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"

namespace zib {

// A chord as a clip carries it: seconds from the clip's start.
struct ChordSpan {
  std::string name;
  double start = 0.0;
  double end = 0.0;
  friend bool operator==(const ChordSpan&, const ChordSpan&) = default;
};

// A chord of the clip's analysis, with the notes it was heard as when known.
struct VoicedChordSpan {
  ChordSpan span;
  std::optional<std::vector<std::int64_t>> voicing;  // note numbers
  friend bool operator==(const VoicedChordSpan&, const VoicedChordSpan&) = default;
};

struct Recording {
  std::string id;
  std::string title;
  std::string created_at;  // YYYY-MM-DDTHH:MM:SSZ, the library's sort key
  double duration = 0.0;   // seconds of master audio
  std::string source_name = "All audio";
  std::optional<std::string> source_bundle_id;
  bool mic_used = false;
  std::optional<std::string> mic_name;
  bool input_only = false;
  double silence_start = 0.0;  // fractions of the clip
  double silence_end = 0.0;
  double in_f = 0.0;
  double out_f = 1.0;
  std::optional<std::string> key;
  std::optional<std::string> key_alt;
  std::optional<std::int64_t> bpm;
  std::optional<std::int64_t> bpm_alt;
  bool analyzed = false;
  double crop_start = 0.0;                // seconds of the full take; 0 when no crop is pending
  std::string master_file;                // bare file name in Recordings
  std::optional<std::string> peaks_file;  // bare file name in Peaks
  std::optional<double> master_peak;

  // What the last analysis stored ("tempo", "tempoAlt", "firstBeat", ...); none
  // when the member is absent, or holds a kind of value that has no meaning
  // here (it then stays in `extra` as it was read).
  std::optional<double> tempo_bpm;
  std::optional<double> tempo_alt_bpm;
  std::optional<double> first_beat_s;  // seconds from the clip's start
  std::optional<double> first_beat_alt_s;
  std::optional<std::int64_t> bar_phase_beats;  // beats from the first beat to the first downbeat
  std::optional<std::int64_t> bar_phase_alt_beats;
  std::optional<std::vector<VoicedChordSpan>> chords;
  std::optional<std::int64_t> analysis_version;
  std::optional<bool> key_picked;  // the user chose between the key and its alternative
  std::optional<bool> bpm_picked;
  // The file's own form of analysis members above that their typed value would
  // write differently ("tempo": 120, "barPhase": 2.0, chords with members the
  // program does not read). Written instead of the typed value while reading it
  // again gives that same value, so a clip is saved as it was read.
  json::Object analysis_as_read;

  json::Object extra;  // every other member, written back in key order

  friend bool operator==(const Recording&, const Recording&) = default;
};

// Reads one record; on success the reader stands after its closing brace.
Result<Recording> parse_recording(json::Reader& reader);
// The two readings parse_recording is made of, for tests that hold them against
// each other: the quick walk of the form library_json_text writes (false when
// the text differs from that form, the reader and `out` then anywhere: the
// caller rewinds and starts again), and the general reading of every form with
// every error.
bool read_written_recording(json::Reader& reader, Recording& out);
Result<Recording> parse_recording_general(json::Reader& reader);
// Reads a whole text holding one record.
Result<Recording> parse_recording_text(std::string_view text);

// Appends the compact JSON text of the record.
void write_clip_json(const Recording& rec, std::string& out);
// Writes the record as one value through a writer (compact or pretty).
void write_recording(const Recording& rec, json::Writer& writer);
// The value form: exactly the members the text form writes.
json::Value clip_to_value(const Recording& rec);

// Removes the key when `value` is none or null, else inserts or replaces it.
// An analysis member goes to its typed field as the reader would put it there.
void set_clip_extra(Recording& rec, std::string_view key, std::optional<json::Value> value);
// Removes every analysis member, in whatever form it was held: what a new
// analysis replaces.
void clear_clip_analysis(Recording& rec);

// The clip's analysis is this build's (`current_version`) or a later one's.
bool analysis_is_current(const Recording& rec, std::int64_t current_version);
// No analysis has reached the clip yet: not analysed, and no version but 0 stored.
bool first_analysis(const Recording& rec);

// One chord as a JSON object, "voicing" last and only when known. The library
// writes every object's members in byte order of their names; the analysis
// helpers exchange them in the order name, start, end.
enum class ChordMemberOrder { by_name, name_start_end };
void write_chord(json::Writer& w, const VoicedChordSpan& chord, ChordMemberOrder order);

// The next readable chord span at or after `cursor` in a "chords" array; the
// cursor moves past every element looked at. Bad elements are skipped.
std::optional<ChordSpan> chord_span_from_value(const json::Array& items, std::size_t& cursor);
// Every span of the clip's chords, in order.
std::vector<ChordSpan> clip_chords(const Recording& rec);

// The master and peaks paths of a clip; none when the stored name is not a
// bare file name (or, for peaks, when the clip has none).
std::optional<std::filesystem::path> master_path(const Recording& rec);
std::optional<std::filesystem::path> peaks_path(const Recording& rec);

}  // namespace zib
