// The surfaces over the main view and the first-run screen, through the frame
// probe: where their regions go, what they leave out, and the numbers behind
// their bars, rows and placement.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "draw/context_menus.h"
#include "draw/export_menus.h"
#include "draw/frame_probe.h"
#include "draw/helpers.h"
#include "draw/overlays.h"
#include "draw/palette.h"
#include "draw/permission_screen.h"
#include "draw/settings_panel.h"
#include "draw/source_picker.h"
#include "draw/surface_view.h"
#include "json/json.h"
#include "text/hermetic_engine.h"

namespace zib {
namespace {

using test::find_region;
using test::run_probe;

// Keeps the order of the regions, which the tests read as stacking: a later region lies above an
// earlier one.
std::vector<std::string> region_names(const std::vector<HitRegion>& regions) {
  std::vector<std::string> names;
  for (const HitRegion& r : regions) names.push_back(element_text(r.element));
  return names;
}

// Floating cards draw a shadow, so its rectangle gives the tests the card's size and place. The
// order is that of drawing, and back() is therefore the card drawn last.
std::vector<Rect> shadows(const DisplayList& list) {
  std::vector<Rect> out;
  for (const DrawCommand& c : list.commands)
    if (const auto* s = std::get_if<Shadow>(&c)) out.push_back(s->rect);
  return out;
}

// Used to compare two frames: the focus ring should add exactly one stroke to an otherwise equal
// picture.
std::size_t count_strokes(const DisplayList& list) {
  return std::size_t(std::count_if(list.commands.begin(), list.commands.end(), [](const auto& c) {
    return std::holds_alternative<StrokePath>(c);
  }));
}

// Two frames a second apart: the surface opens, then its motion has ended.
std::string opened(std::string members) {
  // The members are passed without outer braces and can't be empty, because a comma follows them
  // directly.
  return "{" + members + R"(, "frames": [{"now_s": 100}, {"now_s": 101}]})";
}

// A fragment without outer braces and without a trailing comma, so callers add further members
// starting with ", ". The first clip is trimmed and has a chord; the second is untrimmed and has
// none. Tests choose between them by overriding "selected", which starts at 0.
constexpr const char* kClip = R"("clips": [{"id": "00000001-0000-4000-8000-000000000001",
  "title": "Night drive", "createdAt": "2026-12-11T09:01:00Z", "duration": 32.0,
  "masterFile": "a.caf", "micUsed": false, "sourceName": "All audio", "inF": 0.25, "outF": 0.75, "silenceStart": 0.05, "silenceEnd": 0.0,
  "chords": [{"name": "Am", "start": 9.0, "end": 11.0}]},
  {"id": "00000002-0000-4000-8000-000000000002", "title": "Plain", "createdAt":
  "2026-12-12T09:01:00Z", "duration": 10.0, "masterFile": "b.caf", "micUsed": false, "inF": 0, "outF": 1, "silenceStart": 0, "silenceEnd": 0, "sourceName": "All audio", "fullTake": null}],
  "selected": 0)";

TEST(SourcePicker, RowsFollowTheSectionsAndTheCardFitsThem) {
  // The two counts repeat what the JSON holds, and the expected positions are worked out from
  // them.
  struct Case {
    const char* picker;
    std::size_t apps, inputs;
  };
  for (const Case& c :
       {Case{R"({"apps": [], "inputs": [{"name": "Mic", "id": "pulse:mic"}]})", 0, 1},
        Case{R"({"apps": [{"name": "A", "id": "a"}, {"name": "B", "id": "b"}],
                                 "inputs": []})",
             2, 0},
        Case{R"({"apps": [{"name": "A", "id": "a", "playing": true}],
                                 "inputs": [{"name": "M1", "id": "m1"}, {"name": "M2", "id": "m2"},
                                            {"name": "M3", "id": "m3"}]})",
             1, 3}}) {
    SCOPED_TRACE(c.picker);
    const auto r =
        run_probe(opened(std::string(R"("open": {"picker": true}, "picker": )") + c.picker));
    const auto& regions = r.frame.regions;
    const auto source = find_region(regions, "Source");
    const auto all = find_region(regions, "AllMacAudio");
    const auto inputs = find_region(regions, "InputsPart");
    ASSERT_TRUE(source && all && inputs);
    // The popover's own Source button lies above the scrim, which lies above the bar.
    const auto names = region_names(regions);
    const auto scrim = std::find(names.begin(), names.end(), "Scrim");
    ASSERT_NE(scrim, names.end());
    // Finding Source directly after the scrim shows that the popover registers a second one, which
    // keeps the button clickable although the scrim covers the bar.
    EXPECT_EQ(*(scrim + 1), "Source");
    // The card opens 8 px below the button; the expected rows are measured from this edge.
    const double top = source->y1 + 8;
    EXPECT_EQ(find_region(regions, "MacPart")->y0, top + 8);
    EXPECT_EQ(all->y0, top + 40);
    // The card is 296 px wide with its right edge on the button's, and its rows are inset by 8 px.
    EXPECT_EQ(all->x0, source->x1 - 296 + 8);
    // Each app adds a 40 px row, and 17 px separate the sections. With two apps the inputs
    // therefore start 97 px below the row for all audio.
    EXPECT_EQ(inputs->y0, all->y1 + 40 * double(c.apps) + 17);
    // Rows are counted by kind because each region's name contains the id of its own input.
    const std::size_t input_rows =
        std::size_t(std::count_if(regions.begin(), regions.end(), [](const HitRegion& h) {
          return h.element.kind == UiKind::Input;
        }));
    EXPECT_EQ(input_rows, c.inputs);
    const std::vector<Rect> cards = shadows(r.frame.display);
    ASSERT_FALSE(cards.empty());
    // The card is compared with the function that computes its height, so the drawing and the
    // calculation can't drift apart.
    EXPECT_EQ(cards.back().y1 - cards.back().y0, source_picker_height(c.apps, c.inputs));
  }
  // A fixed number pins the function itself, which the loop above only compares with the drawn
  // card.
  EXPECT_EQ(source_picker_height(0, 1), 177);
}

