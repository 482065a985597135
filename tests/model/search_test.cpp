/*
 * Checks how typed search text finds recordings by key, tempo and title. Each search goes through
 * search_tokens once, which sorts the words into key, tempo and text tokens, and match_search then
 * tests those tokens against one clip at a time. The found helper joins the two steps and returns
 * titles in clip order, so the expected lists depend on the order in which clips are declared. The
 * last test covers title_words and lowercase_text directly.
 */
#include "model/search.h"

#include <gtest/gtest.h>

#include <limits>

#include "music/lowercase.h"

namespace zib {
namespace {

Recording clip(std::string title, std::optional<std::string> key = {},
               std::optional<std::int64_t> bpm = {}) {
  Recording r;
  r.title = std::move(title);
  r.key = std::move(key);
  r.bpm = bpm;
  return r;
}

// Titles of the clips that match the search text.
std::vector<std::string> found(std::string_view search, const std::vector<Recording>& clips) {
  auto tokens = search_tokens(search);
  std::vector<std::string> titles;
  for (const Recording& r : clips) {
    if (match_search(tokens, r)) titles.push_back(r.title);
  }
  return titles;
}

using Titles = std::vector<std::string>;

// A bare note means the major key: "c#" is pitch class 1 and finds D♭ major and C♯ major, but not
// C♯ minor. The stored key "C#major" has no space and is expected in none of the results.
TEST(Search, KeysInEitherSpelling) {
  std::vector<Recording> clips = {
      clip("flat", "D\u266D major"),  clip("sharp", "C\u266F major"),
      clip("minor", "C\u266F minor"), clip("bflat", "B\u266D major"),
      clip("b", "B major"),           clip("bflatminor", "B\u266D minor"),
      clip("c", "C major"),           clip("nospace", "C#major")};
  for (const char* s : {"c#", "c\u266F", "db", "d\u266D", "C#", "Db major"}) {
    EXPECT_EQ(found(s, clips), (Titles{"flat", "sharp"})) << s;
  }
  for (const char* s : {"c#m", "c# min", "c# minor", "db MINOR", "c#minor"}) {
    EXPECT_EQ(found(s, clips), (Titles{"minor"})) << s;
  }
  // The second "b" is read as a flat, so "bb" is B♭ major while a single "b" is B major.
  EXPECT_EQ(found("bb", clips), (Titles{"bflat"}));
  EXPECT_EQ(found("b", clips), (Titles{"b"}));
  EXPECT_EQ(found("bbm", clips), (Titles{"bflatminor"}));
  EXPECT_EQ(found("C", clips), (Titles{"c"}));
  // Both words stand in the title, yet nothing is found: a note with its mode is one key token,
  // and the clip's key is D minor.
  EXPECT_EQ(found("c minor", {clip("c minor riff", "D minor")}), Titles{});
}

// A bare number is a tempo only in a middle range: 99 and 120 are, 5 and 1200 are not. "major" and
// "minor" join a note before them into one token; after "bass" the mode word stays text. The wide
// space U+3000 separates words like a blank.
TEST(Search, TokenKinds) {
  struct Case {
    const char* text;
    std::vector<SearchToken::Kind> kinds;
  } cases[] = {
      {"c##", {SearchToken::Kind::text}},
      {"dim", {SearchToken::Kind::text}},
      {"5", {SearchToken::Kind::text}},
      {"1200", {SearchToken::Kind::text}},
      {"bpm", {SearchToken::Kind::text}},
      {"120bpm", {SearchToken::Kind::tempo}},
      {"99", {SearchToken::Kind::tempo}},
      {"f# major bass 120",
       {SearchToken::Kind::key, SearchToken::Kind::text, SearchToken::Kind::tempo}},
      {"bass minor", {SearchToken::Kind::text, SearchToken::Kind::text}},
      {"  \t\u3000 ", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    std::vector<SearchToken::Kind> kinds;
    for (const auto& t : search_tokens(c.text)) kinds.push_back(t.kind);
    EXPECT_EQ(kinds, c.kinds) << c.text;
  }
  // The token keeps its text in lower case with the plain "#", and F♯ is six semitones above C.
  auto t = search_tokens("F# Major");
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].text, "f# major");
  EXPECT_EQ(t[0].pitch_class, 6);
  EXPECT_FALSE(t[0].minor);
}

TEST(Search, TempoTitleAndTextMatching) {
  std::vector<Recording> clips = {clip("a", {}, 118),
                                  clip("b", {}, 119),
                                  clip("c", {}, 120),
                                  clip("d", {}, 121),
                                  clip("e", {}, 122),
                                  clip("take 120"),
                                  clip("x", {}, std::numeric_limits<std::int64_t>::min()),
                                  clip("y", {}, std::numeric_limits<std::int64_t>::max())};
  // A tempo matches one beat either way, so 119 to 121 pass and 118 and 122 don't. The bare number
  // also matches a title word, which "120bpm" does not. The two extreme values are there because a
  // plain difference such as min - 120 would overflow.
  EXPECT_EQ(found("120", clips), (Titles{"b", "c", "d", "take 120"}));
  EXPECT_EQ(found("120bpm", clips), (Titles{"b", "c", "d"}));

  std::vector<Recording> titled = {
      clip("A riff"),           clip("Bass"),           clip("Slap bass 2", {}, 120),
      clip("Bassline", {}, 90), clip("Pad", "A major"), clip("Riff-F#"),
      clip("ÉTUDE Straße")};
  // A single note letter must be a whole title word or the clip's key, so "Bass" is not found by
  // its "a". A text token may be part of a word, as "bass" is in "Bassline".
  EXPECT_EQ(found("a", titled), (Titles{"A riff", "Pad"}));
  EXPECT_EQ(found("bass", titled), (Titles{"Bass", "Slap bass 2", "Bassline"}));
  EXPECT_EQ(found("f#", titled), (Titles{"Riff-F#"}));
  // Every token has to match: "Bass" has no tempo and "Bassline" is at 90, which leaves one clip.
  EXPECT_EQ(found("bass 120", titled), (Titles{"Slap bass 2"}));
  EXPECT_EQ(found("étude", titled), (Titles{"ÉTUDE Straße"}));
  EXPECT_EQ(found("", titled).size(), titled.size());
  EXPECT_EQ(found("   ", titled).size(), titled.size());
}

TEST(Search, TitleWordsAndLowerCase) {
  // Hyphen, bracket and no-break space split words, while "#" and "♭" stay part of them; without
  // that, "f#" could not find "Riff-F#".
  auto words = title_words("Riff-F# 2 (take\u00A0\u0130stanbul) \u266Dtest");
  EXPECT_TRUE(words.contains("riff"));
  EXPECT_TRUE(words.contains("f#"));
  EXPECT_TRUE(words.contains("2"));
  EXPECT_TRUE(words.contains("take"));
  EXPECT_TRUE(words.contains("\u266Dtest"));
  // Root locale: İ lower-cases to i + combining dot, whatever the user's locale.
  EXPECT_EQ(lowercase_text("\u0130"), "i\u0307");
  // The last sigma of a word has its own lower-case form, so letters can't be mapped one at a time
  // without looking at their neighbours.
  EXPECT_EQ(lowercase_text("ΣΑΣ"), "σας");
  EXPECT_EQ(lowercase_text("a\xFF"), "a\uFFFD");
}

}  // namespace
}  // namespace zib
