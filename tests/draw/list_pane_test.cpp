// The clip list: row texts, the viewport, search states and the recording
// pill, through the frame probe.
#include <gtest/gtest.h>

#include "draw/frame_probe.h"
#include "draw/list_pane.h"
#include "draw/palette.h"

namespace zib {
namespace {

using test::find_region;
using test::frame_shows_text;
using test::run_probe;
using test::run_probe_file;

// Each comparison yields a bool that adds 0 or 1 to the count.
std::size_t count_kind(const std::vector<HitRegion>& regions, UiKind kind) {
  std::size_t n = 0;
  for (const HitRegion& r : regions) n += r.element.kind == kind;
  return n;
}

// A clip's length is its duration times the kept fraction: 10 s kept from 0.25 to 0.75 gives 5 s.
// Crossed trim points give zero rather than a negative time.
TEST(ListPane, TextsOfRowsAndThePill) {
  Recording clip;
  clip.duration = 10;
  clip.in_f = 0.25;
  clip.out_f = 0.75;
  EXPECT_EQ(clip_length_label(clip), "0:05");
  clip.in_f = 0.9;
  clip.out_f = 0.1;
  EXPECT_EQ(clip_length_label(clip), "0:00");
  // The flag selects the form with a limit. There 7.9 s is cut down to 0:07 and 40 s is held at
  // 0:16, while without the flag 65.2 s runs on to 1:05. Negative time reads as zero.
  EXPECT_EQ(recording_pill_time(7.9, true), "0:07 of 0:16");
  EXPECT_EQ(recording_pill_time(40, true), "0:16 of 0:16");
  EXPECT_EQ(recording_pill_time(65.2, false), "1:05");
  EXPECT_EQ(recording_pill_time(-1, false), "0:00");
}

TEST(ListPane, SearchWithoutMatchShowsOnlyTheMessage) {
  const auto r = run_probe_file("list_search_no_match.json");
  EXPECT_EQ(count_kind(r.frame.regions, UiKind::Row), 0u);
  EXPECT_TRUE(
      frame_shows_text(r.frame.display, "Nothing matches \u201Ctuba solo\u201D.", STYLE_BODY));
  EXPECT_TRUE(find_region(r.frame.regions, "SearchClear"));
}

TEST(ListPane, MatchesAreNumberedFromOneInShownOrder) {
  // The region's name carries the clip's index in the library (11), while the number drawn in the
  // row is its place among the matches (01). A change that numbered rows by library index would
  // fail here.
  const auto r = run_probe(R"({"generated_clips": 12, "search": {"text": "Clip 12"}})");
  ASSERT_EQ(count_kind(r.frame.regions, UiKind::Row), 1u);
  const auto row = find_region(r.frame.regions, "Row(11)");
  ASSERT_TRUE(row);
  // A lone match sits at the top of the viewport, y 160, whatever its index in the library.
  EXPECT_EQ(row->y0, 160);
  EXPECT_TRUE(frame_shows_text(r.frame.display, "01", STYLE_BODY));
  EXPECT_FALSE(frame_shows_text(r.frame.display, "02", STYLE_BODY));
}

TEST(ListPane, EmptySearchShowsItsShortcutOrItsPrompt) {
  // An empty search field has two faces, so both texts are checked in both states: the shortcut
  // while idle, the prompt while focused.
  const auto idle = run_probe(R"({"generated_clips": 2})");
  EXPECT_TRUE(frame_shows_text(idle.frame.display, "Ctrl+F", STYLE_BODY));
  EXPECT_FALSE(frame_shows_text(idle.frame.display, "title, key, BPM", STYLE_BODY));
  const auto focused =
      run_probe(R"({"generated_clips": 2, "search": {"text": "", "focused": true}})");
  EXPECT_TRUE(frame_shows_text(focused.frame.display, "title, key, BPM", STYLE_BODY));
  EXPECT_FALSE(frame_shows_text(focused.frame.display, "Ctrl+F", STYLE_BODY));
}

TEST(ListPane, ScrolledRowsAreClippedToTheViewport) {
  // 50 clips scrolled by 420: rows 0..7 lie above y 160, row 8 is cut at 160.
  const auto r = run_probe_file("list_long_rename.json");
  // Row 7 would end at 160 - 420 + 8 * 48 = 124, wholly above the viewport, so it must register no
  // region.
  EXPECT_FALSE(find_region(r.frame.regions, "Row(7)"));
  const auto row8 = find_region(r.frame.regions, "Row(8)");
  ASSERT_TRUE(row8);
  EXPECT_EQ(row8->y0, 160);
  // The uncut lower edge is 172, which leaves a clickable strip of 12 px from 160 to 172.
  EXPECT_EQ(row8->y1, 160 - 420 + 9 * 48);
  // Drawing stops at the first row below the viewport (B - 16 = 728).
  std::size_t last = 0;
  for (const HitRegion& h : r.frame.regions)
    if (h.element.kind == UiKind::Row) last = std::max(last, h.element.index);
  // Row 8 starts at 124 before clipping. The integer division 604 / 48 gives 12, so the last row
  // is 20, starting at 700; row 21 would start at 748, below 728.
  EXPECT_EQ(last, 8 + (728 - 124) / 48);
  EXPECT_TRUE(frame_shows_text(r.frame.display, "Groove 13 v2", STYLE_TITLE));
}

TEST(ListPane, KeyColumnShowsDashOnlyForAnalysedClipsWithoutKey) {
  // Neither clip has a key, and only the first is marked analysed.
  const auto r = run_probe(R"({"clips": [
    {"id": "a", "title": "Analysed", "createdAt": "2026-12-01T10:00:00Z", "duration": 10,
     "masterFile": "a.caf", "micUsed": false, "silenceStart": 0, "silenceEnd": 0, "inF": 0, "outF": 1, "analyzed": true},
    {"id": "b", "title": "Waiting", "createdAt": "2026-12-02T10:00:00Z", "duration": 10,
     "masterFile": "b.caf", "micUsed": false, "silenceStart": 0, "silenceEnd": 0, "inF": 0, "outF": 1}]})");
  EXPECT_TRUE(frame_shows_text(r.frame.display, "\u2014", STYLE_BODY));
  // The text search covers the whole frame and can't tell which row drew the dash. Running the
  // waiting clip alone shows that the dash above came from the analysed one.
  const auto only_waiting = run_probe(R"({"clips": [
    {"id": "b", "title": "Waiting", "createdAt": "2026-12-02T10:00:00Z", "duration": 10,
     "masterFile": "b.caf", "micUsed": false, "silenceStart": 0, "silenceEnd": 0, "inF": 0, "outF": 1}]})");
  EXPECT_FALSE(frame_shows_text(only_waiting.frame.display, "\u2014", STYLE_BODY));
}