TEST(SourcePicker, SwitchedOffSectionsStayClickableAndThePairLabelOnlyWhenStored) {
  // Both kinds of sound are switched off, yet the rows keep their regions. The empty input list
  // must show its own message instead of nothing.
  const auto off = run_probe(opened(R"("settings": {"macSoundOn": false, "micOn": false},
      "open": {"picker": true}, "picker": {"apps": [{"name": "A", "id": "a"}], "inputs": []})"));
  EXPECT_TRUE(find_region(off.frame.regions, "AllMacAudio"));
  EXPECT_TRUE(find_region(off.frame.regions, "App(\"a\")"));
  EXPECT_TRUE(test::frame_shows_text(off.frame.display, "No inputs", STYLE_ROW));

  // The input reports four channels. The first run has neither a level nor a stored pair, the
  // second has both.
  const std::string inputs =
      R"("inputs": [{"name": "Scarlett", "id": "pulse:s"}], "channels": {"pulse:s": 4})";
  const auto listening = run_probe(opened(R"("settings": {"micOn": true}, "open": {"picker": true},
      "picker": {)" + inputs + "}"));
  // Until a pair is known the row shows that it is listening, and there is no pair label to click.
  EXPECT_TRUE(test::frame_shows_text(listening.frame.display, "Listening\u2026", STYLE_SMALL));
  EXPECT_FALSE(find_region(listening.frame.regions, "InputPair"));

  // The stored pair counts channels from zero while the label counts from one: a first channel of
  // 2 is shown as inputs 3 to 4.
  const auto stored =
      run_probe(opened(R"("settings": {"micOn": true, "inputPairs": {"pulse:s": [2, 0]}},
      "open": {"picker": true}, "picker": {)" +
                       inputs + ", \"level\": 0.5}"));
  EXPECT_TRUE(
      test::frame_shows_text(stored.frame.display, "Inputs\u00A03\u20134 \u203A", STYLE_SMALL));
  const auto pair = find_region(stored.frame.regions, "InputPair");
  ASSERT_TRUE(pair);
  const auto row = find_region(stored.frame.regions, "Input(\"pulse:s\")");
  // The pair's region lies within the row's, sharing its top and right edges.
  EXPECT_EQ(pair->y0, row->y0);
  EXPECT_EQ(pair->x1, row->x1);  // the label's region ends where the row does
}

TEST(SourcePicker, QuietInputsSayNoSoundAfterHalfASecond) {
  // These runs set their own frame times, as the full second used by the helper would step over
  // the half-second limit. The silence is counted from the first frame: 0.4 s isn't enough, 0.6 s
  // is.
  const std::string base = R"("settings": {"micOn": true}, "open": {"picker": true},
      "picker": {"inputs": [{"name": "Mic", "id": "pulse:m"}], "level": 0.0})";
  const auto early = run_probe("{" + base + R"(, "frames": [{"now_s": 100}, {"now_s": 100.4}]})");
  EXPECT_FALSE(test::frame_shows_text(early.frame.display, "No sound", STYLE_SMALL));
  const auto later = run_probe("{" + base + R"(, "frames": [{"now_s": 100}, {"now_s": 100.6}]})");
  EXPECT_TRUE(test::frame_shows_text(later.frame.display, "No sound", STYLE_SMALL));
}

TEST(SourcePicker, BarHeights) {
  // Zero, negative and tiny levels all end at the same floor of 5.6 px, which is 0.4 of the full
  // 14, so the bars never vanish.
  for (float level : {0.0f, -1.0f, 1e-9f}) {
    const LevelBars quiet = level_bar_heights(level);
    for (double h : quiet.h) EXPECT_NEAR(h, 5.6, 1e-9);
  }
  const LevelBars full = level_bar_heights(1.0f);
  // At full level the three bars still differ, at 0.75, 1 and 0.85 of 14 px.
  EXPECT_NEAR(full.h[0], 10.5, 1e-9);
  EXPECT_NEAR(full.h[1], 14, 1e-9);
  EXPECT_NEAR(full.h[2], 11.9, 1e-9);
  // Playing bars swing between 5.6 and 14 px every 1.2 s, 0.4 s apart.
  EXPECT_NEAR(playing_bar_height(0, 0, false), 5.6, 1e-9);
  // The first bar starts at its lowest point and peaks half a period later, at 0.6 s. The second
  // lags by 0.4 s and so peaks at 1.0 s.
  EXPECT_NEAR(playing_bar_height(0, 0.6, false), 14, 1e-9);
  EXPECT_NEAR(playing_bar_height(1, 1.0, false), 14, 1e-9);
  // The third bar lags by 0.8 s. Two whole periods of 1.2 s later, at 3.2 s, it is back at its
  // lowest point.
  EXPECT_NEAR(playing_bar_height(2, 2.4 + 0.8, false), 5.6, 1e-9);
  // The last argument stops the motion and holds the bar at the middle height, (5.6 + 14) / 2 =
  // 9.8, whatever the time.
  EXPECT_EQ(playing_bar_height(2, 0.3, true), 9.8);
}

TEST(ExportMenu, ChordRowsAreDisabledWithoutChords) {
  // The first clip has a chord, so the rows that export chords take clicks along with the others.
  const auto with = run_probe(opened(std::string(kClip) + R"(, "open": {"export": true})"));
  for (const char* e : {"Scrim", "Export", "ExportCopy", "ExportAudio", "ExportMidi", "ExportBoth",
                        "Format(0)", "Format(3)"})
    EXPECT_TRUE(find_region(with.frame.regions, e)) << e;

  // The second clip has no chords. The hover is set on the very row that is disabled, to show that
  // pointing at it doesn't bring its region back.
  const auto without = run_probe("{" + std::string(kClip) +
                                 R"(, "settings": {"exportFormat": "mp3"}, "open": {"export": true},
      "frames": [{"now_s": 100, "selected": 1}, {"now_s": 101, "hovered": "ExportMidi"}]})");
  EXPECT_FALSE(find_region(without.frame.regions, "ExportMidi"));
  EXPECT_FALSE(find_region(without.frame.regions, "ExportBoth"));
  // The disabled rows are still drawn: one gives the reason, and the other follows the chosen
  // audio format in its label.
  EXPECT_TRUE(test::frame_shows_text(without.frame.display, "No chords", STYLE_SMALL));
  EXPECT_TRUE(test::frame_shows_text(without.frame.display, "MP3 + MID", STYLE_SMALL));
  // The card stands 8 px above the Export button, their right edges aligned.
  const auto button = find_region(without.frame.regions, "Export");
  const Rect card = shadows(without.frame.display).back();
  EXPECT_EQ(card.y1, button->y0 - 8);
  EXPECT_EQ(card.x1, button->x1);
  // The height is the literal 250, with the rows for chords disabled but still part of the card.
  EXPECT_EQ(card.y1 - card.y0, 250);
}

