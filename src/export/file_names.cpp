/*
 * Builds the stem an exported clip is saved under and the name of the temporary file beside it.
 * Key and tempo are gathered as a suffix unless the lower-cased title already has them; the title
 * alone is then shortened to make room, and the joined text is cleaned of characters that file
 * systems refuse. Titles are walked as UTF-8 code points through one decoder, so cuts and
 * replacements fall between characters.
 */
#include "export/file_names.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <vector>

#include "music/lowercase.h"
#include "music/names.h"

namespace zib {
namespace {

// Decodes one code point at `at`, moving past it; ill-formed bytes give U+FFFD.
UChar32 next_code_point(std::string_view text, std::size_t& at) {
  // ICU's macro works on 32-bit offsets and reports an ill-formed sequence as a negative value. It
  // moves on by at least one byte even then, which is what ends the loops built on this function.
  int32_t i = static_cast<int32_t>(at);
  UChar32 c = 0;
  U8_NEXT(text.data(), i, static_cast<int32_t>(text.size()), c);
  at = static_cast<std::size_t>(i);
  return c < 0 ? 0xFFFD : c;
}

bool is_word_char(UChar32 c) {
  // Counting the sharp sign as part of a word keeps "c#m" whole, so that it can equal a key's
  // short form.
  if (c == '#') return true;
  const auto mask = U_GET_GC_MASK(c);
  return (mask & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

std::vector<std::string> title_words(std::string_view lower_title) {
  std::vector<std::string> words;
  std::string word;
  for (std::size_t at = 0; at < lower_title.size();) {
    const std::size_t start = at;
    if (is_word_char(next_code_point(lower_title, at))) {
      word.append(lower_title.substr(start, at - start));
    } else if (!word.empty()) {
      // A moved-from string has unspecified contents, so the clear() below is needed before the
      // next word starts.
      words.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

bool is_trim_space(UChar32 c) {
  return u_isUWhiteSpace(c);
}

std::string trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t at = begin;
    if (!is_trim_space(next_code_point(text, at))) break;
    begin = at;
  }
  // `end` stays just past the last character that isn't a space, so inner spaces survive: "  a b "
  // gives begin 2, end 5 and the result "a b". For blank text begin reaches the size and the
  // result is empty.
  std::size_t end = begin;
  for (std::size_t at = begin; at < text.size();) {
    if (!is_trim_space(next_code_point(text, at))) end = at;
  }
  return std::string(text.substr(begin, end - begin));
}

// The start of the last code point of a non-empty text.
std::size_t last_code_point_start(std::string_view text) {
  // Needs at least one byte, or the subtraction wraps. Continuation bytes have the form 10xxxxxx,
  // so a text ending in the three-byte "♯" yields its size minus 3.
  std::size_t at = text.size() - 1;
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

std::size_t code_point_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); ++count) next_code_point(text, at);
  return count;
}

// A minor key counts as named by the word "c#m" or by "c#min" anywhere in the title; a major key
// by the bare tonic as a whole word or by "cmaj" anywhere.
bool title_names_key(std::string_view lower_title, const std::vector<std::string>& words,
                     std::string_view tonic_label, bool minor) {
  const std::string own = lowercase_text(tonic_label);
  // All three start as the label itself, so a tonic without a pitch class is still compared as
  // written.
  std::array<std::string, 3> candidates = {own, own, own};
  if (auto pc = note_pitch_class(tonic_label)) {
    // The title may spell the tonic either way, in ASCII: "c#" or "db".
    candidates[1] = lowercase_text(ascii_accidentals(kSharpNames[static_cast<std::size_t>(*pc)]));
    candidates[2] = lowercase_text(ascii_accidentals(kFlatNames[static_cast<std::size_t>(*pc)]));
  }
  for (const std::string& c : candidates) {
    const std::string as_word = minor ? c + "m" : c;
    for (const auto& w : words) {
      if (w == as_word) return true;
    }
    if (lower_title.find(c + (minor ? "min" : "maj")) != std::string_view::npos) return true;
  }
  return false;
}

bool is_forbidden_in_name(UChar32 c) {
  switch (c) {
    case '/':
    case ':':
    case '\\':
    case '*':
    case '?':
    case '"':
    case '<':
    case '>':
    case '|':
      return true;
    default:
      return c < 0x20 || (c >= 0x7F && c <= 0x9F);
  }
}

// Windows reserves these names in any letter case and also with an extension, so only the part
// before the first period is compared.
bool is_reserved_device_name(std::string_view name) {
  std::string head(name.substr(0, name.find('.')));
  for (char& ch : head) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  if (head == "CON" || head == "PRN" || head == "AUX" || head == "NUL") return true;
  return head.size() == 4 && (head.starts_with("COM") || head.starts_with("LPT")) &&
         head[3] >= '1' && head[3] <= '9';
}

}  // namespace

std::optional<int> note_pitch_class(std::string_view text) {
  const auto note = read_note(text, NoteSyntax::lenient);
  if (!note) return std::nullopt;
  return note->pitch_class;
}

std::string export_file_stem(const Recording& rec) {
  const std::string lower_title = lowercase_text(rec.title);
  const auto words = title_words(lower_title);

  std::vector<std::string> parts;
  if (rec.key) {
    const std::string_view key = *rec.key;
    // A key without a space adds nothing to the name. "F♯ minor" splits into the tonic "F#" and a
    // minor mode, giving "F#min".
    if (const auto space = key.find(' '); space != std::string_view::npos) {
      const std::string_view rest = key.substr(space + 1);
      const bool minor = rest.size() >= 5 && rest.starts_with("minor");
      const std::string tonic = ascii_accidentals(key.substr(0, space));
      if (!title_names_key(lower_title, words, tonic, minor)) {
        parts.push_back(tonic + (minor ? "min" : "maj"));
      }
    }
  }
  if (rec.bpm && lower_title.find("bpm") == std::string::npos) {
    parts.push_back(std::to_string(*rec.bpm) + " bpm");
  }
  std::string suffix;
  for (const auto& part : parts) {
    suffix += suffix.empty() ? " - " : " ";
    suffix += part;
  }

  std::string title = trim(rec.title);
  while (!title.empty() && title[0] == '.') title = trim(std::string_view(title).substr(1));
  if (title.empty()) title = "Clip";
  // Only the title gives way: the suffix " - F#min 120 bpm" takes 16 bytes and leaves the title
  // 184. Stopping at one code point keeps the title from becoming empty.
  while (title.size() + suffix.size() > kMaxExportStemBytes && code_point_count(title) >= 2) {
    title.resize(last_code_point_start(title));
  }
  // The cut may have left a space at the end, which would double the one that starts the suffix.
  title = trim(title);

  const std::string joined = title + suffix;
  std::string name;
  for (std::size_t at = 0; at < joined.size();) {
    const std::size_t start = at;
    if (is_forbidden_in_name(next_code_point(joined, at))) {
      name += '-';
    } else {
      name.append(joined, start, at - start);
    }
  }
  while (!name.empty() && (name.back() == ' ' || name.back() == '.')) name.pop_back();
  if (is_reserved_device_name(name)) name += '-';
  if (name.empty()) name = "Clip";
  return name;
}

std::filesystem::path temporary_path(const std::filesystem::path& final_path,
                                     std::string_view replacement) {
  std::string name = final_path.filename().string();
  const auto dot = name.rfind('.');
  // A leading period doesn't start an extension: ".take" with "partial" becomes ".take.partial",
  // while "Song.v2.wav" becomes "Song.v2.partial".
  if (dot != std::string::npos && dot > 0) {
    name.resize(dot + 1);
  } else {
    name += '.';
  }
  name += replacement;
  // Staying in the final file's folder lets the later move be a plain rename within one file
  // system.
  return final_path.parent_path() / name;
}

}  // namespace zib
