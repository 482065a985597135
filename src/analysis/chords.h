// Key and chords from the chord model's frame probabilities and the semitone
// spectrogram: estimate_key ranks the 24 keys, chords_confident says whether
// the chord model was sure enough for a key to be reported, segment_chords
// turns frame probabilities into chords that change on the beat grid (two
// beats a cell) with slash basses and voicings, and name_chord_spans spells
// them in the clip's key on the clip's timeline. note_based_key and
// choose_key_by_chords are the two key rules of the clip analysis.
//
// Frames are 512 samples at 22,050 Hz. Chord log-probabilities are T x 84,
// frame-major, class = quality x 12 + root (the qualities of music/names.h).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "analysis/tempo.h"
#include "model/recording.h"

namespace zib {

struct KeyScore {
  std::int32_t tonic = 0;  // pitch class, C = 0
  bool minor = false;
  float score = 0.0f;
};

// The 24 keys best first, or none when T = 0 or the spectrogram holds no
// energy. `log_probs` holds T x 84 values, `spectrogram` 84 x T.
std::optional<std::vector<KeyScore>> estimate_key(std::span<const float> log_probs,
                                                  std::span<const float> spectrogram,
                                                  std::size_t frames);
bool chords_confident(std::span<const float> log_probs, std::span<const float> spectrogram,
                      std::size_t frames);

// Note activity: `frames` x 88 values, frame-major, value k for MIDI note 21 + k.
inline constexpr double kNoteActivityFramesPerSecond = 86.1328125;
inline constexpr std::size_t kPianoKeys = 88;
struct NoteActivity {
  std::span<const float> values;
  std::size_t frames = 0;
};

struct ChordSegment {
  bool slash = false;
  int bass = 0;                                      // pitch class, meaningful when slash
  std::optional<std::vector<std::int64_t>> voicing;  // MIDI notes, bass first, lowest first
  int chord_class = 0;
  double start = 0.0;  // seconds from the start of the analysed audio
  double end = 0.0;
};

// Chords on cells of two beats from the first downbeat of `grid`, up to `end`
// seconds. Empty when too little of it is confident (or the grid's tempo is
// not a finite positive number).
std::vector<ChordSegment> segment_chords(std::span<const float> log_probs,
                                         std::span<const float> spectrogram, std::size_t frames,
                                         const BeatGrid& grid, double end,
                                         std::optional<NoteActivity> activity = std::nullopt);

struct VoicedChordSpan {
  ChordSpan span;
  std::optional<std::vector<std::int64_t>> voicing;
};
// Names spelt in `key` (empty: no key), times moved by `offset` seconds.
std::vector<VoicedChordSpan> name_chord_spans(std::span<const ChordSegment> segments,
                                              std::string_view key, double offset);

// The key heard in the note activity, or none when too little of it is active
// or no key profile fits well enough (correlation below 0.6).
std::optional<KeyScore> note_based_key(const NoteActivity& activity);

struct KeyChoice {
  std::string key;
  std::optional<std::string> alternative;
};
// Key and offered alternative from the ranking (at least two entries): the
// label key when one is given and differs from the best, else the best with
// the second offered when it scores within 0.05.
KeyChoice choose_key_by_chords(std::span<const KeyScore> ranking,
                               std::optional<KeyScore> label = std::nullopt);

}  // namespace zib
