// Sections: text helpers · key texts · names · ID3 · MP4 items · RIFF chunks ·
// tag sources by extension · the file.
#include "media/import_labels.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>

#include "music/names.h"
#include "base/numeric.h"

namespace zib {

namespace {

// Works out a tempo and a musical key for a dropped audio file from its name and from the tags
// inside it. The entry point splits the name, scans the stem for text patterns, then picks a tag
// reader by extension and merges the two sets, with tags winning over the name. All file access
// goes through ByteSource reads that return either the full count of bytes or nothing, so the
// parsers work on complete strings held in memory. Malformed or missing data ends a walk early and
// leaves fields empty; the parsers here report no errors.
constexpr std::size_t kMaxChunkBytes = 4u << 20;
constexpr std::uint64_t kMaxId3TagBytes = 8'388'598;  // 8 MiB with its 10-byte header
constexpr std::uint64_t kMaxMoovBytes = 8u << 20;
// Bounds the walks over sibling chunks and boxes, so a file made of very many tiny ones costs at
// most this many header reads.
constexpr int kMaxSiblings = 64;

// ---- text helpers -------------------------------------------------------------

constexpr char32_t kReplacement = 0xFFFD;

// Code points of UTF-8 text; every invalid sequence becomes U+FFFD.
std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    std::size_t len = 0;
    char32_t cp = 0, min = 0;
    // Lead bytes 0xC0 and 0xC1 could only start overlong forms and those above 0xF4 would pass
    // U+10FFFF, so they keep `len` 0 and are replaced.
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2, cp = b & 0x1F, min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3, cp = b & 0x0F, min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4, cp = b & 0x07, min = 0x10000;
    }
    std::size_t used = 1;
    bool ok = len > 0;
    while (ok && used < len) {
      if (i + used >= n || (p[i + used] & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (p[i + used] & 0x3F);
      ++used;
    }
    // `min` rejects overlong forms: E0 80 80 decodes to 0, below 0x800. Surrogates are rejected
    // too, so the result holds nothing that append_utf8 would encode wrongly.
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    out.push_back(ok ? cp : kReplacement);
    // A bad sequence consumes the bytes accepted so far but not the one that broke it: E2 82 41
    // gives one U+FFFD and then "A". The step is at least 1, so the loop ends.
    i += ok ? len : std::max<std::size_t>(1, used);
  }
  return out;
}

// Expects a valid code point and does not check it; the decoders here replace lone surrogates
// first. U+266F takes the three-byte branch and becomes E2 99 AF.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : text) append_utf8(out, cp);
  return out;
}

// The round trip turns arbitrary bytes into valid UTF-8, with U+FFFD in place of what could not be
// read.
std::string lossy_utf8(std::string_view bytes) {
  return encode_utf8(decode_utf8(bytes));
}

constexpr char32_t kSharp = U'\u266F', kFlat = U'\u266D';

bool is_digit(char32_t c) {
  return c >= '0' && c <= '9';
}
bool is_letter(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool is_alnum(char32_t c) {
  return is_digit(c) || is_letter(c);
}
bool is_separator(char32_t c) {
  return c == ' ' || c == '-' || c == '_';
}
bool is_opener(char32_t c) {
  return c == ' ' || c == '(' || c == '-' || c == '[' || c == '_';
}
bool is_closer(char32_t c) {
  return c == ' ' || c == ')' || c == '-' || c == ']' || c == '_';
}
// The tight variants leave out the space, for patterns too short to be trusted between ordinary
// words; see short_minor_key.
bool is_tight_opener(char32_t c) {
  return c != ' ' && is_opener(c);
}
bool is_tight_closer(char32_t c) {
  return c != ' ' && is_closer(c);
}
bool is_note_letter(char32_t c) {
  return c >= 'A' && c <= 'G';
}
bool is_accidental(char32_t c) {
  return c == '#' || c == 'b' || c == kFlat || c == kSharp;
}
char32_t ascii_lower(char32_t c) {
  return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}
bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

// The casts keep bytes above 0x7F from sign-extending on their way to char32_t. Such bytes must
// match exactly, since just A to Z are folded.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(static_cast<unsigned char>(x)) ==
                  ascii_lower(static_cast<unsigned char>(y));
         });
}

// Both bounds are inclusive. A value outside them counts as not stated and is not clamped.
std::optional<std::int64_t> in_range(std::int64_t value, std::int64_t lo, std::int64_t hi) {
  if (value < lo || value > hi) return std::nullopt;
  return value;
}

