/*
 * Reads, spells and converts the names of notes, keys and chords. `read_note` turns text into a
 * pitch class from 0 to 11 with C as 0, and the key and chord functions build on it through
 * `parse_note_name`. The other way round, `note_name` derives a letter from the note's step in the
 * key, lets `spell_degree` add the accidental, and falls back to a fixed name table when that
 * letter cannot carry the pitch. The functions keep no state, and text that is no key gives an
 * empty or neutral result instead of an error.
 */
#include "music/names.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace zib {
namespace {

// The signs take several bytes in UTF-8 (this one three, "°" two), so the code steps over them by
// `size()`, not by one.
constexpr std::string_view kSharpSign = "♯";
constexpr std::string_view kFlatSign = "♭";
constexpr std::string_view kDiminishedSign = "°";
// The position in this string is the letter index used all through the file, from C = 0 to B = 6.
// `kLowerLetters` and `kNaturalPitch` must keep the same order.
constexpr std::string_view kLetters = "CDEFGAB";
constexpr std::string_view kLowerLetters = "cdefgab";
constexpr std::array<int, 7> kNaturalPitch = {0, 2, 4, 5, 7, 9, 11};
// Scale-step degree of each interval above a major tonic.
constexpr std::array<int, 12> kDegreeOfInterval = {0, 0, 1, 2, 2, 3, 3, 4, 5, 5, 6, 6};
// Spelling of a key by the pitch class of its (relative) major tonic.
constexpr std::array<KeySpelling, 12> kSpellingOfMajorTonic = {
    KeySpelling::mixed,  KeySpelling::flats,  KeySpelling::sharps, KeySpelling::flats,
    KeySpelling::sharps, KeySpelling::flats,  KeySpelling::sharps, KeySpelling::sharps,
    KeySpelling::flats,  KeySpelling::sharps, KeySpelling::flats,  KeySpelling::sharps};
// Indexed by the number of semitones above the key's tonic.
constexpr std::array<std::string_view, 12> kRomanNumerals = {
    "I", "♭II", "II", "♭III", "III", "IV", "♯IV", "V", "♭VI", "VI", "♭VII", "VII"};

// `%` keeps the sign of a negative number in C++, hence the added 12: -1 becomes 11.
int mod12(int v) {
  return ((v % 12) + 12) % 12;
}

std::size_t name_index(int pitch_class) {
  return static_cast<std::size_t>(mod12(pitch_class));
}

// Letter index of an upper-case letter A-G, or -1.
int letter_index(char c) {
  auto at = kLetters.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

const NameTable& spelling_table(KeySpelling spelling) {
  switch (spelling) {
    case KeySpelling::sharps:
      return kSharpNames;
    case KeySpelling::flats:
      return kFlatNames;
    case KeySpelling::mixed:
      break;
  }
  return kMixedNames;
}

// Byte length of the UTF-8 sequence that starts with `lead` (1 for stray bytes,
// so scanning always advances).
std::size_t utf8_length(unsigned char lead) {
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  // Lead bytes from 0xF8 up are no valid start and get length 1 here.
  if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

std::string_view first_code_point(std::string_view text) {
  if (text.empty()) return {};
  // `min` covers a sequence that is cut off by the end of the text.
  return text.substr(0, std::min(text.size(), utf8_length(static_cast<unsigned char>(text[0]))));
}

// Length of a sharp or flat sign at the start of `text`, or 0.
std::size_t accidental_at(std::string_view text) {
  if (text.starts_with(kSharpSign)) return kSharpSign.size();
  if (text.starts_with(kFlatSign)) return kFlatSign.size();
  return 0;
}

struct Accidental {
  int step = 0;            // +1 or -1
  std::size_t length = 0;  // 0 when the text does not start with one
};

// A sign or its ASCII form ("#", "b") at the start of `text`.
Accidental read_accidental(std::string_view text) {
  if (text.starts_with(kSharpSign)) return {1, kSharpSign.size()};
  if (text.starts_with(kFlatSign)) return {-1, kFlatSign.size()};
  if (text.starts_with('#')) return {1, 1};
  if (text.starts_with('b')) return {-1, 1};
  return {};
}

// Sets `has_space` on both paths. Without a space the whole text comes back, and the caller
// decides what that means; those that need a key treat it as none.
std::string_view tonic_part(std::string_view key, bool& has_space) {
  auto space = key.find(' ');
  has_space = space != std::string_view::npos;
  return has_space ? key.substr(0, space) : key;
}

bool is_diminished_like(std::string_view suffix) {
  return suffix.starts_with("°") || suffix.starts_with("dim") || suffix.starts_with("m7♭5");
}

}  // namespace

// Relies on the sharp and flat tables differing at the black keys and nowhere else.
bool is_black_key(int pitch_class) {
  return kSharpNames[name_index(pitch_class)] != kFlatNames[name_index(pitch_class)];
}

// A search word is lower-case with at most one accidental; the other syntaxes want an upper-case
// letter and take any number of them. "F♯♯" goes 5, 6, 7 and has length 7 in bytes.
std::optional<NoteRead> read_note(std::string_view text, NoteSyntax syntax) {
  if (text.empty()) return std::nullopt;
  const std::string_view letters = syntax == NoteSyntax::search_word ? kLowerLetters : kLetters;
  const std::size_t letter = letters.find(text[0]);
  if (letter == std::string_view::npos) return std::nullopt;
  const std::size_t max_accidentals =
      syntax == NoteSyntax::search_word ? 1 : std::numeric_limits<std::size_t>::max();
  NoteRead note{kNaturalPitch[letter], 1};
  for (std::size_t count = 0; note.length < text.size() && count < max_accidentals;) {
    const Accidental accidental = read_accidental(text.substr(note.length));
    if (accidental.length == 0) {
      // Outside the lenient syntax the note ends at the first other character, and `length` tells
      // the caller where the rest begins.
      if (syntax != NoteSyntax::lenient) break;
      // Skipped a byte at a time: an accidental never starts with a UTF-8
      // continuation byte, so this finds the accidentals a decoder would, even in
      // ill-formed text.
      ++note.length;
      continue;
    }
    // Taken modulo 12 at every step so that long runs never overflow.
    note.pitch_class = mod12(note.pitch_class + accidental.step);
    note.length += accidental.length;
    ++count;
  }
  return note;
}

// The note has to fill the whole text: "C♯m" stops at byte 4 of 5 and gives none.
std::optional<int> parse_note_name(std::string_view text) {
  const auto note = read_note(text, NoteSyntax::name);
  if (!note || note->length != text.size()) return std::nullopt;
  return note->pitch_class;
}

std::string key_text(int tonic, bool minor) {
  const NameTable& table = minor ? kMinorTonicNames : kMajorTonicNames;
  return fmt::format("{} {}", table[name_index(tonic)], minor ? "minor" : "major");
}

// Gives the tonic of the relative major for a minor key, so that callers can use one table of
// steps for both modes. "A minor" has pitch 9 and letter 5, which become (9 + 3) mod 12 = 0 and (5
// + 2) mod 7 = 0, that is C.
std::optional<KeyTonic> parse_key(std::string_view key) {
  bool has_space = false;
  std::string_view tonic_text = tonic_part(key, has_space);
  if (!has_space) return std::nullopt;
  auto tonic = parse_note_name(tonic_text);
  if (!tonic) return std::nullopt;
  int letter = letter_index(tonic_text[0]);
  if (key.ends_with("minor")) return KeyTonic{mod12(*tonic + 3), (letter + 2) % 7};
  return KeyTonic{*tonic, letter};
}

std::optional<std::string> spell_degree(int pitch_class, int letter) {
  if (letter < 0 || letter > 6) return std::nullopt;
  int p = mod12(pitch_class);
  // The distance in semitones from the plain letter, where 11 means one below. Pitch 10 on the
  // letter B gives 10 - 11 = -1, so 11, and "B♭". Pitch 5 on E gives 1, but 5 is a white key, so
  // there is no name.
  int d = mod12(p - kNaturalPitch[static_cast<std::size_t>(letter)]);
  char name = kLetters[static_cast<std::size_t>(letter)];
  if (d == 0) return std::string(1, name);
  // E♯, B♯, F♭ and C♭ are never produced: an accidental only spells a black key.
  if (d == 1 && is_black_key(p)) return fmt::format("{}♯", name);
  if (d == 11 && is_black_key(p)) return fmt::format("{}♭", name);
  return std::nullopt;
}

KeySpelling key_spelling(std::string_view key) {
  bool has_space = false;
  std::string_view tonic_text = tonic_part(key, has_space);
  if (!has_space) return KeySpelling::mixed;
  auto tonic = parse_note_name(tonic_text);
  if (!tonic) return KeySpelling::mixed;
  // A sign written in the tonic decides before the table does.
  if (tonic_text.find(kFlatSign) != std::string_view::npos) return KeySpelling::flats;
  if (tonic_text.find(kSharpSign) != std::string_view::npos) return KeySpelling::sharps;
  int major_tonic = key.ends_with("major") ? *tonic : mod12(*tonic + 3);
  // For "D minor" the index is 2 + 3 = 5, which spells with flats.
  return kSpellingOfMajorTonic[static_cast<std::size_t>(major_tonic)];
}

// Pitch 6 in "D major" lies 4 semitones above the tonic, which is degree 2; two letters up from D
// is F, and `spell_degree` makes it "F♯".
NoteName note_name(int pitch_class, std::string_view key) {
  int p = mod12(pitch_class);
  auto tonic = parse_key(key);
  // Without a readable key the letter is taken from the table's name, so `chord_name` can still
  // count up from it.
  if (!tonic) {
    std::string_view name = kMixedNames[name_index(p)];
    return {std::string(name), true, letter_index(name[0])};
  }
  KeySpelling spelling = key_spelling(key);
  int interval = mod12(p - tonic->pitch_class);
  int degree = kDegreeOfInterval[static_cast<std::size_t>(interval)];
  // In a flat major key the note a semitone above the tonic is its lowered second.
  if (!key.ends_with("minor") && interval == 1 && spelling == KeySpelling::flats) degree = 1;
  int letter = (tonic->letter + degree) % 7;
  if (auto name = spell_degree(p, letter)) return {std::move(*name), true, letter};
  // `has_letter` is false here, which keeps `chord_name` from deriving a bass letter from this
  // name. Pitch 5 in "F♯ major" comes this way, since it would need an E♯.
  return {std::string(spelling_table(spelling)[name_index(p)]), false, 0};
}

// The root is named first because the bass takes its letter from it.
std::string chord_name(int root, std::string_view suffix, std::optional<int> bass,
                       std::string_view key) {
  const bool diminished = is_diminished_like(suffix);
  NoteName root_name;
  auto tonic = diminished ? parse_key(key) : std::nullopt;
  int iv = tonic ? mod12(root - tonic->pitch_class) : 0;
  if (tonic && (iv == 1 || iv == 3 || iv == 6 || iv == 8)) {
    // A diminished chord off the scale is the leading tone of the next step:
    // spell its root as a raised note on the letter below that step.
    int letter = (tonic->letter + kDegreeOfInterval[static_cast<std::size_t>(iv + 1)] + 6) % 7;
    if (auto name = spell_degree(root, letter)) {
      root_name = {std::move(*name), true, letter};
    } else {
      root_name = {std::string(spelling_table(key_spelling(key))[name_index(root)]), false, 0};
    }
  } else {
    root_name = note_name(root, key);
  }
  if (!bass) return fmt::format("{}{}", root_name.name, suffix);

  int iv2 = mod12(*bass - root);
  // Letters from the root up to the bass when the bass is a chord tone: 2 for a third, 4 for a
  // fifth, 6 for a seventh. Root 2 with bass 6 is 4 semitones, so step 2 leads from D to F and
  // gives "D/F♯". Six semitones count as a fifth only in a diminished chord.
  int step = -1;
  if (iv2 == 0) step = 0;
  if (iv2 == 3 || iv2 == 4) step = 2;
  if ((iv2 == 7 && !diminished) || (iv2 == 6 && diminished)) step = 4;
  if (iv2 == 10 || iv2 == 11) step = 6;
  std::optional<std::string> bass_name;
  if (root_name.has_letter && step >= 0)
    bass_name = spell_degree(*bass, (root_name.letter + step) % 7);
  // Reached for a bass that is no chord tone, or whose letter cannot carry the pitch; the key
  // alone names it then.
  if (!bass_name) bass_name = note_name(*bass, key).name;
  return fmt::format("{}{}/{}", root_name.name, suffix, *bass_name);
}

// Splits "F♯m7♭5/C" into root "F♯", suffix "m7♭5" and bass "C". Only the real signs belong to the
// root: "Bb7" gives root "B" and suffix "b7". The first character is taken unchecked, so callers
// must still parse the root.
ChordNameParts split_chord_name(std::string_view chord) {
  ChordNameParts parts;
  std::string_view body = chord;
  if (auto slash = chord.find('/'); slash != std::string_view::npos) {
    body = chord.substr(0, slash);
    parts.bass = std::string(chord.substr(slash + 1));
  }
  std::size_t root_end = first_code_point(body).size();
  while (std::size_t n = accidental_at(body.substr(root_end))) root_end += n;
  parts.root = std::string(body.substr(0, root_end));
  parts.suffix = std::string(body.substr(root_end));
  return parts;
}

std::string respell_sharps(std::string_view text) {
  if (text.find(kSharpSign) == std::string_view::npos &&
      text.find(kFlatSign) == std::string_view::npos) {
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    int letter = letter_index(text[at]);
    if (letter >= 0) {
      if (std::size_t n = accidental_at(text.substr(at + 1))) {
        int pitch = kNaturalPitch[static_cast<std::size_t>(letter)];
        pitch += text.substr(at + 1).starts_with(kSharpSign) ? 1 : -1;
        // C♭ makes `pitch` -1, which `name_index` wraps to 11.
        out += kSharpNames[name_index(pitch)];
        at += 1 + n;
        continue;
      }
    }
    // Copies a whole character at a time, so no multi-byte character is split.
    std::size_t n = std::min(text.size() - at, utf8_length(static_cast<unsigned char>(text[at])));
    out += text.substr(at, n);
    at += n;
  }
  return out;
}

std::string roman_numeral(std::string_view chord, std::string_view key) {
  bool has_space = false;
  std::string_view tonic_text = tonic_part(key, has_space);
  if (!has_space) return {};
  auto tonic = parse_note_name(tonic_text);
  if (!tonic) return {};
  ChordNameParts parts = split_chord_name(chord);
  auto root = parse_note_name(parts.root);
  if (!root) return {};

  // Counted from the key's own tonic, not from its relative major: in "A minor" the root E gives 4
  // - 9 = -5, so 7 and "V".
  std::string numeral(kRomanNumerals[name_index(*root - *tonic)]);
  std::string_view suffix = parts.suffix;
  const bool diminished = is_diminished_like(suffix);
  // "maj7" starts with "m" as well and has to be ruled out.
  const bool minor = suffix.starts_with("m") && !suffix.starts_with("maj");
  if (diminished || minor) {
    // Changes only the ASCII letters; the bytes of a leading sign can equal neither, so "♭VII"
    // becomes "♭vii".
    for (char& c : numeral) {
      if (c == 'I') c = 'i';
      if (c == 'V') c = 'v';
    }
  }
  if (diminished) numeral += "°";
  return numeral;
}

// "F♯ minor" becomes "F♯m" and "C major" becomes "C"; the 1 added to the size skips the space.
// Text without a space comes back unchanged.
std::string short_key_name(std::string_view key) {
  bool has_space = false;
  std::string_view tonic_text = tonic_part(key, has_space);
  if (!has_space) return std::string(key);
  std::string_view mode = key.substr(tonic_text.size() + 1);
  return fmt::format("{}{}", tonic_text, mode.starts_with("minor") ? "m" : "");
}

std::string ascii_accidentals(std::string_view text, DiminishedSign diminished) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const std::string_view rest = text.substr(at);
    if (rest.starts_with(kSharpSign)) {
      out += '#', at += kSharpSign.size();
    } else if (rest.starts_with(kFlatSign)) {
      out += 'b', at += kFlatSign.size();
    } else if (diminished == DiminishedSign::as_dim && rest.starts_with(kDiminishedSign)) {
      out += "dim", at += kDiminishedSign.size();
    } else {
      // Copying single bytes is enough here, since none of the signs can begin in the middle of
      // another UTF-8 character.
      out += text[at++];
    }
  }
  return out;
}

}  // namespace zib
