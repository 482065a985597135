// Release notes cut out of a page or a description, and the plain text of HTML.
#include <gtest/gtest.h>

#include "update/release_notes.h"

namespace zib {
namespace {

TEST(ReleaseNotes, ReadsLeadSectionsAndClosing) {
  // Mixes upper and lower case tags, extra attributes and extra classes on purpose. Four blocks
  // look like sections, but the third has no label and the fourth writes its class in single
  // quotes, so only two are read.
  const char* page = R"(<html><head><title>x</title></head><BODY class="n">
<p class="lead">ZIB 1.6 is <em>faster</em>.</p>
<DIV CLASS="sec"><P class="lbl">New</p><ul><li>One</li><LI class="x">Two &amp; more</li><li></li></ul></div>
<div class="sec"><p class="lbl">Fixed</p><ul><li>A</li><li>B</li><li>C&hellip;</li></ul></div>
<div class="sec"><ul><li>untitled</li></ul></div>
<div class='sec'><p class="lbl">single quotes</p></div>
<p class="lbl last">Thanks&nbsp;all</p></body></html>)";
  ReleaseNotes notes = parse_release_notes(page);
  // A removed tag leaves a blank behind, which is why a space stands before the full stop.
  EXPECT_EQ(notes.lead, "ZIB 1.6 is faster .");
  ASSERT_EQ(notes.sections.size(), 2u);
  EXPECT_EQ(notes.sections[0].title, "New");
  // An empty list item is kept as an empty string and not skipped.
  EXPECT_EQ(notes.sections[0].items, (std::vector<std::string>{"One", "Two & more", ""}));
  EXPECT_EQ(notes.sections[1].title, "Fixed");
  EXPECT_EQ(notes.sections[1].items, (std::vector<std::string>{"A", "B", "C\u2026"}));
  EXPECT_EQ(notes.closing, "Thanks\u00A0all");
  EXPECT_FALSE(notes.plain);
}

TEST(ReleaseNotes, PlainTextWhenThereIsNoStructure) {
  ReleaseNotes notes = parse_release_notes("Faster   start,\n\tfewer\r\ncrashes.");
  EXPECT_TRUE(notes.sections.empty());
  EXPECT_FALSE(notes.lead);
  // Spaces, tabs and line feeds collapse into one space, but a carriage return is not counted
  // among them and stays in the text.
  EXPECT_EQ(notes.plain, "Faster start, fewer\r crashes.");
  // Markup that holds nothing but blanks equals a default value, so not even the plain text is
  // set.
  EXPECT_EQ(parse_release_notes("  <p> </p> "), ReleaseNotes{});
}

TEST(ReleaseNotes, PositionsSurviveLowerCasing) {
  // "İ" (U+0130) is two bytes whose lower case would be three; only A-Z are
  // lowered, so the inner texts do not move.
  auto texts = collect_tag_texts("\u0130\u0130<LI>first</LI><li>second</li>", "<li", "</li>");
  EXPECT_EQ(texts, (std::vector<std::string_view>{"first", "second"}));
  // A tag that is never closed yields no text.
  EXPECT_TRUE(collect_tag_texts("<li class=a", "<li", "</li>").empty());
}

TEST(ReleaseNotes, PlainTextRules) {
  // "&amp;" is decoded before "&lt;", so "&amp;lt;" ends up as "<", yet "&amp;amp;" is decoded
  // only once. An unclosed "<" drops the rest of the text, while a lone ">" stays. Unknown
  // entities are left as written.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"&amp;amp;", "&amp;"},
      {"&amp;lt;", "<"},
      {"a<b", "a"},
      {"a > b", "a > b"},
      {"x<br>y", "x y"},
      {"&quot;q&quot; &#39;s &rsquo; &ldquo;d&rdquo; &mdash;",
       "\"q\" \u2019s \u2019 \u201Cd\u201D \u2014"},
      {"  many \n\n spaces\t ", "many spaces"},
      {"&unknown;", "&unknown;"},
  };
  for (const Case& c : cases) EXPECT_EQ(html_to_plain_text(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace zib