// The loaders do no bounds check: the caller must have made sure that the bytes from `at` on
// exist.
std::uint32_t load_be32(std::string_view b, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data() + at);
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}
std::uint32_t load_le32(std::string_view b, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data() + at);
  return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) |
         p[0];
}
std::uint64_t load_be64(std::string_view b, std::size_t at) {
  return (std::uint64_t{load_be32(b, at)} << 32) | load_be32(b, at + 4);
}
// Four bytes of seven bits each, high bits ignored.
std::uint32_t load_syncsafe32(std::string_view b, std::size_t at) {
  // Seven bits per byte make 00 00 02 01 equal (2 << 7) + 1 = 257, not 513.
  const auto* p = reinterpret_cast<const unsigned char*>(b.data() + at);
  return (std::uint32_t{p[0] & 0x7Fu} << 21) | (std::uint32_t{p[1] & 0x7Fu} << 14) |
         (std::uint32_t{p[2] & 0x7Fu} << 7) | (p[3] & 0x7Fu);
}

// A decimal number of a tag ("127.6", "+96", "1e2"), rounded; 0 for one that is not a number.
std::int64_t rounded_tag_number(std::string_view text) {
  // from_chars does not accept a leading plus sign.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0.0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be the number, so "120 bpm" gives 0 just as plain words do. Callers have
  // to trim spaces first.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return sat_round<std::int64_t>(value);
}

// ---- key texts ----------------------------------------------------------------

}  // namespace

// Turns the letter into a semitone number, shifts it by one for an accidental and lets key_text
// write the result, so different spellings of one pitch reach the same number.
std::optional<std::string> parse_key_name(std::string_view note, bool minor) {
  if (note.empty()) return std::nullopt;
  char letter = note[0];
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  if (!is_note_letter(static_cast<unsigned char>(letter))) return std::nullopt;
  const std::string_view rest = note.substr(1);
  int alteration = 0;
  // A sharp is looked for first and wins if both signs occur. The flat "b" is sought after the
  // letter only, because the note itself may be a lower-case "b": "b" is B, "bb" is B flat.
  if (note.find('#') != std::string_view::npos || note.find("♯") != std::string_view::npos) {
    alteration = 1;
  } else if (rest.find('b') != std::string_view::npos || note.find("♭") != std::string_view::npos) {
    alteration = -1;
  }
  // Tags and names mark one sharp or flat anywhere after the letter, so only
  // the letter goes through the note reader.
  const std::optional<int> natural = parse_note_name(std::string_view(&letter, 1));
  if (!natural) return std::nullopt;
  // The double modulo handles negative sums: a natural of 0 with a flat gives -1, and (-1 % 12 +
  // 12) % 12 is 11.
  return key_text(((*natural + alteration) % 12 + 12) % 12, minor);
}

// The whole text has to be a key: "F#m", "Bb minor" and "A" are read, while "Am7" gives nothing.
// It is stricter than the name patterns below because a tag field holds just the key.
std::optional<std::string> parse_key_text(std::string_view text) {
  const std::u32string chars = decode_utf8(trim_ascii(text));
  if (chars.empty()) return std::nullopt;
  const char32_t first = chars[0] >= 'a' && chars[0] <= 'z' ? chars[0] - ('a' - 'A') : chars[0];
  if (!is_note_letter(first)) return std::nullopt;
  // Note lengths to try, the longer first, so that an accidental is taken as part of the note
  // before the rest is compared with a mode.
  std::vector<std::size_t> lengths;
  if (chars.size() >= 2 && (chars[1] == '#' || chars[1] == 'b' || chars[1] == 'B' ||
                            chars[1] == kSharp || chars[1] == kFlat)) {
    lengths.push_back(2);
  }
  lengths.push_back(1);
  for (std::size_t length : lengths) {
    const std::string note = encode_utf8(std::u32string_view(chars).substr(0, length));
    std::u32string_view rest = std::u32string_view(chars).substr(length);
    bool skipped = false;
    if (!rest.empty() && is_separator(rest[0])) {
      rest.remove_prefix(1);
      skipped = true;
    }
    if (rest.empty()) {
      // A note with nothing after it counts as major. One followed by a dangling separator, as in
      // "A-", is not accepted.
      if (!skipped) return parse_key_name(note, false);
      continue;
    }
    // For a single letter the case decides the mode: "Am" is minor, "AM" is major. The longer
    // words below are compared in any case.
    if (rest.size() == 1 && (rest[0] == 'm' || rest[0] == 'M')) {
      return parse_key_name(note, rest[0] == 'm');
    }
    std::string lower;
    for (char32_t c : rest) append_utf8(lower, ascii_lower(c));
    if (lower == "min" || lower == "minor") return parse_key_name(note, true);
    if (lower == "maj" || lower == "major") return parse_key_name(note, false);
  }
  return std::nullopt;
}