TEST(ListPane, TakeTakesAwayRowAndSearchRegionsAndShowsThePill) {
  const auto r = run_probe_file("take_live.json");
  // Regions are what clicks land on, so without them neither the rows nor the search field can be
  // clicked during a take.
  EXPECT_EQ(count_kind(r.frame.regions, UiKind::Row), 0u);
  EXPECT_FALSE(find_region(r.frame.regions, "Search"));
  EXPECT_TRUE(frame_shows_text(r.frame.display, "Recording", STYLE_TITLE));
}

TEST(ListPane, EmptyLibraryShowsTheFirstRunCard) {
  const auto r = run_probe_file("empty_library.json");
  // With no clips the card's song button takes clicks, and the search field has no region.
  EXPECT_TRUE(find_region(r.frame.regions, "TrySong"));
  EXPECT_FALSE(find_region(r.frame.regions, "Search"));
  EXPECT_TRUE(frame_shows_text(r.frame.display, "Press Record", STYLE_TITLE));
}

TEST(ListPane, NarrowWindowShowsTheCardOnlyWhileOpen) {
  const auto closed = run_probe(R"({"window": [720, 640], "generated_clips": 3})");
  EXPECT_FALSE(find_region(closed.frame.regions, "Peek"));
  const auto open =
      run_probe(R"({"window": [720, 640], "generated_clips": 3, "list_overlay": true})");
  const auto peek = find_region(open.frame.regions, "Peek");
  ASSERT_TRUE(peek);
  // The card starts 16 px from the left and is 325 px wide, so it ends at 341. It also stops 16 px
  // above the window's bottom edge.
  EXPECT_EQ(peek->x1, 16 + 325);
  EXPECT_EQ(peek->y1, 640 - 16);
  EXPECT_TRUE(find_region(open.frame.regions, "Row(0)"));
}

}  // namespace
}  // namespace zib