TEST(ExportMenu, TheButtonKeepsItsWidthWhileALabelFlashes) {
  // The flashed text differs in length from the usual label. Both edges must hold still, because
  // the menu's card is aligned to the button's right edge and would move with it.
  const auto plain = run_probe(opened(std::string(kClip) + R"(, "open": {"export": true})"));
  const auto copied = run_probe(
      opened(std::string(kClip) + R"(, "export_flash": "Not copied", "open": {"export": true})"));
  const auto a = find_region(plain.frame.regions, "Export"),
             b = find_region(copied.frame.regions, "Export");
  EXPECT_EQ(a->x0, b->x0);
  EXPECT_EQ(a->x1, b->x1);
}

TEST(ShareMenu, LengthAndPlacement) {
  // A length a hair below a whole second counts as that second, so this reads 1:00 and not 0:59.
  EXPECT_EQ(share_length_text(59.9999999, 0, 1), "1:00");
  EXPECT_EQ(share_length_text(10, 0.25, 0.75), "0:05");
  // Crossed trim points give zero. Minutes aren't carried into hours either: 3725 s is 62 minutes
  // and 5 seconds.
  EXPECT_EQ(share_length_text(10, 0.8, 0.2), "0:00");
  EXPECT_EQ(share_length_text(3725, 0, 1), "62:05");
  // At 1000 px the docked list leaves the clip pane too narrow for key hints.
  for (const char* window : {"[1200, 760]", "[1000, 700]"}) {
    SCOPED_TRACE(window);
    const auto r = run_probe(
        opened(std::string(kClip) + R"(, "window": )" + window + R"(, "open": {"share": true})"));
    const auto share = find_region(r.frame.regions, "Share");
    const auto shown_export = find_region(r.frame.regions, "Export");  // the bottom bar's
    ASSERT_TRUE(share && shown_export);
    // The gap between the two buttons shrinks from 8 to 6 px together with the narrower clip pane.
    const double gap = std::string(window) == "[1000, 700]" ? 6 : 8;
    EXPECT_EQ(share->x1, shown_export->x0 - gap);
    for (std::size_t i = 0; i < 4; ++i)
      EXPECT_TRUE(find_region(r.frame.regions, "ShareItem(" + std::to_string(i) + ")"));
    // The card keeps the same height at both window sizes.
    EXPECT_EQ(shadows(r.frame.display).back().y1 - shadows(r.frame.display).back().y0, 347);
  }
  // Without a selected clip the share menu draws nothing.
  const auto none = run_probe(opened(R"("open": {"share": true})"));
  EXPECT_FALSE(find_region(none.frame.regions, "ShareFinder"));
}

