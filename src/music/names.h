// The program's music vocabulary: names of the twelve pitch classes, the seven
// chord qualities and the 24 keys, and the rules that spell a note or a chord in
// the context of a key, split and re-spell chord names, give a chord's Roman
// numeral and shorten a key name. Every place that shows or writes a chord or a
// key (analysis, export tags, MIDI, search, the chord lane, screen readers) goes
// through these functions so that a chord is spelt the same way everywhere.
//
// Texts are UTF-8 with "♯" (U+266F), "♭" (U+266D) and "°" (U+00B0). Pitch classes
// are 0-11 with C = 0; letter indices are C 0, D 1, E 2, F 3, G 4, A 5, B 6.
// A key text is e.g. "E♭ major" or "F♯ minor"; an empty key text means no key.
// All functions are pure and never fail: absence is std::nullopt or "".
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zib {

using NameTable = std::array<std::string_view, 12>;

inline constexpr NameTable kSharpNames = {"C",  "C♯", "D",  "D♯", "E",  "F",
                                          "F♯", "G",  "G♯", "A",  "A♯", "B"};
inline constexpr NameTable kFlatNames = {"C",  "D♭", "D",  "E♭", "E",  "F",
                                         "G♭", "G",  "A♭", "A",  "B♭", "B"};
inline constexpr NameTable kMixedNames = {"C",  "C♯", "D",  "E♭", "E",  "F",
                                          "F♯", "G",  "A♭", "A",  "B♭", "B"};
inline constexpr NameTable kMajorTonicNames = {"C",  "D♭", "D",  "E♭", "E",  "F",
                                               "F♯", "G",  "A♭", "A",  "B♭", "B"};
inline constexpr NameTable kMinorTonicNames = {"C",  "C♯", "D",  "E♭", "E",  "F",
                                               "F♯", "G",  "G♯", "A",  "B♭", "B"};

// Chord qualities in class order; a chord class is quality * 12 + root (84 classes).
enum class ChordQuality { major, minor, dominant7, major7, minor7, diminished, half_diminished };
inline constexpr int kChordQualityCount = 7;
inline constexpr int kChordClassCount = kChordQualityCount * 12;
inline constexpr std::array<std::string_view, kChordQualityCount> kChordSuffixes = {
    "", "m", "7", "maj7", "m7", "°", "m7♭5"};

inline constexpr int chord_class(ChordQuality quality, int root) {
  return static_cast<int>(quality) * 12 + root;
}
inline constexpr int chord_class_root(int chord_class) {
  return ((chord_class % 12) + 12) % 12;
}
// The empty text for a class outside 0-83.
inline constexpr std::string_view chord_class_suffix(int chord_class) {
  if (chord_class < 0 || chord_class >= kChordClassCount) return {};
  return kChordSuffixes[static_cast<std::size_t>(chord_class / 12)];
}

// Spelling choice of a key: which name table spells notes outside its scale.
enum class KeySpelling { sharps = 0, flats = 1, mixed = 2 };

// The tonic that drives spelling: for a minor key, its relative major.
struct KeyTonic {
  int pitch_class = 0;
  int letter = 0;
  friend bool operator==(const KeyTonic&, const KeyTonic&) = default;
};

struct NoteName {
  std::string name;
  bool has_letter = false;  // whether `letter` says which letter the name is spelt on
  int letter = 0;
};

struct ChordNameParts {
  std::string root;
  std::string suffix;
  std::optional<std::string> bass;  // present (possibly empty) when the name has a "/"
  friend bool operator==(const ChordNameParts&, const ChordNameParts&) = default;
};

// True for the pitch classes whose sharp and flat names differ (1, 3, 6, 8, 10).
bool is_black_key(int pitch_class);

// The ways the program's texts write a note: a letter A-G, then accidentals ("♯"
// or "#" raise, "♭" or "b" lower).
enum class NoteSyntax {
  // Key and chord texts: an upper-case letter and any run of accidentals ("C",
  // "B♯", "Cb", "D♭♭"). Reading stops at the first other character.
  name,
  // The tonic of a key text as export reads it: an upper-case letter, then every
  // accidental up to the end counts and other characters are skipped ("F#x" is
  // F♯, "Cm#" is C♯).
  lenient,
  // Search words: a lower-case letter and at most one accidental ("eb", "f♯",
  // "bb"). Reading stops after them, so that a mode may follow ("bbm").
  search_word,
};

struct NoteRead {
  int pitch_class = 0;     // 0-11
  std::size_t length = 0;  // bytes of the text the note takes
};

// The note at the start of `text`, or none when the text does not start with a
// letter of `syntax`.
std::optional<NoteRead> read_note(std::string_view text, NoteSyntax syntax);

// A text that is exactly one note in NoteSyntax::name: "C", "B♯", "Cb", "E#",
// "D♭♭". Anything else ("c", "Cm", "C ") gives none.
std::optional<int> parse_note_name(std::string_view text);

// The key text of a tonic pitch class and mode, e.g. (3, false) -> "E♭ major".
std::string key_text(int tonic, bool minor);

std::optional<KeyTonic> parse_key(std::string_view key);
std::optional<std::string> spell_degree(int pitch_class, int letter);
KeySpelling key_spelling(std::string_view key);
NoteName note_name(int pitch_class, std::string_view key = {});

// Root, suffix (one of kChordSuffixes or another text) and an optional bass,
// spelt in the key, e.g. (4, "", 8, "A minor") -> "E/G♯".
std::string chord_name(int root, std::string_view suffix, std::optional<int> bass = std::nullopt,
                       std::string_view key = {});

ChordNameParts split_chord_name(std::string_view chord);
std::string respell_sharps(std::string_view text);
std::string roman_numeral(std::string_view chord, std::string_view key);
std::string short_key_name(std::string_view key);

// Whether ascii_accidentals also writes the diminished sign "°" as "dim".
enum class DiminishedSign { keep, as_dim };

// The text with "♯" as "#" and "♭" as "b" (and, with DiminishedSign::as_dim, "°"
// as "dim"), for tags, file names and MIDI texts whose readers may not take
// UTF-8. Everything else is copied byte for byte.
std::string ascii_accidentals(std::string_view text,
                              DiminishedSign diminished = DiminishedSign::keep);

}  // namespace zib
