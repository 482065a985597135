// The clip pane's painters: counter texts and reels, the waveform's levels
// and columns, the live take columns, and the pane's layout through the probe.
#include <gtest/gtest.h>

#include <cmath>

#include "draw/bottom_bar.h"
#include "draw/counter.h"
#include "draw/frame_probe.h"
#include "draw/helpers.h"
#include "draw/live_take.h"
#include "draw/navigator.h"
#include "draw/time_labels.h"
#include "draw/waveform.h"
#include "render/command_info.h"
#include "text/hermetic_engine.h"

namespace zib {
namespace {

using test::find_region;
using test::frame_shows_text;
using test::run_probe;
using test::run_probe_file;

Rect rect_of(const HitRegion& r) {
  return {r.x0, r.y0, r.x1, r.y1};
}

// The box of a FillPath command's points (no antialiasing margin).
Rect fill_box(const DrawCommand& c) {
  // The argument must hold a FillPath, since std::get throws on another command. The box starts
  // inside out so that the first point sets all four edges, and a path without points returns it
  // that way.
  const auto& fill = std::get<FillPath>(c);
  Rect box{1e300, 1e300, -1e300, -1e300};
  for (const PathElement& e : fill.path)
    for (int i = 0; i < e.point_count(); ++i) {
      // Path points are in the path's own coordinates and become frame coordinates only through
      // the transform.
      const Point p = fill.transform.apply(e.points[std::size_t(i)]);
      box = {std::min(box.x0, p.x), std::min(box.y0, p.y), std::max(box.x1, p.x),
             std::max(box.y1, p.y)};
    }
  return box;
}

TEST(Counter, TimeTextsRoundToTenthsBeforeSplitting) {
  struct Case {
    double seconds;
    const char *main, *tenths;
  };
  // Rounding to tenths comes first, so the carry and the sign follow the rounded value: 59.96
  // becomes 60.0 and reads 1:00, and -0.04 becomes 0 and loses its minus, while -0.05 rounds away
  // from zero to -0.1 and keeps it. Minutes run past 60 without hours, and NaN reads as zero.
  for (const Case& c :
       {Case{-0.04, "0:00", ".0"}, Case{-0.05, "\u22120:00", ".1"}, Case{59.96, "1:00", ".0"},
        Case{3900, "65:00", ".0"}, Case{7.25, "0:07", ".3"}, Case{std::nan(""), "0:00", ".0"}}) {
    const TimeTexts t = time_texts(c.seconds);
    EXPECT_EQ(t.main, c.main) << c.seconds;
    EXPECT_EQ(t.tenths, c.tenths) << c.seconds;
  }
}

TEST(Counter, ReelsTurnBackThenAccelerate) {
  EXPECT_DOUBLE_EQ(reel_angle_deg(0, false), 0);
  EXPECT_NEAR(reel_angle_deg(0.15, false), -6, 1e-9);
  // The turn back eases out: halfway through its 0.15 s it has done three quarters of the 6
  // degrees.
  EXPECT_NEAR(reel_angle_deg(0.075, false), -4.5, 1e-9);
  // A steady speed-up from rest at 0.15 s to 60 degrees per second at 3 s gives -6 + 60 * 2.85 / 2
  // = 79.5. From there one more second adds 60, hence 139.5.
  EXPECT_NEAR(reel_angle_deg(3, false), 79.5, 1e-9);
  EXPECT_NEAR(reel_angle_deg(4, false), 139.5, 1e-9);
  EXPECT_DOUBLE_EQ(reel_angle_deg(4, true), 0);
}

TEST(Counter, ShowsPositionFromTrimStartOrTrimmedLength) {
  Recording clip;
  clip.duration = 20;
  clip.in_f = 0.25;
  clip.out_f = 0.75;
  FrameView view;
  // The trim runs from 5 to 15 s of 20. Without a known position the counter shows that length, 10
  // s; at 8 s it shows 8 - 5 = 3.
  EXPECT_DOUBLE_EQ(clip_counter_seconds(view, clip), 10);
  view.position_known = true;
  view.position_s = 8;
  EXPECT_DOUBLE_EQ(clip_counter_seconds(view, clip), 3);
}

TEST(KeyTempo, KeyNamesAreShortened) {
  EXPECT_EQ(shorten_key("F\u266F minor"), "F\u266F min");
  EXPECT_EQ(shorten_key("E\u266D major"), "E\u266D maj");
  EXPECT_EQ(shorten_key("Dorian"), "Dorian");
}

TEST(KeyTempo, AlternativesAreClickableOnlyBesideTheirValue) {
  TextEngine& text = testing_support::hermetic_engine();
  FrameView view;
  DisplayList list;
  std::vector<HitRegion> regions;
  // The row is laid out leftwards from its right edge at 1160, so the tempo's region is pushed
  // before the key's.
  draw_key_tempo(text, list, regions, view, 1160, {96, 192, "A minor", "C major"});
  ASSERT_EQ(regions.size(), 2u);
  EXPECT_EQ(regions[0].element.kind, UiKind::TempoAlt);
  EXPECT_EQ(regions[0].x1, 1160);
  EXPECT_EQ(regions[1].element.kind, UiKind::KeyAlt);
  EXPECT_LT(regions[1].x1, regions[0].x0);  // the key sits left of the tempo
  // The drawing call appends to the list, so the earlier regions must go before the next check.
  regions.clear();
  // An alternative without its value shows neither.
  draw_key_tempo(text, list, regions, view, 1160, {std::nullopt, 120, std::nullopt, "C major"});
  EXPECT_TRUE(regions.empty());
}

TEST(Waveform, NormalizeGainOnlyForQuietClips) {
  // The target is a peak of -1 dB, about 0.89125, and 0.89125 / 0.5 = 1.7825. A peak of 0.9 is
  // already above it and is not turned down. A peak of 0.01 would need a gain of 89 and stops at
  // 10^(24/20) = 15.85.
  EXPECT_NEAR(display_gain(true, 0.5), 1.7825, 1e-4);
  EXPECT_DOUBLE_EQ(display_gain(true, 0.9), 1);
  EXPECT_DOUBLE_EQ(display_gain(true, std::nullopt), 1);
  EXPECT_DOUBLE_EQ(display_gain(false, 0.5), 1);
  EXPECT_NEAR(display_gain(true, 0.01), 15.848931924611133, 1e-12);  // +24 dB at most
}

// Column rectangles of a waveform drawn alone: fills exactly 1 px wide.
std::vector<Rect> column_rects(const DisplayList& list) {
  std::vector<Rect> out;
  for (const DrawCommand& c : list.commands) {
    // This check must precede fill_box, which throws on any other kind of command.
    if (!std::holds_alternative<FillPath>(c)) continue;
    const Rect b = fill_box(c);
    // The width is compared with a tolerance because it is a difference of doubles. The y limit
    // keeps out 1 px fills that start at the waveform's top, y = 300, or above it.
    if (std::abs(b.x1 - b.x0 - 1) < 1e-9 && b.y0 > 300) out.push_back(b);
  }
  return out;
}

TEST(Waveform, ClipWithoutPeaksDrawsFourPixelLines) {
  const PaneLayout layout = pane_layout(720, 760, false);
  Recording clip;
  clip.duration = 10;
  FrameView view;
  DisplayList list;
  draw_waveform(list, layout, clip, {}, view);
  const std::vector<Rect> columns = column_rects(list);
  ASSERT_EQ(columns.size(), timeline_columns(layout));
  for (const Rect& r : columns) EXPECT_DOUBLE_EQ(r.y1 - r.y0, 4);
}

TEST(Waveform, LoudestPeakOfEachColumnUnderTheSquareRoot) {
  const PaneLayout layout = pane_layout(720, 760, false);  // 128 columns
  Recording clip;
  clip.duration = 1.28;  // two peaks per column
  std::vector<float> peaks(256, 0.0f);
  // Column 1 covers peaks 2 and 3. The NaN beside 0.25 must not win or spoil the maximum, so the
  // level is sqrt(0.25) = 0.5.
  peaks[2] = 0.25f;  // column 1
  peaks[3] = std::nanf("");
  FrameView view;
  DisplayList list;
  draw_waveform(list, layout, clip, peaks, view);
  const std::vector<Rect> columns = column_rects(list);
  ASSERT_GE(columns.size(), 2u);
  // half = round((0.5 * 222 + 4) / 2) = 58
  EXPECT_DOUBLE_EQ(columns[1].y1 - columns[1].y0, 116);
  EXPECT_DOUBLE_EQ(columns[0].y1 - columns[0].y0, 4);
}

TEST(Waveform, MadeUpWaveformIsFixedBySeedAndSafeWithoutDuration) {
  const PaneLayout layout = pane_layout(1200, 760, false);
  Recording clip;
  clip.duration = 12;
  clip.bpm = 100;
  // With no peaks passed in, the seed, tempo and duration shape the picture. Two draws of the same
  // clip must match, and clearing the tempo must change the result.
  clip.extra.insert_or_assign("mockSeed", json::Value(std::int64_t(7)));
  FrameView view;
  DisplayList a, b;
  draw_waveform(a, layout, clip, {}, view);
  draw_waveform(b, layout, clip, {}, view);
  EXPECT_EQ(test::display_digest(a), test::display_digest(b));
  clip.bpm.reset();
  DisplayList c;
  draw_waveform(c, layout, clip, {}, view);
  EXPECT_NE(test::display_digest(a), test::display_digest(c));
  clip.duration = 0;
  DisplayList d;
  draw_waveform(d, layout, clip, {}, view);  // no division by zero, no UB
  EXPECT_FALSE(d.commands.empty());
}

// The rectangles of every fill, each path split into its closed boxes.
std::vector<std::pair<Rect, Rgba>> fill_rects(const DisplayList& list) {
  std::vector<std::pair<Rect, Rgba>> out;
  for (const DrawCommand& c : list.commands) {
    const auto* fill = std::get_if<FillPath>(&c);
    if (!fill) continue;
    // A closed box takes five path elements: a move, three lines and a close. Elements k and k + 2
    // therefore hold opposite corners, and the bound skips an incomplete group at the end. The
    // points are read without the fill's transform, unlike in fill_box, so these boxes are in path
    // coordinates.
    for (std::size_t k = 0; k + 4 < fill->path.size(); k += 5) {
      const Point a = fill->path[k].points[0], b = fill->path[k + 2].points[0];
      out.push_back(
          {{std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x, b.x), std::max(a.y, b.y)},
           fill->color});
    }
  }
  return out;
}

TEST(LiveTake, TenSecondsIntoATakeTheNewestColumnIsFourPixelsLeftOfTheHead) {
  const PaneLayout layout = pane_layout(720, 760, false);
  FrameView view;
  view.take_elapsed_s = 10;
  view.scale = 1;
  // 2000 peaks match 10 s at 200 peaks per second, so the take has data right up to the newest
  // column.
  view.live_peaks.assign(2000, 0.5f);
  DisplayList list;
  draw_live_take(list, layout, view);
  // With 128 columns the head stands at 5 * 128 + 40 - 4 = 676 px.
  const double head = 5.0 * double(timeline_columns(layout)) + 40 - 4;
  const auto rects = fill_rects(list);
  // The record head is the last fill, 1 px wide at the head.
  ASSERT_FALSE(rects.empty());
  EXPECT_NEAR(rects.back().first.x0, head, 1e-9);
  EXPECT_NEAR(rects.back().first.x1 - rects.back().first.x0, 1, 1e-9);
  // The newest column: the rightmost sliver left of the head.
  double newest = 0;
  // The loop stops one short of the end to leave out the head itself. The width limit drops wider
  // fills such as backgrounds, and the maximum then finds the newest column whatever the drawing
  // order.
  for (std::size_t i = 0; i + 1 < rects.size(); ++i)
    if (rects[i].first.x1 - rects[i].first.x0 < 1.5 && rects[i].first.x0 < head)
      newest = std::max(newest, rects[i].first.x0);
  EXPECT_NEAR(newest, head - 4, 1e-6);
}

TEST(LiveTake, LevelsSmoothNeighboursAndMissingColumnsAreFlat) {
  FrameView view;
  view.live_peaks.assign(400, 0.0f);
  // A column's own level is the square root of its loudest peak, here sqrt(0.64) = 0.8. Smoothing
  // weighs it twice and each neighbour once, then divides by 4.
  for (std::size_t i = 16; i < 33; ++i) view.live_peaks[i] = 0.64f;  // column 1 (16..33)
  EXPECT_NEAR(live_level(view, 1), 0.4, 1e-6);                       // (2 x 0.8) / 4
  EXPECT_NEAR(live_level(view, 0), 0.2, 1e-6);                       // (0 + 0 + 0.8) / 4
  EXPECT_DOUBLE_EQ(live_level(view, -1), 0);
  // Peaks 16 to 19 remain for column 1 and none for column 2. The missing right neighbour is
  // replaced by column 1's own 0.8, while the silent column 0 still counts as 0.
  view.live_peaks.resize(20);  // column 1 only partly recorded: its first 4 peaks count
  EXPECT_NEAR(live_level(view, 1), 0.6, 1e-6);  // (2 x 0.8 + 0 + 0.8) / 4
  view.live_peaks_first = 1000;                 // column 1 no longer copied
  EXPECT_DOUBLE_EQ(live_level(view, 1), 0);
}

TEST(LiveTake, SilentColumnsAreTwoPixelsAtHalfOpacityInAFixedNumberOfFills) {
  const PaneLayout layout = pane_layout(720, 760, false);
  FrameView view;
  view.scale = 1;
  view.live_peaks.assign(400, 0.0f);
  DisplayList a, b;
  draw_live_columns(a, layout, view, 12, 0);
  draw_live_columns(b, layout, view, 30, -2.5);
  // The columns are gathered into shared paths, so the command count stays the same although the
  // two calls draw different columns.
  EXPECT_EQ(a.commands.size(), b.commands.size());
  const auto rects = fill_rects(a);
  ASSERT_FALSE(rects.empty());
  EXPECT_DOUBLE_EQ(rects.front().first.y1 - rects.front().first.y0, 2);
  // Half of TEXT over the panel colour, opaque.
  EXPECT_FLOAT_EQ(rects.front().second.a, 1);
  // The mix with the panel is computed beforehand, which is why alpha is 1 while the red channel
  // is below that of TEXT.
  EXPECT_LT(rects.front().second.r, TEXT.r);
}

TEST(ClipPane, RegionsOfAnAnalysedClip) {
  const auto r = run_probe_file("clip_analysed.json");
  const auto wave = find_region(r.frame.regions, "Waveform");
  ASSERT_TRUE(wave);
  // 1200 wide: the list is 440 wide, the pane starts at 456, the timeline at 496.
  EXPECT_EQ(rect_of(*wave), (Rect{496, 300, 1160, 572}));
  const auto zoom_row = find_region(r.frame.regions, "ZoomRow");
  ASSERT_TRUE(zoom_row);
  // The 664 px from 496 to 1160 hold 133 whole columns, and the row ends with the last of them at
  // 1158, not at the waveform region's edge.
  EXPECT_EQ(rect_of(*zoom_row), (Rect{496, 572, 496 + 5 * 133 - 3, 608}));
  for (const char* e : {"KeyAlt", "TempoAlt", "Chord(0)", "Chord(11)", "Handle(Start)",
                        "Handle(End)", "Play", "AutoTrim", "Export", "Delete"})
    EXPECT_TRUE(find_region(r.frame.regions, e)) << e;
  EXPECT_FALSE(find_region(r.frame.regions, "Navigator"));
  EXPECT_FALSE(find_region(r.frame.regions, "WaveChord(0)"));  // every name fits
  const auto play = find_region(r.frame.regions, "Play");
  EXPECT_EQ(play->x0, 456 + 32);
  EXPECT_EQ(play->y0, 670);
  EXPECT_TRUE(frame_shows_text(r.frame.display, "Pause", STYLE_BODY));  // a player exists
  EXPECT_TRUE(frame_shows_text(r.frame.display, "A min", STYLE_TITLE));
  EXPECT_TRUE(frame_shows_text(r.frame.display, "96 BPM", STYLE_TITLE));
}

TEST(ClipPane, HandlesSnapOntoBeatLines) {
  const auto r = run_probe_file("clip_analysed.json");
  const auto start = find_region(r.frame.regions, "Handle(Start)");
  const auto end = find_region(r.frame.regions, "Handle(End)");
  ASSERT_TRUE(start && end);
  // 24 px wide around each trim edge, over the waveform's height.
  EXPECT_DOUBLE_EQ(start->x1 - start->x0, 24);
  EXPECT_EQ(start->y0, 300);
  EXPECT_EQ(end->y1, 572);
  // The two regions must not overlap, or one point would hit both handles.
  EXPECT_LT(start->x1, end->x0);
}

TEST(ClipPane, HoveredHandleShowsItsPillAndHidesTheChordLane) {
  const auto r = run_probe_file("clip_handle_pill.json");
  // The end edge 28.12 s lies 27.5 s after the sound's start at 0.61 s; the
  // trim spans 40 beats.
  EXPECT_TRUE(frame_shows_text(r.frame.display, "0:28", {20, 16, 0, true}));
  // At four beats to the bar, 40 beats are 10 bars. The time beside it rounds 27.5 s up to 0:28.
  EXPECT_TRUE(frame_shows_text(r.frame.display, "10 bars", {20, 16, 0, true}));
  EXPECT_FALSE(find_region(r.frame.regions, "Chord(0)"));
  EXPECT_TRUE(find_region(r.frame.regions, "Handle(End)"));
}

TEST(ClipPane, ZoomedViewShowsTheNavigatorAndOnlyVisibleHandles) {
  const auto r = run_probe_file("clip_zoomed.json");
  const auto nav = find_region(r.frame.regions, "Navigator");
  ASSERT_TRUE(nav);
  // The strip is inset by 80 px on both sides, leaving 1104 - 552 = 552 px for the whole clip.
  EXPECT_EQ(rect_of(*nav), (Rect{472 + 80, 622, 1184 - 80, 642}));
  // The window 0.30..0.52 holds neither trim edge (0.097 and 0.879).
  EXPECT_FALSE(find_region(r.frame.regions, "Handle(Start)"));
  EXPECT_FALSE(find_region(r.frame.regions, "Handle(End)"));
}

TEST(Navigator, HairlineWindowIsTwoPixelsAtRestAndFourWhenActive) {
  const PaneLayout layout = pane_layout(1200, 760, false);
  Recording clip;
  clip.duration = 100;
  // The window is 0.0001 of the clip, about 0.06 px on a 552 px strip, so the size drawn is the
  // minimum and not the true width.
  visible_window_slot() = ClipWindow{0.5, 0.5001};
  FrameView view;
  auto window_box = [&](const FrameView& v) {
    DisplayList list;
    std::vector<HitRegion> regions;
    draw_navigator(list, regions, v, layout, clip);
    // This relies on the window's box being the last command drawn and a FillPath.
    return fill_box(list.commands.back());
  };
  const Rect rest = window_box(view);
  EXPECT_NEAR(rest.x1 - rest.x0, 2, 1e-9);
  EXPECT_NEAR(rest.y1 - rest.y0, 2, 1e-9);
  const double strip_left = 456 + 16 + 80;
  // The hover position counts from the strip's left edge, not from the pane's, so the strip's
  // offset is taken off the frame coordinate.
  view.navigator_hover_x = (rest.x0 + rest.x1) / 2 - strip_left;
  const Rect active = window_box(view);
  EXPECT_NEAR(active.x1 - active.x0, 4, 1e-9);
  EXPECT_NEAR((active.x0 + active.x1) / 2, (rest.x0 + rest.x1) / 2, 1e-9);  // same centre
  visible_window_slot().reset();
}

TEST(ClipPane, LowWindowKeepsEveryHeightDependentY) {
  const auto r = run_probe(R"({"window": [720, 640], "clips": [{"id": "a", "title": "A",
    "createdAt": "2026-12-01T10:00:00Z", "duration": 10, "masterFile": "a.caf", "micUsed": false, "silenceStart": 0, "silenceEnd": 0, "inF": 0, "outF": 1}],
    "selected": 0})");
  const auto play = find_region(r.frame.regions, "Play");
  ASSERT_TRUE(play);
  // The window is 640 high instead of 760, so the button moves up by the full 120 px and keeps its
  // height of 48.
  EXPECT_EQ(play->y0, 670 - 120);
  EXPECT_EQ(play->y1, 718 - 120);
}