TEST(ClipMenu, ItemsFollowTheTrimAndTheFullTake) {
  Recording clip;
  // With its trim left at the defaults the clip offers a single item, the loop, whose label
  // depends on whether the loop is running.
  clip.duration = 20;
  EXPECT_EQ(clip_menu_items(clip, false).size(), 1u);
  EXPECT_EQ(clip_menu_items(clip, true)[0].label, "Stop loop");
  clip.in_f = 0.0004;
  clip.out_f = 0.9996;
  EXPECT_EQ(clip_menu_items(clip, false).size(), 1u);  // within the trim's tolerance
  clip.in_f = 0;
  clip.out_f = 0.65;
  // Silence is a fraction of the duration, so the sound begins at 0.05 * 20 = 1 s. The kept part
  // runs from 0 to 13 s, and measured from that second it reads -0:01 to 0:12.
  clip.silence_start = 0.05;
  const auto trimmed = clip_menu_items(clip, false);
  ASSERT_EQ(trimmed.size(), 3u);
  EXPECT_EQ(trimmed[1].hint, "\u22120:01\u20130:12");  // counted from where the sound begins
  EXPECT_EQ(trimmed[2].hint, "Ctrl+D");
  // Only a JSON object counts as a full take. Null, a number, a string or an array leaves the menu
  // at three items.
  for (const char* value : {"null", "3", "\"text\"", "[]"}) {
    clip.extra["fullTake"] = *json::parse(value);
    EXPECT_EQ(clip_menu_items(clip, false).size(), 3u) << value;
  }
  // Even an empty object is enough, and the item for restoring it comes last.
  clip.extra["fullTake"] = json::Object{};
  EXPECT_EQ(clip_menu_items(clip, false).back().element.kind, UiKind::MenuRestore);
}

TEST(ClipMenu, StaysInsideTheClipPaneAndTheWindow) {
  // Near the bottom-right corner: 40 px from the right, 124 px above the bottom.
  EXPECT_EQ(clip_menu_origin({1190, 750}, 1200, 760, 380, 56).x, 1200 - 336);
  // The menu is 56 px tall, so its top is at most 760 - 124 - 56 = 580.
  EXPECT_EQ(clip_menu_origin({1190, 750}, 1200, 760, 380, 56).y, 760 - 124 - 56);
  // Near the pane's left edge and the top: 40 px into the pane, never above 260.
  EXPECT_EQ(clip_menu_origin({10, 10}, 1200, 760, 380, 56).x, 420);
  EXPECT_EQ(clip_menu_origin({10, 10}, 1200, 760, 380, 56).y, 260);
  // Bounds that cross: the lower one wins.
  EXPECT_EQ(clip_menu_origin({500, 500}, 720, 300, 360, 200).x, 400);
  EXPECT_EQ(clip_menu_origin({500, 500}, 720, 300, 360, 200).y, 260);

  // The untrimmed clip gives a menu of one item, whose card has the 56 px height passed to the
  // placement above. This checks that the drawn menu uses the same placement.
  const auto single = run_probe("{" + std::string(kClip) + R"(, "open": {"clip_menu": [1190, 750]},
      "frames": [{"now_s": 100, "selected": 1}, {"now_s": 101}]})");
  const Rect card = shadows(single.frame.display).back();
  EXPECT_EQ(card.y1 - card.y0, 56);
  EXPECT_EQ(card.x0, 1200 - 336);
  EXPECT_EQ(region_names(single.frame.regions).back(), "MenuLoop");
}