// ---- names --------------------------------------------------------------------

namespace {

// A view of the name's code points for the pattern functions. Reading past the end through at()
// gives 0, which belongs to none of the character classes, so patterns can look ahead without
// length checks. It does not own the text: the string passed in must outlive the scan.
class NameScan {
 public:
  explicit NameScan(std::u32string_view s) : s_(s) {}

  char32_t at(std::size_t i) const { return i < s_.size() ? s_[i] : 0; }
  bool has(std::size_t i) const { return i < s_.size(); }
  // True when the `n` characters from `p` on are all digits. What follows them is not looked at;
  // callers check that themselves.
  bool digits(std::size_t p, std::size_t n) const {
    for (std::size_t i = p; i < p + n; ++i) {
      if (!has(i) || !is_digit(s_[i])) return false;
    }
    return true;
  }
  // Needs digits(p, n) to be true, as it indexes without checks. Callers pass at most three
  // digits, so it cannot overflow.
  std::int64_t number(std::size_t p, std::size_t n) const {
    std::int64_t v = 0;
    for (std::size_t i = p; i < p + n; ++i) v = v * 10 + static_cast<std::int64_t>(s_[i] - '0');
    return v;
  }
  // "bpm" in any case at `p`, followed by the end or a character that is not a letter.
  bool bpm_word(std::size_t p) const {
    for (std::size_t i = 0; i < 3; ++i) {
      if (!has(p + i) || ascii_lower(s_[p + i]) != U"bpm"[i]) return false;
    }
    return !has(p + 3) || !is_letter(s_[p + 3]);
  }
  bool ends_or_closer(std::size_t p) const { return !has(p) || is_closer(s_[p]); }
  // An exact lower-case word at `p`, followed by the end or a non-alphanumeric character.
  bool word(std::size_t p, std::u32string_view w) const {
    // substr throws when its start lies past the end, and callers may pass such a position; the
    // clamp turns that case into an empty string that matches no word.
    if (s_.substr(std::min(p, s_.size())).substr(0, w.size()) != w) return false;
    return !has(p + w.size()) || !is_alnum(s_[p + w.size()]);
  }
  // The note lengths to try at `p` (which holds a note letter): 2 then 1 when an
  // accidental follows, else 1.
  std::vector<std::size_t> note_lengths(std::size_t p) const {
    if (has(p + 1) && is_accidental(s_[p + 1])) return {2, 1};
    return {1};
  }
  std::string text(std::size_t p, std::size_t n) const { return encode_utf8(s_.substr(p, n)); }
  std::size_t size() const { return s_.size(); }