TEST(ClipPane, NarrowBarDropsKeyHintsAndShrinksGaps) {
  TextEngine& text = testing_support::hermetic_engine();
  const auto r = run_probe(R"({"window": [620, 640], "clips": [{"id": "a", "title": "A",
    "createdAt": "2026-12-01T10:00:00Z", "duration": 10, "masterFile": "a.caf", "micUsed": false, "silenceStart": 0, "silenceEnd": 0, "inF": 0, "outF": 1}],
    "selected": 0})");
  const auto play = find_region(r.frame.regions, "Play");
  const auto trim = find_region(r.frame.regions, "AutoTrim");
  const auto exported = find_region(r.frame.regions, "Export");
  const auto del = find_region(r.frame.regions, "Delete");
  ASSERT_TRUE(play && trim && exported && del);
  // The width is the label plus 40 px of padding, which leaves no room for a key hint.
  EXPECT_DOUBLE_EQ(play->x1 - play->x0, text_width(text, "Play", STYLE_BODY) + 40);
  EXPECT_DOUBLE_EQ(trim->x0 - play->x1, 6);
  EXPECT_DOUBLE_EQ(exported->x1 - exported->x0, export_button_width(text, ""));
  // Delete sits to the left of Export, so the gap runs from its right edge.
  EXPECT_DOUBLE_EQ(exported->x0 - del->x1, 6);
  EXPECT_FALSE(frame_shows_text(r.frame.display, "Space", STYLE_BODY));
}