TEST(RowMenu, KeepsEightPixelsFromTheEdgesAndClosesOutside) {
  EXPECT_EQ(row_menu_origin({0, 0}, 720, 640).x, 8);
  EXPECT_EQ(row_menu_origin({0, 0}, 720, 640).y, 8);
  // The menu is 296 px wide and 233 px tall, which leaves it at x 416 and y 399 for this corner.
  EXPECT_EQ(row_menu_origin({700, 630}, 720, 640).x, 720 - 8 - 296);
  EXPECT_EQ(row_menu_origin({700, 630}, 720, 640).y, 640 - 8 - 233);
  // Here the right-hand limit is 200 - 8 - 296 = -104, so the left margin has to win.
  EXPECT_EQ(row_menu_origin({0, 0}, 200, 100).x, 8);  // overflows right rather than left

  const auto r = run_probe(opened(std::string(kClip) + R"(, "open": {"row_menu": [180, 260]})"));
  const auto names = region_names(r.frame.regions);
  // The region for clicks outside is registered before the rows. The rows therefore lie above it,
  // and it takes only the clicks that miss them.
  const auto outside = std::find(names.begin(), names.end(), "RowMenuOutside");
  ASSERT_NE(outside, names.end());
  EXPECT_EQ(std::vector<std::string>(outside + 1, outside + 6),
            (std::vector<std::string>{"RowMenu(0)", "RowMenu(1)", "RowMenu(2)", "RowMenu(3)",
                                      "RowMenu(4)"}));
  const auto del = find_region(r.frame.regions, "RowMenu(4)");
  // The last row is set apart from the others by 17 px and ends 8 px above the card's lower edge.
  EXPECT_EQ(del->y0, find_region(r.frame.regions, "RowMenu(3)")->y1 + 17);
  EXPECT_EQ(del->y1 + 8, shadows(r.frame.display).back().y1);
}

