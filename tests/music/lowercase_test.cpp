#include "music/lowercase.h"

#include <gtest/gtest.h>

#include <string>

namespace zib {
namespace {

TEST(LowerCase, FullMappingInTheRootLocale) {
  EXPECT_EQ(lowercase_text("\u0130"), "i\u0307");  // not the Turkish "i"
  EXPECT_EQ(lowercase_text("ΣΑΣ"), "σας");         // final sigma
  EXPECT_EQ(lowercase_text("F♯ MINOR"), "f♯ minor");
  EXPECT_EQ(lowercase_text(std::string("A\0B", 3)), std::string("a\0b", 3));
  EXPECT_EQ(lowercase_text(""), "");
}

TEST(LowerCase, IllFormedUtf8BecomesReplacementCharacters) {
  struct Case {
    std::string text;
    std::string lower;
  };
  const Case cases[] = {
      {"a\xFF", "a\uFFFD"},
      {"\xE2\x99", "\uFFFD"},                  // a cut-off sign: one maximal part
      {"\xC0\xAF", "\uFFFD\uFFFD"},            // an overlong "/"
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // a surrogate
      {"B\xF0\x9F\x98", "b\uFFFD"},
  };
  for (const Case& c : cases) EXPECT_EQ(lowercase_text(c.text), c.lower) << c.text;
}

}  // namespace
}  // namespace zib