TEST(ClipPane, EmptyLibraryHasNoBottomBar) {
  const auto r = run_probe_file("empty_library.json");
  for (const char* e : {"Play", "AutoTrim", "Export", "Delete", "Discard", "Waveform"})
    EXPECT_FALSE(find_region(r.frame.regions, e)) << e;
}

TEST(ClipPane, SilentClipShowsTheNoticeInsteadOfTheTimeline) {
  const auto r = run_probe_file("clip_silent.json");
  EXPECT_TRUE(frame_shows_text(r.frame.display, "Nothing came through.", STYLE_TITLE));
  EXPECT_FALSE(find_region(r.frame.regions, "Waveform"));
  // The clip can still be played although its timeline is gone.
  EXPECT_TRUE(find_region(r.frame.regions, "Play"));
  EXPECT_FALSE(find_region(r.frame.regions, "KeyAlt"));
}

TEST(ClipPane, RunningTakeShowsPauseAndDiscardOnly) {
  const auto r = run_probe_file("take_live.json");
  EXPECT_TRUE(find_region(r.frame.regions, "Play"));
  EXPECT_TRUE(find_region(r.frame.regions, "Discard"));
  // The library list disappears during a take as well, hence the checks for Row(0) and Search.
  for (const char* e : {"AutoTrim", "Export", "Delete", "Waveform", "Row(0)", "Search"})
    EXPECT_FALSE(find_region(r.frame.regions, e)) << e;
  EXPECT_TRUE(frame_shows_text(r.frame.display, "0:12", STYLE_COUNTER));
  EXPECT_TRUE(frame_shows_text(r.frame.display, "96 BPM", STYLE_TITLE));
  EXPECT_TRUE(frame_shows_text(r.frame.display, "A min", STYLE_TITLE));
}

