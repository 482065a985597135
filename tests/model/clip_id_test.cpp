/*
 * Checks clip ids both as text and as bytes: fresh ids for form and uniqueness, clock-made ids for
 * exact digits, and the validator for the strings it turns away.
 */
#include "model/clip_id.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace zib {
namespace {

TEST(ClipIds, UniqueVersion4UpperCase) {
  const std::regex form("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 10000; ++i) {
    std::string id = new_clip_id();
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    ASSERT_TRUE(is_clip_id(id));
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 10000u);
}

TEST(ClipIds, ClockFallbackFormula) {
  const std::uint64_t t = 0x0123456789ABCDEFull;
  ClipIdBytes b = clip_id_bytes_from_clock(t, 0);
  EXPECT_EQ(b[0], 0xEF);
  EXPECT_EQ(b[8], 0xEF ^ 8);
  // Characters 0 and 1 show byte 0. Counting the dashes, characters 19 and 20 show byte 8, which
  // is 0xEF ^ 8 = 0xE7 before the variant bits go in.
  std::string id = clip_id_text(b);
  EXPECT_EQ(id.substr(0, 2), "EF");
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(id.substr(19, 2), "A7");  // (0xE7 & 0x3F) | 0x80
  // Two ids within one clock tick differ.
  EXPECT_NE(clip_id_text(clip_id_bytes_from_clock(t, 0)),
            clip_id_text(clip_id_bytes_from_clock(t, 1)));
}

TEST(ClipIds, IdForm) {
  EXPECT_TRUE(is_clip_id("01234567-89AB-4CDE-8F01-23456789ABCD"));
  EXPECT_FALSE(is_clip_id("01234567-89ab-4cde-8f01-23456789abcd"));
  EXPECT_FALSE(is_clip_id("01234567-89AB-4CDE-8F01-23456789ABC"));
  // Length and dashes are right here, so the refusal has to come from looking at the characters
  // themselves.
  EXPECT_FALSE(is_clip_id("../34567-89AB-4CDE-8F01-23456789ABCD"));
}

}  // namespace
}  // namespace zib