TEST(ToastCard, PlacementHintAndLines) {
  // The line break splits the message into a title and a second line, and both the Undo button and
  // its shortcut are shown.
  const auto docked =
      run_probe(opened(std::string(kClip) + R"(, "toast": "Moved to Recycle Bin\nNight drive")"));
  const auto card = find_region(docked.frame.regions, "ToastCard");
  const auto undo = find_region(docked.frame.regions, "Undo");
  ASSERT_TRUE(card && undo);
  EXPECT_EQ(card->x0, 24);
  EXPECT_EQ(card->y1, 760 - 24);
  EXPECT_EQ(region_names(docked.frame.regions).back(), "Undo");  // the button lies on top
  EXPECT_EQ(undo->x1, card->x1 - 16);
  EXPECT_TRUE(test::frame_shows_text(docked.frame.display, "Ctrl+Z", STYLE_BODY));
  EXPECT_TRUE(test::frame_shows_text(docked.frame.display, "Night drive", STYLE_BODY));

  // With the list hidden: at the top right under the top bar.
  const auto hidden = run_probe(opened(std::string(kClip) + R"(, "window": [720, 640],
      "settings": {"listHidden": true}, "toast": "One line only")"));
  const auto top_card = find_region(hidden.frame.regions, "ToastCard");
  // A card with one line is 64 px tall, from 96 to 160, and starts 384 px before the right edge.
  EXPECT_EQ(top_card->x0, 720 - 384);
  EXPECT_EQ(top_card->y0, 96);
  EXPECT_EQ(top_card->y1, 160);
  // A clip pane too narrow for key hints: a narrower button without "Ctrl+Z".
  const auto narrow = run_probe(opened(std::string(kClip) + R"(, "window": [1000, 700],
      "toast": "One line only")"));
  // The docked card's button serves as the measure here, since only the shortcut's absence should
  // make this one narrower.
  const auto small_undo = find_region(narrow.frame.regions, "Undo");
  EXPECT_FALSE(test::frame_shows_text(narrow.frame.display, "Ctrl+Z", STYLE_BODY));
  EXPECT_LT(small_undo->x1 - small_undo->x0, undo->x1 - undo->x0);
  // Without a toast nothing is drawn.
  EXPECT_FALSE(find_region(run_probe(std::string("{") + kClip + "}").frame.regions, "ToastCard"));
}

TEST(SettingsPanel, CardGeometryAndRegionOrder) {
  TextEngine& text = testing_support::hermetic_engine();
  // A panel filled like the fixture's supplies the row heights, so the expected card follows the
  // real texts instead of a copied number. The card adds 90 px to the sum of its rows.
  FrameView::SettingsPanel panel;
  panel.export_quality = "standard";
  double rows = 0;
  for (const SettingsRow& row : settings_rows(panel)) rows += settings_row_height(text, row);
  const auto r = run_probe(opened(R"("window": [720, 760], "open": {"settings": true})"));
  const auto names = region_names(r.frame.regions);
  const auto first = std::find(names.begin(), names.end(), "SettingsClose");
  ASSERT_NE(first, names.end());
  // The first SettingsClose lies under the card and takes the clicks beside it. The card itself is
  // registered as Scrim, which keeps a click between its rows from closing the panel. The second
  // close region and the rows lie above that.
  EXPECT_EQ(std::vector<std::string>(first, names.end()),
            (std::vector<std::string>{"SettingsClose", "Scrim", "SettingsClose", "SettingShortcut",
                                      "SettingMenuBar", "SettingNormalize", "SettingQuality",
                                      "SettingUsage"}));
  // Taken by position, as the region directly after the first SettingsClose.
  const HitRegion card = r.frame.regions[std::size_t(first - names.begin()) + 1];
  EXPECT_EQ(card.x0, 120);
  EXPECT_EQ(card.y1 - card.y0, rows + 90);
  // The card is centred in the window's height and rounded to a whole pixel.
  EXPECT_EQ(card.y0, std::round((760 - (rows + 90)) / 2));
  // Inside the card but between rows and title the click lands on the card.
  EXPECT_EQ(element_text(*hit_test(r.frame.regions, card.x0 + 200, card.y0 + 20)), "Scrim");
  EXPECT_EQ(element_text(*hit_test(r.frame.regions, 5, 5)), "SettingsClose");

  // A shortcut message shows as the first row's description and makes it taller.
  panel.shortcut_message = "That key is taken.";
  EXPECT_EQ(settings_row_height(text, settings_rows(panel)[0]), 76);
}

TEST(SettingsPanel, RowValues) {
  FrameView::SettingsPanel panel;
  panel.export_quality = "Studio";
  panel.record_shortcut.reset();
  auto rows = settings_rows(panel);
  EXPECT_EQ(rows[3].value, "Standard");  // only "studio" exactly is Studio
  EXPECT_EQ(rows[0].value, "None");
  EXPECT_EQ(rows[1].title, "Show in the\u00A0tray");
  panel.export_quality = "studio";
  // The shortcut is still unset from above; waiting for a key takes precedence over showing None.
  panel.waiting_for_keys = true;
  rows = settings_rows(panel);
  EXPECT_EQ(rows[3].value, "Studio");
  EXPECT_EQ(rows[0].value, "Press keys");
}

TEST(Overlays, DropTexts) {
  // An unknown count reads the same as a single file. The literals are split after the no-break
  // space because a hex escape takes in every hex digit that follows, and the "a" of "analyze" and
  // the "f" of "files" are such digits.
  EXPECT_EQ(drop_overlay_text(std::nullopt),
            "Drop to\xC2\xA0"
            "analyze");
  EXPECT_EQ(drop_overlay_text(1),
            "Drop to\xC2\xA0"
            "analyze");
  EXPECT_EQ(drop_overlay_text(2),
            "Drop to analyze 2\xC2\xA0"
            "files");
  // Fifty is the most that one drop takes: 50 files are simply counted, while 51 show both the
  // limit and the total.
  EXPECT_EQ(drop_overlay_text(50),
            "Drop to analyze 50\xC2\xA0"
            "files");
  EXPECT_EQ(drop_overlay_text(51),
            "Drop to analyze 50 of 51\xC2\xA0"
            "files");
  const auto r = run_probe(opened(R"("drop": {"paths": 3, "audio": 3})"));
  EXPECT_TRUE(
      test::frame_shows_text(r.frame.display, "Drop to analyze 3\u00A0files", {36, 32, 0, false}));
}

TEST(Overlays, LaterSurfacesLieOnTop) {
  // The toast card above the export menu, the settings panel above both.
  const auto r =
      run_probe(opened(std::string(kClip) + R"(, "toast": "Moved to Recycle Bin\nNight drive",
      "open": {"export": true, "settings": true})"));
  const auto names = region_names(r.frame.regions);
  // Gives a region's place in the list, where a higher number means closer to the viewer.
  auto at = [&](const char* name) {
    return std::find(names.begin(), names.end(), name) - names.begin();
  };
  EXPECT_LT(at("ExportCopy"), at("ToastCard"));
  EXPECT_LT(at("Undo"), at("SettingShortcut"));
  // Even the far corner belongs to the settings panel, so no surface below it can be clicked.
  EXPECT_EQ(element_text(*hit_test(r.frame.regions, 5, 5)), "SettingsClose");
}

TEST(Overlays, FocusRing) {
  // The ring stands 3.5 px outside the element on each side. Around a height of 48 it is 55 px
  // tall, and half of that, 27.5, makes its ends fully round; a height of 24 gets the small radius
  // 6.
  EXPECT_EQ(focus_ring_shape({0, 0, 100, 48, {}}).top_left, 27.5);
  EXPECT_EQ(focus_ring_shape({0, 0, 100, 24, {}}).top_left, 6);
  // The ring is 4 + 7 = 11 px wide here, so the radius is held at 5.5.
  EXPECT_EQ(focus_ring_shape({0, 0, 4, 44, {}}).top_left, 5.5);  // at most half the shorter side
  const RoundedRect ring = focus_ring_shape({10, 20, 30, 40, {}});
  EXPECT_EQ(ring.rect.x0, 6.5);
  EXPECT_EQ(ring.rect.y1, 43.5);

  // The Row(40) fixture further down needs its own raw string delimiter, because the parenthesis
  // and quote after 40 would otherwise end the string early.
  const std::string base = std::string(kClip) + R"(, "synth_peaks": true)";
  const std::size_t without = count_strokes(run_probe(opened(base)).frame.display);
  EXPECT_EQ(
      count_strokes(run_probe(opened(base + R"(, "open": {"focused": "Export"})")).frame.display),
      without + 1);
  // A focused element with no region this frame gets no ring.
  EXPECT_EQ(count_strokes(
                run_probe(opened(base + R"~(, "open": {"focused": "Row(40)"})~")).frame.display),
            without);
}

TEST(PermissionScreen, BarsAndButton) {
  // In step 1 the bars lie flat and faint at 2 px, whatever the time.
  EXPECT_EQ(permission_bar(1, 40, 3.3, false).height, 2);
  EXPECT_EQ(permission_bar(1, 40, 3.3, false).color, FAINT);
  // The first, a middle and the last of the 76 bars.
  for (std::size_t i : {0u, 37u, 75u}) {
    const double base = permission_bar(0, i, 0, true).height;
    EXPECT_GE(base, 4);
    // With motion off, neither the time nor the choice between steps 0 and 2 changes a bar's
    // height.
    EXPECT_EQ(base, permission_bar(2, i, 99, true).height);
    for (double t = 0; t < 1.6; t += 0.05) {
      const double h = permission_bar(0, i, t, false).height;
      // A moving bar swings between 62 and 100 percent of its still height, so it never grows past
      // it. The small allowance absorbs rounding.
      EXPECT_GE(h, base * 0.62 - 1e-9);
      EXPECT_LE(h, base + 1e-9);
    }
  }
  // The band is tallest in the middle.
  EXPECT_GT(permission_bar(2, 38, 0, true).height, permission_bar(2, 0, 0, true).height);
  EXPECT_EQ(permission_bar(2, 5, 0, true).color, TEXT);

  const auto probing = run_probe(opened(R"("first_run": {"step": 0, "probing": true})"));
  // While the probing runs there is nothing to click; the button's region returns once it isn't
  // running.
  EXPECT_TRUE(probing.frame.regions.empty());
  const auto ask = run_probe(opened(R"("first_run": {"step": 0})"));
  ASSERT_EQ(ask.frame.regions.size(), 1u);
  EXPECT_EQ(test::regions_tsv(ask.frame.regions), "FirstRunButton\t32\t554\t464\t602\n");
  // In the last step the same button changes its text while the app is finishing.
  const auto opening = run_probe(opened(R"("first_run": {"step": 2, "finishing": true})"));
  EXPECT_TRUE(test::frame_shows_text(opening.frame.display, "Opening\u2026", STYLE_TITLE));
  const auto ready = run_probe(opened(R"("first_run": {"step": 2})"));
  EXPECT_TRUE(test::frame_shows_text(ready.frame.display, "Let's go", STYLE_TITLE));
}

TEST(PermissionScreen, StepChangesFadeTheTextsIn) {
  // The fading texts are drawn inside a layer of their own, so counting the pushed layers tells
  // whether a fade is running.
  auto layers = [](const DisplayList& list) {
    return std::count_if(list.commands.begin(), list.commands.end(),
                         [](const auto& c) { return std::holds_alternative<PushLayer>(c); });
  };
  // The first frame has no step before it: only the seam's clip layer.
  const auto first = run_probe(R"({"first_run": {"step": 0}})");
  EXPECT_EQ(layers(first.frame.display), 1);
  // The string stops before the last frame's time, and each use adds the time and the closing
  // brackets. The step changes at 100.5 s, so 100.6 is 0.1 s into the fade and 100.9 is past its
  // end.
  const std::string change = R"({"first_run": {"step": 0}, "frames": [{"now_s": 100},
      {"now_s": 100.5, "first_run": {"step": 1}}, {"now_s": )";
  EXPECT_EQ(layers(run_probe(change + "100.6}]}").frame.display), 2);  // fading in
  EXPECT_EQ(layers(run_probe(change + "100.9}]}").frame.display), 1);  // done
  // With animations off the bars change at once, and the texts still fade in.
  const std::string still = R"({"first_run": {"step": 0}, "animations_off": true, "frames":
      [{"now_s": 100}, {"now_s": 100.5, "first_run": {"step": 1}}, {"now_s": 100.6}]})";
  const auto swapped = run_probe(still);
  EXPECT_EQ(layers(swapped.frame.display), 2);
  // Counts the bars already lying flat only 0.1 s after the change, which shows that they jumped
  // instead of shrinking over time.
  std::size_t flat = 0;
  for (const DrawCommand& c : swapped.frame.display.commands) {
    const auto* f = std::get_if<FillPath>(&c);
    if (!f || f->color != FAINT) continue;
    // The extremes start far outside any real position so that the first point replaces both. A
    // path without points keeps a huge negative height and isn't counted.
    double y0 = 1e9, y1 = -1e9;
    for (const PathElement& e : f->path)
      for (int k = 0; k < e.point_count(); ++k) {
        y0 = std::min(y0, e.points[std::size_t(k)].y);
        y1 = std::max(y1, e.points[std::size_t(k)].y);
      }
    if (std::abs((y1 - y0) - 2) < 1e-9) ++flat;
  }
  // All 76 bars must have reached their resting height.
  EXPECT_EQ(flat, 76u);
  // The new step's texts are drawn, the old ones are not.
  const auto later = run_probe(change + "100.6}]}");
  // The new texts must be present even in the middle of their fade, and the old headline is gone
  // at once rather than fading out beside them.
  EXPECT_TRUE(test::frame_shows_text(later.frame.display, "Try again", STYLE_TITLE));
  EXPECT_FALSE(test::frame_shows_text(later.frame.display, "Catch it", STYLE_HEADLINE));
}

}  // namespace
}  // namespace zib

