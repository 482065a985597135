// The feed's items as the check reads them: which enclosures count, how
// builds, versions, dates and texts come out, and which item is offered.
#include <gtest/gtest.h>

#include <string>

#include "update/feed.h"

namespace zib {
namespace {

// Wraps raw item markup in a complete feed and declares the sparkle prefix that the attributes
// use. Nothing is escaped, so a test can pass entities or broken bytes straight through.
std::string feed(const std::string& items) {
  return R"(<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0" xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle">
<channel><title>ZIB</title>)" +
         items + "</channel></rss>";
}

// Puts the extra elements before the enclosure, inside the same item.
std::string item(const std::string& enclosure_attrs, const std::string& elements = "") {
  return "<item>" + elements + "<enclosure " + enclosure_attrs + " /></item>";
}

// A parse error is recorded as a failure and then yields an empty list. A case that expects no
// items therefore still fails if its feed was malformed rather than skipped.
std::vector<AppcastItem> parse(const std::string& text) {
  auto items = parse_appcast(text);
  EXPECT_TRUE(items.has_value()) << (items ? "" : items.error().text);
  return items ? *items : std::vector<AppcastItem>{};
}

TEST(Feed, ReadsAnItemForThisSystem) {
  // The build number may have blanks around it, and the length may carry a plus sign. In the URL,
  // "&amp;" becomes "&" while "&lt;" stays as written. The description loses its CDATA wrapper and
  // the blanks at both ends, but keeps its markup.
  auto items = parse(feed(item(
      R"(url="https://h/z?a=1&amp;b=&lt;2" sparkle:version=" 30 " sparkle:shortVersionString="1.6.0" sparkle:os="linux" length="+1234" sparkle:edSignature="c2ln")",
      "<title>1.6</title><pubDate>Tue, 04 Mar 2025 10:00:00 +0000</pubDate>"
      "<sparkle:releaseNotesLink>https://h/notes.html</sparkle:releaseNotesLink>"
      "<description><![CDATA[ <p>New &amp; better</p> ]]></description>")));
  // Stops here on a wrong count, because the next line indexes the list.
  ASSERT_EQ(items.size(), 1u);
  const AppcastItem& got = items[0];
  EXPECT_EQ(got.build, 30u);
  EXPECT_EQ(got.version, "1.6.0");
  EXPECT_EQ(got.url, "https://h/z?a=1&b=&lt;2");  // only &amp; is decoded
  EXPECT_EQ(got.length, 1234u);
  EXPECT_EQ(got.ed_signature, "c2ln");
  EXPECT_EQ(got.pub_date, "March 4, 2025");
  EXPECT_EQ(got.release_notes_link, "https://h/notes.html");
  EXPECT_EQ(got.description, "<p>New &amp; better</p>");  // unwrapped, entities kept
}

TEST(Feed, SkipsItemsThatDoNotQualify) {
  // Each entry misses one condition: another system, no system, a build that is not plain digits,
  // a build too large for 64 bits, or no URL. "&#51;0" would read as 30 if character references
  // were decoded, so its refusal shows that they are not.
  const char* cases[] = {
      R"(url="https://h/a" sparkle:version="30" sparkle:os="windows")",
      R"(url="https://h/a" sparkle:version="30")",
      R"(url="https://h/a" sparkle:version="&#51;0" sparkle:os="linux")",
      R"(url="https://h/a" sparkle:version="30x" sparkle:os="linux")",
      R"(url="https://h/a" sparkle:version="-30" sparkle:os="linux")",
      R"(url="https://h/a" sparkle:version="99999999999999999999" sparkle:os="linux")",
      R"(sparkle:version="30" sparkle:os="linux")",
  };
  for (const char* attrs : cases) {
    EXPECT_TRUE(parse(feed(item(attrs))).empty()) << attrs;
  }
}

TEST(Feed, FallsBackToElementsAndTheFirstLinuxEnclosure) {
  // The version elements belong to the item and stand in for attributes that the enclosure lacks.
  // The Windows enclosure is passed over, the first Linux one is taken, and the second is ignored.
  // An unreadable length counts as 0 and does not reject the item.
  auto items =
      parse(feed("<item><sparkle:version>31</sparkle:version>"
                 "<sparkle:shortVersionString>2.0</sparkle:shortVersionString>"
                 R"(<enclosure url="https://h/win" sparkle:os="windows" />)"
                 R"(<enclosure url="https://h/one" sparkle:os="linux" length="x" />)"
                 R"(<enclosure url="https://h/two" sparkle:os="linux" />)"
                 "</item>" +
                 item(R"(url="https://h/b" sparkle:version="32" sparkle:os="linux")")));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].build, 31u);
  EXPECT_EQ(items[0].version, "2.0");
  EXPECT_EQ(items[0].url, "https://h/one");
  EXPECT_EQ(items[0].length, 0u);
  EXPECT_FALSE(items[0].pub_date);
  EXPECT_FALSE(items[0].description);
  EXPECT_EQ(items[1].version, "32");  // no short version: the build
}

TEST(Feed, OffersTheFirstOfTheNewestBuild) {
  // Sets only the build and a URL; the URL serves as a label that tells equal builds apart.
  auto build = [](std::uint64_t b, std::string url) {
    AppcastItem i;
    i.build = b;
    i.url = std::move(url);
    return i;
  };
  // The highest build wins wherever it stands in the list, and a tie goes to the earlier item.
  EXPECT_EQ(newest_item({build(31, "a"), build(29, "b")})->url, "a");
  EXPECT_EQ(newest_item({build(29, "b"), build(31, "a")})->url, "a");
  EXPECT_EQ(newest_item({build(31, "first"), build(31, "second")})->url, "first");
  // Build 27 is not offered but 28 is, so an item has to be above 27. The calls pass no running
  // build, so these numbers depend on a value set outside the test.
  EXPECT_FALSE(newest_item({build(27, "running"), build(3, "old")}));
  EXPECT_EQ(newest_item({build(27, "running"), build(28, "next")})->url, "next");
}

TEST(Feed, ReformatsDates) {
  // The weekday and the time may be absent, and runs of blanks or tabs count as one separator. The
  // month must be a three-letter name in any case, so the full "March" is refused. The day loses a
  // leading zero or plus sign. 4294967296 is 2^32, one more than 32 bits can hold.
  struct Case {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"Tue, 04 Mar 2025 10:00:00 +0000", "March 4, 2025"},
      {"4 Mar 2025", "March 4, 2025"},
      {"Tue, 04 mar 2025", "March 4, 2025"},
      {"  Sun,\t1  DEC 1999 ", "December 1, 1999"},
      {"Tue, 4 March 2025 10:00", std::nullopt},
      {"Tue, 4 Mar", std::nullopt},
      {"4 Xyz 2025", std::nullopt},
      {"+07 Jun 2025", "June 7, 2025"},
      {"x7 Jun 2025", std::nullopt},
      {"4294967296 Jun 2025", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(format_pub_date(c.in), c.out) << c.in;
}

TEST(Feed, MalformedXmlIsAnError) {
  EXPECT_FALSE(parse_appcast("<rss><channel><item>").has_value());
  EXPECT_FALSE(parse_appcast("not xml at all <").has_value());
  // Invalid UTF-8 is replaced, not refused.
  auto items =
      parse_appcast(feed(item(R"(url="https://h/a" sparkle:version="30" sparkle:os="linux")",
                              "<description>caf\xE9</description>")));
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].description, "caf\uFFFD");
}

TEST(Feed, FindsTextBetweenMarkers) {
  // The end marker is searched for only after the start marker, so an earlier "</b>" does not
  // count. With several matches the first is returned.
  EXPECT_EQ(find_text_between("a<b>c</b><b>d</b>", "<b>", "</b>"), "c");
  EXPECT_FALSE(find_text_between("a</b><b>", "<b>", "</b>"));
  EXPECT_FALSE(find_text_between("abc", "<b>", "</b>"));
}

}  // namespace
}  // namespace zib
