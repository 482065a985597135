// The feed check against the local HTTPS server: what it finds, what it sends,
// and every way of not reading the feed.
#include <gtest/gtest.h>

#include "update/check.h"
#include "update_harness.h"

namespace zib {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::RecordingSink;

// Three items test the choice: build 29 is older than 31, and build 40 is higher but for Windows,
// so 31 must win although it is neither first nor last. The &amp; stands in a CDATA section, where
// XML doesn't decode it, so it must come through unchanged.
std::string feed_with(const std::string& notes_link) {
  return R"(<?xml version="1.0"?><rss xmlns:sparkle="x"><channel>
<item><title>old</title><enclosure url="https://h/29" sparkle:version="29" sparkle:os="linux" /></item>
<item><pubDate>Tue, 04 Mar 2025 10:00:00 +0000</pubDate>
<description><![CDATA[Faster &amp; smaller.]]></description>
<sparkle:releaseNotesLink>)" +
         notes_link + R"(</sparkle:releaseNotesLink>
<enclosure url="https://h/31" sparkle:version="31" sparkle:shortVersionString="1.6.0" sparkle:os="linux" length="10" /></item>
<item><enclosure url="https://h/40" sparkle:version="40" sparkle:os="windows" /></item>
</channel></rss>)";
}

// The sink and the found update last for a whole test, so repeated calls to check add to the same
// list of statuses.
struct FeedCheck : test::UpdateServer {
  RecordingSink sink;
  FoundUpdate found;
  void check(const std::string& feed_url, bool interactive = true, UpdateFetchLimits limits = {}) {
    check_for_update(*client, feed_url, sink, interactive, found, limits);
  }
};

TEST_F(FeedCheck, FindsTheNewestBuildAndItsNotes) {
  std::string notes = serve("notes.html", "<body><p class=\"lead\">Hello</p></body>");
  std::string feed = serve("appcast.xml", feed_with(url(notes)));
  check(url(feed));
  auto statuses = sink.statuses();
  // The description from the feed is sent first, and the page behind the link follows as a second
  // release_notes. The notes can therefore be shown before the page has been fetched.
  ASSERT_EQ(statuses.size(), 4u);
  EXPECT_EQ(statuses[0], (UpdateStatus{UpdateCode::checking, 0, {}, {}}));
  EXPECT_EQ(statuses[1], (UpdateStatus{UpdateCode::available, 0, "1.6.0", "March 4, 2025"}));
  EXPECT_EQ(statuses[2], (UpdateStatus{UpdateCode::release_notes, 0, "Faster &amp; smaller.", {}}));
  EXPECT_EQ(statuses[3].code, UpdateCode::release_notes);
  EXPECT_EQ(statuses[3].text1, "<body><p class=\"lead\">Hello</p></body>");
  auto item = found.take();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->build, 31u);
  EXPECT_EQ(item->url, "https://h/31");
  EXPECT_NE(log_text().find("[update] 1.6.0 (31) found"), std::string::npos);
}

TEST_F(FeedCheck, NotesThatCannotBeReadLeaveTheDescription) {
  // The links fail in different ways: a 404, a plain http address and an https address that
  // redirects to http. None of them turns the check into a failure; the description is the only
  // release_notes sent.
  for (std::string link : {url("/status/404/notes"), std::string("http://127.0.0.1:1/notes"),
                           url("/redirect/http/notes")}) {
    // A new sink for each link keeps the codes of one pass out of the next. As the check isn't
    // interactive, no checking status comes first.
    RecordingSink quiet;
    check_for_update(*client, url(serve("appcast.xml", feed_with(link))), quiet, false, found);
    EXPECT_EQ(quiet.codes(), (std::vector{UpdateCode::available, UpdateCode::release_notes}))
        << link;
  }
}

TEST_F(FeedCheck, FollowsHttpsRedirects) {
  // With an empty notes link there is no page to fetch, so the one release_notes below is the
  // description.
  std::string feed = serve("appcast.xml", feed_with(""));
  check(url("/redirect/https" + feed), false);
  EXPECT_EQ(sink.codes(), (std::vector{UpdateCode::available, UpdateCode::release_notes}));
}

TEST_F(FeedCheck, NothingNewer) {
  std::string feed = serve(
      "appcast.xml",
      R"(<rss><channel><item><enclosure url="https://h/27" sparkle:version="27" sparkle:os="linux"/></item></channel></rss>)");
  check(url(feed), false);
  EXPECT_TRUE(sink.statuses().empty());  // a background check stays silent
  // The same feed is read again interactively, and now the user is told both that a check runs and
  // that nothing was found.
  check(url(feed), true);
  EXPECT_EQ(sink.codes(), (std::vector{UpdateCode::checking, UpdateCode::up_to_date}));
  EXPECT_FALSE(found.holds());
}

TEST_F(FeedCheck, UnreadableFeedsFail) {
  std::string good = serve("appcast.xml", feed_with(""));
  std::string broken = serve("broken.xml", "<rss><channel><item>");
  UpdateFetchLimits quick;
  // One second is shorter than the 1.5 s the sleeping case waits, so that case fails by time-out
  // without slowing the test much.
  quick.timeout = 1s;
  // Where the log text is only the prefix, the test asks that the failure was logged and leaves
  // the reason open.
  struct Case {
    std::string url;
    const char* log;
  } cases[] = {
      {"http://127.0.0.1:1/appcast.xml", "[update] the feed: only https"},
      {url("/redirect/http" + good), "[update] the feed: "},
      {url("/status/404/appcast.xml"), "[update] the feed: "},
      {url("/bytes/5000000"), "[update] the feed: the response is too large"},
      {url(broken), "[update] the feed: not an XML feed"},
      {url("/close/appcast.xml"), "[update] the feed: "},
      {url("/sleep/1.5" + good), "[update] the feed: "},
      {url("/truncate/40" + good), "[update] the feed: "},
  };
  for (const Case& c : cases) {
    RecordingSink interactive, background;
    // The log grows through the whole loop. The search below starts at its old length, so a line
    // from an earlier case can't satisfy a later one.
    std::string before = log_text();
    check_for_update(*client, c.url, interactive, true, found, quick);
    check_for_update(*client, c.url, background, false, found, quick);
    EXPECT_EQ(interactive.codes(), (std::vector{UpdateCode::checking, UpdateCode::check_failed}))
        << c.url;
    // A background check tells the user nothing even when it fails; the log is the only trace.
    EXPECT_TRUE(background.statuses().empty()) << c.url;
    EXPECT_NE(log_text().find(c.log, before.size()), std::string::npos) << c.url;
  }
  EXPECT_FALSE(found.holds());
}

TEST_F(FeedCheck, AnUntrustedServerFails) {
  std::string feed = serve("appcast.xml", feed_with(""));
  // The fixture's client trusts the test server through an extra CA file. This one is made without
  // it, so the certificate can't be verified and a feed that is otherwise good must fail.
  auto plain = platform::make_https_client();  // the system's CAs only
  check_for_update(*plain, url(feed), sink, true, found);
  EXPECT_EQ(sink.codes(), (std::vector{UpdateCode::checking, UpdateCode::check_failed}));
}

}  // namespace
}  // namespace zib
