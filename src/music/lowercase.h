// Lower-casing for matching names in free text (titles, search words): ICU's full
// case mapping in the root locale, so that "İ" becomes "i̇" and a final "Σ" becomes
// "ς" whatever the user's locale. Ill-formed UTF-8 comes out as U+FFFD, one for
// each maximal ill-formed part, instead of failing.
#pragma once

#include <string>
#include <string_view>

namespace zib {

std::string lowercase_text(std::string_view text);

}  // namespace zib