namespace zib {
namespace {

// The pairs differ in one condition each. A playing app needs frames only while the picker is
// open, the settings panel only while it waits for a shortcut, and the first-run screen only while
// animations are on. An answer of true without need would keep the app drawing; a false one would
// freeze the motion.
TEST(Surfaces, WhatKeepsFramesComing) {
  struct Case {
    const char* fixture;
    bool animates;
  };
  for (const Case& c : {
           Case{R"({"open": {"picker": true}, "picker": {"apps": [{"name": "A", "id": "a"}]}})",
                false},
           Case{R"({"open": {"picker": true},
                    "picker": {"apps": [{"name": "A", "id": "a", "playing": true}]}})",
                true},
           Case{R"({"picker": {"apps": [{"name": "A", "id": "a", "playing": true}]}})", false},
           Case{R"({"open": {"picker": true}, "picker": {"inputs": [{"name": "M", "id": "m"}],
                    "level": 0.1}})",
                true},
           Case{R"({"open": {"settings": true}})", false},
           Case{R"({"open": {"settings": true, "shortcut_capture": true}})", true},
           Case{R"({"first_run": {"step": 0}})", true},
           Case{R"({"first_run": {"step": 0}, "animations_off": true})", false},
       }) {
    // The question is put to a state built from the fixture, with no frame drawn before it, so the
    // answer can't depend on what an earlier frame left behind.
    auto app = test::probe_state(c.fixture);
    EXPECT_EQ(surfaces_animate(*app, test::probe_epoch()), c.animates) << c.fixture;
  }
}

}  // namespace
}  // namespace zib