 private:
  std::u32string_view s_;
};

// "120bpm", "120 BPM", "120-bpm": digits not after a digit or ".".
std::optional<std::int64_t> stated_tempo(const NameScan& s) {
  for (std::size_t p = 0; p < s.size(); ++p) {
    // Starting inside a longer number or after its decimal point would read a wrong tempo:
    // "1280bpm" would give 80's tail and "127.25bpm" would give 25. Both give nothing here.
    if (p > 0 && (is_digit(s.at(p - 1)) || s.at(p - 1) == '.')) continue;
    for (std::size_t n : {3u, 2u}) {
      if (!s.digits(p, n)) continue;
      const bool matched =
          (is_separator(s.at(p + n)) && s.bpm_word(p + n + 1)) || s.bpm_word(p + n);
      if (matched) return s.number(p, n);
    }
  }
  return std::nullopt;
}

// The first bare number of two or three digits: at the start or after an opener,
// followed by the end or a closer.
std::optional<std::int64_t> bare_number(const NameScan& s) {
  if (s.size() == 0) return std::nullopt;
  // The first position is handled apart from the loop because no opener can stand before it.
  if (is_digit(s.at(0))) {
    if (s.size() == 1) return std::nullopt;
    if (s.digits(0, 3) && s.ends_or_closer(3)) return s.number(0, 3);
    if (s.digits(0, 2) && s.ends_or_closer(2)) return s.number(0, 2);
  }
  for (std::size_t q = 1; q < s.size(); ++q) {
    if (!is_opener(s.at(q - 1)) || !is_digit(s.at(q))) continue;
    // Three digits are tried before two, and the closer test rejects parts of longer tokens. In
    // "Loop_128_Am" the 1 follows "_" and the digits end at "_", giving 128; "808kit" gives
    // nothing.
    if (s.digits(q, 3) && s.ends_or_closer(q + 3)) return s.number(q, 3);
    if (!is_digit(s.at(q + 1))) continue;  // a lone digit
    if (s.digits(q, 2) && s.ends_or_closer(q + 2)) return s.number(q, 2);
  }
  return std::nullopt;
}

// "A minor", "Bb maj", "Ebminor": a note not glued to a word before it and a
// lower-case mode word.
std::optional<std::string> key_with_mode_word(const NameScan& s) {
  static constexpr std::array<std::u32string_view, 4> kWords = {U"minor", U"major", U"min", U"maj"};
  for (std::size_t p = 0; p < s.size(); ++p) {
    if (p > 0) {
      // Keeps the last letter of a word or the tail of another note from counting as a note:
      // "BASSA minor" has no key by this pattern.
      const char32_t before = s.at(p - 1);
      if (is_alnum(before) || before == '#' || before == kFlat || before == kSharp) continue;
    }
    if (!is_note_letter(s.at(p))) continue;
    for (std::size_t length : s.note_lengths(p)) {
      const std::size_t after = p + length;
      std::vector<std::size_t> starts;
      // The mode word may follow one separator or touch the note. In "Ebminor" the note length is
      // 2 and the word starts directly at index 2.
      if (is_separator(s.at(after))) starts.push_back(after + 1);
      starts.push_back(after);
      for (std::size_t start : starts) {
        for (std::u32string_view w : kWords) {
          // The words starting with "mi" are the two minor ones; the others are major.
          if (s.word(start, w)) return parse_key_name(s.text(p, length), w.starts_with(U"mi"));
        }
      }
    }
  }
  return std::nullopt;
}

// "_F#m", "(Am)": a note after a tight opener and a lower-case "m" before the end
// or a tight closer.
std::optional<std::string> short_minor_key(const NameScan& s) {
  for (std::size_t p = 0; p < s.size(); ++p) {
    // The start of the name is allowed, a space is not. That keeps the English word in "I Am Here"
    // from being read as A minor, while "(Am)" and "_Am" still match.
    if (p > 0 && !is_tight_opener(s.at(p - 1))) continue;
    if (!is_note_letter(s.at(p))) continue;
    for (std::size_t length : s.note_lengths(p)) {
      const std::size_t m = p + length;
      if (s.at(m) == 'm' && (!s.has(m + 1) || is_tight_closer(s.at(m + 1)))) {
        return parse_key_name(s.text(p, length), true);
      }
    }
  }
  return std::nullopt;
}

// " F#", " A" ending the name.
std::optional<std::string> bare_end_note(const NameScan& s) {
  const std::size_t n = s.size();
  // Needs a separator before the note, so the final letter of a word does not count. The mode
  // passed is major merely because a bare note states none; labels_from_name marks the result as
  // open.
  if (n >= 3 && is_separator(s.at(n - 3)) && is_note_letter(s.at(n - 2)) &&
      is_accidental(s.at(n - 1))) {
    return parse_key_name(s.text(n - 2, 2), false);
  }
  if (n >= 2 && is_separator(s.at(n - 2)) && is_note_letter(s.at(n - 1))) {
    return parse_key_name(s.text(n - 1, 1), false);
  }
  return std::nullopt;
}

}  // namespace

// Goes from the clearest pattern to the weakest and stops at the first hit for each label.
// "Loop_128_Am" states no "bpm", so 128 can become a guess, and the key comes from
// short_minor_key.
Labels labels_from_name(std::string_view stem_utf8) {
  Labels labels;
  const std::u32string chars = decode_utf8(stem_utf8);
  if (chars.empty()) return labels;
  const NameScan s(chars);
  // A stated tempo outside the range leaves `bpm` empty, so the guess below is still tried.
  if (auto n = stated_tempo(s)) labels.bpm = in_range(*n, kMinLabelBpm, kMaxLabelBpm);
  if (!labels.bpm) {
    // Just the first bare number is range-checked; if it falls outside, later numbers are not
    // tried.
    if (auto n = bare_number(s)) labels.bpm_guess = in_range(*n, kMinGuessBpm, kMaxGuessBpm);
  }
  labels.key = key_with_mode_word(s);
  if (!labels.key) labels.key = short_minor_key(s);
  // A single letter at the end is weak evidence, so it counts only beside a tempo. Without this
  // condition "Plan B" would get the key of B.
  if (!labels.key && (labels.bpm || labels.bpm_guess)) {
    labels.key = bare_end_note(s);
    labels.key_either_mode = labels.key.has_value();
  }
  return labels;
}