// The colour of the first glyph run drawing `text` in `style`, if any.
std::optional<Rgba> text_color(const DisplayList& frame, std::string_view text,
                               const TextStyle& style) {
  // The text is shaped alone to learn its glyph ids, then looked for in the frame. Only ids are
  // compared, not position or size, so the first matching run in drawing order wins. The label's
  // first command must be a GlyphRun, or std::get throws.
  DisplayList alone;
  draw_label(alone, testing_support::hermetic_engine(), text, 0, 0, style, TEXT, false);
  const auto& wanted = std::get<GlyphRun>(alone.commands.at(0)).glyphs;
  for (const DrawCommand& c : frame.commands) {
    const auto* run = std::get_if<GlyphRun>(&c);
    // Equal lengths are needed before the loop below, which indexes both glyph lists with one
    // counter.
    if (!run || run->glyphs.size() != wanted.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < wanted.size() && same; ++i)
      same = run->glyphs[i].id == wanted[i].id;
    if (same) return run->color;
  }
  return std::nullopt;
}

TEST(ClipPane, LiveTempoFadesInFromWhenItWasFirstShown) {
  // Shown at 20 s: half faded in 0.08 s later; a later frame with the same
  // value does not restart the fade, a new value does.
  const std::string take = R"("take": {"phase": 1, "started_at_s": 10, "frames": 9600,
                                       "live_peaks": 800, "live": {"bpm": 96}})";
  // The probe carries state from frame to frame, so the second entry only moves the clock. The
  // fade is linear over 0.16 s, and 0.08 / 0.16 gives 0.5.
  const auto fading = run_probe(R"({"generated_clips": 2, "frames": [{"now_s": 20, )" + take +
                                R"(}, {"now_s": 20.08}]})");
  const auto color = text_color(fading.frame.display, "96 BPM", STYLE_TITLE);
  ASSERT_TRUE(color);
  EXPECT_NEAR(color->a, 0.5, 1e-6);
  // The same tempo arrives again in the last frame. A restarted fade would have alpha 0 there
  // instead of 1.
  const auto steady =
      run_probe(R"({"generated_clips": 2, "frames": [{"now_s": 20, )" + take +
                R"(}, {"now_s": 21}, {"now_s": 21.04, "take": {"live": {"bpm": 96}}}]})");
  EXPECT_NEAR(text_color(steady.frame.display, "96 BPM", STYLE_TITLE)->a, 1, 1e-6);
  // The new value arrives at 21 s and is looked at 0.04 s later: 0.04 / 0.16 = 0.25.
  const auto changed =
      run_probe(R"({"generated_clips": 2, "frames": [{"now_s": 20, )" + take +
                R"(}, {"now_s": 21, "take": {"live": {"bpm": 97}}}, {"now_s": 21.04}]})");
  EXPECT_NEAR(text_color(changed.frame.display, "97 BPM", STYLE_TITLE)->a, 0.25, 1e-6);
}

TEST(ClipPane, LiveKeyWaitsWithListeningUntilAKeyIsShown) {
  // The take has no live values at all, so the key's place shows the waiting text.
  const auto r = run_probe(R"({"generated_clips": 2, "frames": [
    {"now_s": 5, "take": {"phase": 1, "started_at_s": 1, "frames": 9600, "live_peaks": 800}}]})");
  EXPECT_TRUE(frame_shows_text(r.frame.display, "Listening\u2026", STYLE_TITLE));
}

}  // namespace
}  // namespace zib
