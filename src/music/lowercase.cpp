/*
 * Lower-cases UTF-8 text by a round trip through ICU's UTF-16 string.
 */
#include "music/lowercase.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace zib {

std::string lowercase_text(std::string_view text) {
  std::string out;
  // toUTF8String appends to `out`, which therefore has to start empty.
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

}  // namespace zib