// ---- ID3 ----------------------------------------------------------------------

std::string id3_text(std::string_view payload) {
  if (payload.empty()) return {};
  const auto encoding = static_cast<unsigned char>(payload[0]);
  std::string_view body = payload.substr(1);
  std::u32string chars;
  if (encoding == 3) {
    chars = decode_utf8(body);
  } else if (encoding == 1 || encoding == 2) {
    // Encoding 1 defaults to little-endian and 2 to big-endian. A byte order mark overrides either
    // default and is removed so that it does not become a character.
    bool little = encoding == 1;
    if (body.size() >= 2) {
      const auto b0 = static_cast<unsigned char>(body[0]), b1 = static_cast<unsigned char>(body[1]);
      if (b0 == 0xFF && b1 == 0xFE) {
        little = true;
        body.remove_prefix(2);
      } else if (b0 == 0xFE && b1 == 0xFF) {
        little = false;
        body.remove_prefix(2);
      }
    }
    std::vector<char16_t> units;
    // An odd last byte cannot form a unit and is dropped.
    for (std::size_t i = 0; i + 1 < body.size(); i += 2) {
      const auto lo = static_cast<unsigned char>(body[little ? i : i + 1]);
      const auto hi = static_cast<unsigned char>(body[little ? i + 1 : i]);
      units.push_back(static_cast<char16_t>((hi << 8) | lo));
    }
    for (std::size_t i = 0; i < units.size(); ++i) {
      const char16_t u = units[i];
      if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
          units[i + 1] <= 0xDFFF) {
        // Joins a surrogate pair: D83C DFB5 gives 0x10000 + (0x3C << 10) + 0x3B5 = 0x1F3B5. The
        // extra increment skips the second half; unpaired halves become U+FFFD.
        chars.push_back(0x10000 + ((char32_t(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00));
        ++i;
      } else if (u >= 0xD800 && u <= 0xDFFF) {
        chars.push_back(kReplacement);
      } else {
        chars.push_back(u);
      }
    }
  } else {
    // Encoding 0 and unknown values are read as Latin-1, where a byte equals its code point. The
    // cast prevents sign extension.
    for (char c : body) chars.push_back(static_cast<unsigned char>(c));
  }
  // Cutting at the first NUL drops terminators and any further values. The number and key readers
  // need this, since they accept a text only as a whole.
  if (auto nul = chars.find(U'\0'); nul != std::u32string::npos) chars.resize(nul);
  return encode_utf8(chars);
}

Id3Labels read_id3_labels(std::string_view tag) {
  Id3Labels out;
  if (tag.size() < 10 || !tag.starts_with("ID3")) return out;
  const auto version = static_cast<unsigned char>(tag[3]);
  // The size in the header does not count the ten header bytes. Clamping to the bytes at hand lets
  // a tag that was cut short be read as far as it goes.
  const std::uint64_t end =
      std::min<std::uint64_t>(10 + std::uint64_t{load_syncsafe32(tag, 6)}, tag.size());
  const std::uint64_t header = version == 2 ? 6 : 10;
  const std::string_view bpm_id = version == 2 ? "TBP" : "TBPM";
  const std::string_view key_id = version == 2 ? "TKE" : "TKEY";
  std::uint64_t f = 10;
  while (f + header <= end) {
    // Frame ids do not start with a zero byte, so this marks the padding after the last frame.
    if (tag[f] == '\0') break;
    const std::string_view id = tag.substr(f, header == 6 ? 3 : 4);
    std::uint64_t size = 0;
    if (version == 2) {
      // Version 2 has three-byte sizes. Loading four bytes from f + 2 also picks up the last id
      // byte, which the mask removes.
      size = (load_be32(tag, f + 2) & 0xFFFFFFu);
    } else if (version == 4) {
      // Version 4 stores frame sizes with seven bits per byte, earlier ones plainly. Mixing them
      // up would lose the frame positions from 128 bytes on.
      size = load_syncsafe32(tag, f + 4);
    } else {
      size = load_be32(tag, f + 4);
    }
    const std::uint64_t data = f + header;
    // The loop condition ensures `data` <= `end`, so the subtraction cannot wrap, and an oversized
    // frame is cut at the end of the tag.
    const std::string_view payload = tag.substr(data, std::min(size, end - data));
    if (id == bpm_id && !out.bpm) {
      // The first usable frame wins: an unreadable or out-of-range value leaves the field empty
      // for a later frame. The trimmed view points into a temporary string that lives until this
      // statement ends, so the calls must stay in one expression.
      out.bpm =
          in_range(rounded_tag_number(trim_ascii(id3_text(payload))), kMinLabelBpm, kMaxLabelBpm);
    } else if (id == key_id && !out.key) {
      out.key = parse_key_text(id3_text(payload));
    }
    // Even an empty frame advances by its header, so the walk ends. The 64-bit sum cannot wrap
    // with a 32-bit size.
    f = data + size;
  }
  return out;
}

// ---- MP4 items ----------------------------------------------------------------

std::vector<Mp4Item> split_mp4_boxes(std::string_view bytes) {
  std::vector<Mp4Item> boxes;
  std::size_t at = 0;
  while (bytes.size() - at >= 8) {
    const std::uint32_t size = load_be32(bytes, at);
    // The size includes the eight header bytes. Smaller values, or a box reaching past the end,
    // stop the walk with the boxes found so far kept; this also keeps the subtraction in the loop
    // condition from wrapping.
    if (size < 8 || size > bytes.size() - at) break;
    // Type and payload are views into `bytes`, so the caller must keep that buffer alive while
    // using the boxes.
    boxes.push_back({bytes.substr(at + 4, 4), bytes.substr(at + 8, size - 8)});
    at += size;
  }
  return boxes;
}

namespace {

std::optional<std::string_view> first_box(std::string_view bytes, std::string_view type) {
  for (const Mp4Item& box : split_mp4_boxes(bytes)) {
    if (box.type == type) return box.payload;
  }
  return std::nullopt;
}

}  // namespace

// Descends udta, meta and ilst inside the moov payload, then checks the items. A missing level
// gives empty labels.
Id3Labels read_mp4_item_labels(std::string_view moov_payload) {
  Id3Labels out;
  const auto udta = first_box(moov_payload, "udta");
  if (!udta) return out;
  const auto meta = first_box(*udta, "meta");
  if (!meta || meta->size() < 4) return out;
  // The meta box starts with four bytes of version and flags before its child boxes; without
  // skipping them the first child size would be misread.
  const auto ilst = first_box(meta->substr(4), "ilst");
  if (!ilst) return out;
  for (const Mp4Item& item : split_mp4_boxes(*ilst)) {
    if (item.type == "----") {
      const auto name = first_box(item.payload, "name");
      // Free-form items carry their name in a box of their own, also after four leading bytes. It
      // is compared in any case.
      if (!name || name->size() < 4 ||
          !equals_ignoring_ascii_case(lossy_utf8(name->substr(4)), "initialkey")) {
        continue;
      }
      const auto data = first_box(item.payload, "data");
      // Eight bytes of type and locale come before the value, so a longer payload is needed to
      // hold any text.
      if (data && data->size() > 8) out.key = parse_key_text(lossy_utf8(data->substr(8)));
    } else if (item.type == "tmpo") {
      const auto data = first_box(item.payload, "data");
      if (!data || data->size() < 10) continue;
      const auto* p = reinterpret_cast<const unsigned char*>(data->data() + 8);
      // The tempo is a big-endian 16-bit integer: 00 80 gives 128. An out-of-range value does not
      // replace one found earlier.
      if (auto bpm = in_range((p[0] << 8) | p[1], kMinLabelBpm, kMaxLabelBpm)) out.bpm = bpm;
    }
  }
  return out;
}

namespace {

// The top-level boxes of an MP4 file; each moov below 8 MiB is searched.
Id3Labels read_mp4_file_labels(const ByteSource& file) {
  Id3Labels out;
  const std::uint64_t file_size = file.size();
  std::uint64_t at = 0;
  for (int visited = 0; visited < kMaxSiblings; ++visited) {
    // Just the headers and the moov payload are read, so a large media box costs eight or sixteen
    // bytes.
    const auto head = file.read(at, 8);
    if (!head) break;
    std::uint64_t size = load_be32(*head, 0);
    std::uint64_t header = 8;
    // Size 1 means that a 64-bit size follows, making the header 16 bytes; size 0 means that the
    // box runs to the end of the file.
    if (size == 1) {
      const auto large = file.read(at + 8, 8);
      if (!large) break;
      size = load_be64(*large, 0);
      header = 16;
    } else if (size == 0) {
      size = file_size - at;
    }
    // A size below its own header would make `size - header` wrap in the read below.
    if (size < 8 || size < header) break;
    if (std::string_view(*head).substr(4, 4) == "moov" && size < kMaxMoovBytes) {
      const auto payload = file.read(at + header, static_cast<std::size_t>(size - header));
      if (!payload) break;
      const Id3Labels found = read_mp4_item_labels(*payload);
      // Fields are copied one by one, so a later moov without a label does not erase one found
      // earlier.
      if (found.bpm) out.bpm = found.bpm;
      if (found.key) out.key = found.key;
    }
    if (size > file_size - at) break;  // the next box would start past the end
    at += size;
  }
  return out;
}

}  // namespace

// ---- RIFF chunks --------------------------------------------------------------

std::optional<std::string> read_riff_chunk(const ByteSource& file, std::string_view id,
                                           std::uint32_t least_size) {
  const auto head = file.read(0, 12);
  if (!head) return std::nullopt;
  bool little = false;
  // RIFF files store chunk sizes little-endian, FORM files such as AIFF big-endian; the rest of
  // the layout is shared.
  if (head->starts_with("RIFF")) {
    little = true;
  } else if (!head->starts_with("FORM")) {
    return std::nullopt;
  }
  std::uint64_t at = 12;
  for (int visited = 0; visited < kMaxSiblings; ++visited) {
    const auto chunk = file.read(at, 8);
    if (!chunk) return std::nullopt;
    const std::uint32_t size = little ? load_le32(*chunk, 4) : load_be32(*chunk, 4);
    // A matching chunk below `least_size` is passed over and the search goes on, so callers can
    // rely on that many bytes in the result.
    if (equals_ignoring_ascii_case(std::string_view(*chunk).substr(0, 4), id) &&
        size >= least_size) {
      // A chunk above the cap is returned cut, so the result can be shorter than its stated size.
      // If the file itself ends too early, the result is none.
      return file.read(at + 8, std::min<std::size_t>(size, kMaxChunkBytes));
    }
    // Chunks start at even offsets, so an odd size has a pad byte: size 5 advances 8 + 5 + 1 = 14.
    // The sum is 64-bit, so a huge size cannot wrap back.
    at += 8 + std::uint64_t{size} + (size & 1u);
  }
  return std::nullopt;
}

std::optional<std::int64_t> acid_tempo(std::string_view payload) {
  if (payload.size() < 24) return std::nullopt;
  // The tempo is a little-endian float at offset 20, which is why 24 bytes are needed. Copying the
  // bits with memcpy avoids an aliasing violation.
  const std::uint32_t bits = load_le32(payload, 20);
  float tempo = 0.0f;
  std::memcpy(&tempo, &bits, sizeof tempo);
  // Infinity and NaN have no integer value, so they are dropped before rounding.
  if (!std::isfinite(tempo)) return std::nullopt;
  return in_range(sat_round<std::int64_t>(tempo), kMinLabelBpm, kMaxLabelBpm);
}

// ---- tag sources by extension -------------------------------------------------

TagLabels read_tag_labels(std::string_view extension, const ByteSource& file) {
  // Expects the extension in lower case and without its period, as split_file_name returns it.
  // Other extensions give empty labels.
  TagLabels out;
  Id3Labels tag;
  if (extension == "mp3" || extension == "mp2" || extension == "aac") {
    if (auto head = file.read(0, 10); head && head->starts_with("ID3")) {
      // The header is read first to learn the tag's size. A tag above the cap is read in part, and
      // read_id3_labels then stops at the bytes it was given.
      const std::uint64_t size =
          std::min<std::uint64_t>(load_syncsafe32(*head, 6), kMaxId3TagBytes);
      if (auto rest = file.read(10, static_cast<std::size_t>(size))) {
        // The header is put back in front because the parser checks it and counts offsets from its
        // first byte.
        tag = read_id3_labels(*head + *rest);
      }
    }
  } else if (extension == "wav" || extension == "wave" || extension == "aif" ||
             extension == "aiff" || extension == "aifc") {
    if (auto chunk = read_riff_chunk(file, "id3 ", 10); chunk && chunk->starts_with("ID3")) {
      tag = read_id3_labels(*chunk);
    }
  } else if (extension == "m4a" || extension == "m4b") {
    tag = read_mp4_file_labels(file);
  }
  out.tag_bpm = tag.bpm;
  out.tag_key = std::move(tag.key);
  if (extension == "wav" || extension == "wave") {
    // Kept apart from the tag tempo so that merge_labels can rank the two.
    if (auto acid = read_riff_chunk(file, "acid", 24)) out.acid_bpm = acid_tempo(*acid);
  }
  return out;
}

// The order for the tempo is tag, acid chunk, name: a name saying 120 and a tag saying 128 give
// 128. `bpm_guess` stays as the name set it.
Labels merge_labels(Labels from_name, const TagLabels& tags) {
  Labels out = std::move(from_name);
  if (tags.tag_bpm) {
    out.bpm = tags.tag_bpm;
  } else if (tags.acid_bpm) {
    out.bpm = tags.acid_bpm;
  }
  if (tags.tag_key) {
    out.key = tags.tag_key;
    // The flag belonged to a key from the name; the tag's key replaces it together with its mode.
    out.key_either_mode = false;
  }
  return out;
}

std::string debug_labels(const Labels& labels) {
  auto number = [](const std::optional<std::int64_t>& v) {
    return v ? fmt::format("{}", *v) : std::string("<none>");
  };
  return fmt::format("Labels {{ key: {}, bpm: {}, key_either_mode: {}, bpm_guess: {} }}",
                     labels.key ? fmt::format("\"{}\"", *labels.key) : std::string("<none>"),
                     number(labels.bpm), labels.key_either_mode, number(labels.bpm_guess));
}

std::optional<std::string> MemorySource::read(std::uint64_t offset, std::size_t count) const {
  // Testing the offset first keeps the subtraction from wrapping. A range that does not fit
  // entirely gives none, not a shorter string.
  if (offset > bytes_.size() || count > bytes_.size() - offset) return std::nullopt;
  return std::string(bytes_.substr(offset, count));
}

// ---- the file -----------------------------------------------------------------

namespace {

// Random access to a file whose size is measured once on opening. If it cannot be opened, the size
// is 0 and reads give none. Reads move the shared stream position even though they are const, so
// one object must not be used from several threads at once.
class FileSource final : public ByteSource {
 public:
  explicit FileSource(const std::filesystem::path& path)
      : in_(path, std::ios::binary), size_(measure()) {}
  std::uint64_t size() const override { return size_; }
  std::optional<std::string> read(std::uint64_t offset, std::size_t count) const override {
    // Checked before the buffer is allocated, so a huge count taken from a damaged header asks for
    // no memory.
    if (!in_.is_open() || offset > size_ || count > size_ - offset) return std::nullopt;
    // An earlier short read leaves failure bits set, which would make the seek fail.
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(offset));
    std::string out(count, '\0');
    in_.read(out.data(), static_cast<std::streamsize>(count));
    // Catches a file that became shorter after it was measured.
    if (static_cast<std::size_t>(in_.gcount()) != count) return std::nullopt;
    return out;
  }

 private:
  std::uint64_t measure() {
    if (!in_.is_open()) return 0;
    in_.seekg(0, std::ios::end);
    const auto end = in_.tellg();
    in_.seekg(0);
    return end < 0 ? 0 : static_cast<std::uint64_t>(end);
  }
  // Must be declared before `size_`: members are initialised in this order, and measure() already
  // uses the stream.
  mutable std::ifstream in_;
  std::uint64_t size_;
};

// The name's stem and lower-cased extension; a name whose only period is its
// first character (".hidden") or ".." has no extension.
std::pair<std::string, std::string> split_file_name(const std::string& name) {
  // Splits at the last period: "Loop.v2.WAV" gives "Loop.v2" and "wav". A name ending in a period
  // gives an empty extension.
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name == "..") return {name, ""};
  std::string extension = name.substr(dot + 1);
  for (char& c : extension) c = static_cast<char>(ascii_lower(static_cast<unsigned char>(c)));
  return {name.substr(0, dot), extension};
}

}  // namespace

std::optional<std::string> read_riff_chunk(const std::filesystem::path& path, std::string_view id,
                                           std::uint32_t least_size) {
  // The temporary source lives until the call returns, and the result owns its bytes.
  return read_riff_chunk(FileSource(path), id, least_size);
}

Labels read_import_labels(const std::filesystem::path& path) {
  const auto [stem, extension] = split_file_name(path.filename().string());
  // File names need not be valid UTF-8, so the stem is cleaned before the scan.
  Labels labels = labels_from_name(lossy_utf8(stem));
  // Without an extension no tag reader can be chosen, so the file is not opened and the labels
  // come from the name alone.
  if (extension.empty()) return labels;
  return merge_labels(std::move(labels), read_tag_labels(extension, FileSource(path)));
}

}  // namespace zib
