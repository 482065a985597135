/*
 * Turns search text into typed tokens and tests one recording at a time against them. Search text
 * and titles go through the same lower-casing before they are cut up, so the comparisons
 * afterwards are plain byte comparisons. `search_tokens` runs once for a search, and
 * `match_search` then takes its result for each clip, preparing that clip's title and key once for
 * all tokens. Keys compare as pitch classes, so the spelling on either side does not matter.
 */
#include "model/search.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "music/lowercase.h"
#include "music/names.h"

namespace zib {

namespace {

// Calls `piece(text)` for each non-empty run of code points that `is_separator`
// does not claim.
template <class Separator, class Piece>
void split_code_points(std::string_view text, Separator is_separator, Piece piece) {
  // ICU's macro wants unsigned bytes and a signed 32-bit index, so the text has to be shorter than
  // 2 GiB.
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  std::int32_t start = 0, i = 0;
  while (i < n) {
    // `at` is where the code point begins, `i` already stands behind it: a piece ends at `at`, the
    // next one starts at `i`.
    std::int32_t at = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    // A negative `c` marks ill-formed UTF-8, which separates like any separator.
    if (c >= 0 && !is_separator(c)) continue;
    // Two separators in a row leave `at == start`, so no empty piece is passed on.
    if (at > start) piece(text.substr(start, at - start));
    start = i;
  }
  // The last run has no separator behind it to hand it over.
  if (n > start) piece(text.substr(start));
}

// The sharp and flat signs are symbols to Unicode, not letters; without naming them here "c♯"
// would be cut down to "c".
bool is_word_char(UChar32 c) {
  return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0 || c == '#' || c == 0x266F ||
         c == 0x266D;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): "c♯" has 4 bytes and counts
// 2.
std::size_t code_point_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

bool is_ascii_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// The pieces are views into `lower`, so the set stores copies that outlive it.
std::unordered_set<std::string> title_words(std::string_view title) {
  std::unordered_set<std::string> words;
  std::string lower = lowercase_text(title);
  split_code_points(
      lower, [](UChar32 c) { return !is_word_char(c); },
      [&](std::string_view w) { words.emplace(w); });
  return words;
}

// What follows the note must be exactly a mode. "bbm" reads as b (11) with one flat (10) and the
// rest "m", giving 10 minor; "bass" leaves "ass" and is no key.
std::optional<SearchKey> search_pitch_class(std::string_view word) {
  const auto note = read_note(word, NoteSyntax::search_word);
  if (!note) return std::nullopt;
  const std::string_view rest = word.substr(note->length);
  bool minor;
  if (rest.empty() || rest == "maj" || rest == "major") {
    minor = false;
  } else if (rest == "m" || rest == "min" || rest == "minor") {
    minor = true;
  } else {
    return std::nullopt;
  }
  return SearchKey{note->pitch_class, minor};
}

std::vector<SearchToken> search_tokens(std::string_view search_text) {
  std::vector<std::string> words;
  split_code_points(
      lowercase_text(search_text), [](UChar32 c) { return u_isUWhiteSpace(c); },
      [&](std::string_view w) { words.emplace_back(w); });

  std::vector<SearchToken> tokens;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // A mode word is joined to the word before it: "f#" and "minor" are tried as "f#minor", giving
    // pitch class 6, minor. If that is no key, both words are judged separately.
    if (i + 1 < words.size()) {
      const std::string& mode = words[i + 1];
      if (mode == "min" || mode == "maj" || mode == "minor" || mode == "major") {
        if (auto key = search_pitch_class(w + mode)) {
          tokens.push_back(
              {SearchToken::Kind::key, key->pitch_class, key->minor, 0, w + " " + mode});
          ++i;
          continue;
        }
      }
    }
    if (auto key = search_pitch_class(w)) {
      tokens.push_back({SearchToken::Kind::key, key->pitch_class, key->minor, 0, w});
      continue;
    }
    std::string_view number = w;
    if (code_point_count(w) >= 3 && number.ends_with("bpm")) number.remove_suffix(3);
    // "120bpm" has become "120" by now; "7" and "1200" have the wrong length and stay text.
    if ((number.size() == 2 || number.size() == 3) && is_ascii_digits(number)) {
      std::int64_t n = 0;
      for (char c : number) n = n * 10 + (c - '0');
      tokens.push_back({SearchToken::Kind::tempo, 0, false, n, w});
      continue;
    }
    tokens.push_back({SearchToken::Kind::text, 0, false, 0, w});
  }
  return tokens;
}

bool match_search(std::span<const SearchToken> tokens, const Recording& rec) {
  if (tokens.empty()) return true;
  const std::string title = lowercase_text(rec.title);
  const std::unordered_set<std::string> words = title_words(rec.title);
  std::optional<SearchKey> clip_key;
  // "B♭ minor" gives 10 and minor. A key without a space or with an unreadable tonic leaves
  // `clip_key` empty, so a key token can then match only a title word.
  if (rec.key) {
    std::string_view key = *rec.key;
    if (std::size_t space = key.find(' '); space != std::string_view::npos) {
      if (auto pc = parse_note_name(key.substr(0, space))) {
        clip_key = SearchKey{(*pc % 12 + 12) % 12, key.ends_with("minor")};
      }
    }
  }
  for (const SearchToken& t : tokens) {
    bool ok = false;
    switch (t.kind) {
      case SearchToken::Kind::key:
        ok = words.contains(t.text) ||
             (clip_key && clip_key->pitch_class == t.pitch_class && clip_key->minor == t.minor);
        break;
      case SearchToken::Kind::tempo:
        // Compared without subtracting: a stored bpm may be any 64-bit value.
        ok =
            words.contains(t.text) || (rec.bpm && *rec.bpm > t.tempo - 2 && *rec.bpm < t.tempo + 2);
        break;
      case SearchToken::Kind::text:
        // Matches inside words too: "oo" finds "Loop".
        ok = title.find(t.text) != std::string::npos;
        break;
    }
    if (!ok) return false;
  }
  return true;
}

}  // namespace zib
