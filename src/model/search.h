// Search matching for the clip list. The search text becomes tokens: a word that
// names a key ("c#", "D♭", "bbm", "f# minor") finds clips in that key (either
// spelling) or with that title word; a 2- or 3-digit number ("120", "120bpm")
// finds clips within one BPM of it or with that title word; any other word is
// looked for inside the title. A clip matches when every token does. Unicode
// rules (lower-casing, letters and numbers, white space) are ICU's, with the
// root locale, so the result never depends on the user's locale.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "model/recording.h"

namespace zib {

struct SearchToken {
  enum class Kind { key, tempo, text };
  Kind kind = Kind::text;
  int pitch_class = 0;     // key: 0-11, C = 0
  bool minor = false;      // key
  std::int64_t tempo = 0;  // tempo: 10-999
  std::string text;        // lower-case
};

struct SearchKey {
  int pitch_class = 0;
  bool minor = false;
};

// A lower-case word as a key ("c", "c#", "c♯m", "dbmaj", "ebminor"), or none.
std::optional<SearchKey> search_pitch_class(std::string_view word);
// The tokens of a search text; none for an empty or white-space-only text.
std::vector<SearchToken> search_tokens(std::string_view search_text);
// True when the clip matches every token.
bool match_search(std::span<const SearchToken> tokens, const Recording& rec);

// The lower-cased title cut at every character that is not a letter, a number,
// "#", "♯" or "♭".
std::unordered_set<std::string> title_words(std::string_view title);

}  // namespace zib
