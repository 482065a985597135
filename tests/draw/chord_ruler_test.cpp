// The chord lane's layout (chips, loop test, summary row, short names) and
// the ruler's labels and musical lengths.
#include <gtest/gtest.h>

#include "draw/chord_lane.h"
#include "draw/clip_view.h"
#include "draw/frame_probe.h"
#include "draw/ruler.h"
#include "text/hermetic_engine.h"

namespace zib {
namespace {

// Columns sit 5 px apart, so 128 of them give 5 * 128 - 3 = 637.
constexpr double kWidth = 720;  // no docked list: tl 40, 128 columns, tw 637

// Stores the spans as a JSON array among the clip's extras, where clip_chords finds them again.
// The duration is independent of the spans, so a test can squeeze them into a sliver: seven spans
// of 0.3 s take 2.1 s of a 60 s clip.
Recording clip_with(std::vector<ChordSpan> spans, double duration) {
  Recording clip;
  clip.duration = duration;
  json::Array chords;
  for (const ChordSpan& s : spans) {
    json::Object o;
    o.insert_or_assign("name", json::Value(s.name));
    o.insert_or_assign("start", json::Value(s.start));
    o.insert_or_assign("end", json::Value(s.end));
    chords.push_back(json::Value(std::move(o)));
  }
  set_clip_extra(clip, "chords", json::Value(std::move(chords)));
  return clip;
}

// The layout also depends on the shared visible_window_slot, so a test that wants a zoomed lane
// must set it before this call.
std::optional<ChordLaneLayout> lane_of(const Recording& clip) {
  const std::vector<ChordSpan> chords = clip_chords(clip);
  return layout_chord_lane(testing_support::hermetic_engine(), kWidth, 0, clip, chords, false);
}

// Lays the spans end to end from 0 and cycles through the lengths. Nine names with {6, 0.2, 6, 6}
// end at 18.2 + 18.2 + 6 = 42.4 s. With names given, the lengths must not be empty, since their
// count is the divisor.
std::vector<ChordSpan> spans(std::vector<std::string> names, std::vector<double> lengths) {
  std::vector<ChordSpan> out;
  double t = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    out.push_back({names[i], t, t + lengths[i % lengths.size()]});
    t += lengths[i % lengths.size()];
  }
  return out;
}

TEST(ChordLane, WideChipsCarryNamesAndNumerals) {
  // Each chord holds a quarter of 5 * 128 = 640 px, so the last one would end at 640 without the
  // cap.
  Recording clip = clip_with(spans({"Am", "F", "C", "G"}, {5}), 20);
  clip.key = "A minor";
  const auto lane = lane_of(clip);
  ASSERT_TRUE(lane);
  EXPECT_TRUE(lane->all_fit);
  ASSERT_EQ(lane->chips.size(), 4u);
  EXPECT_EQ(lane->chips[0].label, "Am");
  EXPECT_FALSE(lane->chips[0].shown_roman.empty());
  EXPECT_EQ(lane->chips[0].x0, 0);
  EXPECT_EQ(lane->chips[3].x1, 637);  // capped at the timeline's width
  clip.key.reset();
  EXPECT_TRUE(lane_of(clip)->chips[0].shown_roman.empty());  // no key, no numeral
}

TEST(ChordLane, LoopedNamesThatDoNotFitBecomeOneSlotPerChordOfTheLoop) {
  // C G Am F C G Am F C with every G too short to carry its name.
  const Recording clip =
      clip_with(spans({"C", "G", "Am", "F", "C", "G", "Am", "F", "C"}, {6, 0.2, 6, 6}), 45);
  const auto lane = lane_of(clip);
  ASSERT_TRUE(lane);
  EXPECT_TRUE(lane->looped);
  EXPECT_FALSE(lane->all_fit);
  ASSERT_EQ(lane->summary.size(), 4u);
  // Slots stand in order of first appearance and share the 637 px evenly. Occurrences are span
  // indices, so G lists 1 and 5. One G of 0.2 s in 45 s is under 3 px wide.
  EXPECT_EQ(lane->summary[1].name, "G");
  EXPECT_DOUBLE_EQ(lane->summary[1].width, 637.0 / 4);
  EXPECT_EQ(lane->summary[1].occurrences, (std::vector<std::size_t>{1, 5}));
}

TEST(ChordLane, LoopTestNeedsFourChords) {
  EXPECT_TRUE(lane_of(clip_with(spans({"C", "G", "C", "G", "C"}, {4}), 20))->looped);
  EXPECT_FALSE(lane_of(clip_with(spans({"C", "G", "Am"}, {4}), 12))->looped);
}

TEST(ChordLane, SevenDistinctNamesGiveFiveSlotsAndAnOverflow) {
  // Each span is 0.3 / 60 * 640 = 3.2 px wide, too narrow for its name, which brings up the
  // summary. The first five names keep a slot and the sixth slot stands for the other 7 - 5 = 2.
  const Recording clip = clip_with(spans({"C", "Dm", "Em", "F", "G", "Am", "B\u00B0"}, {0.3}), 60);
  const auto lane = lane_of(clip);
  ASSERT_TRUE(lane);
  ASSERT_EQ(lane->summary.size(), 6u);
  EXPECT_DOUBLE_EQ(lane->summary[0].width, 637.0 / 6);
  const ChordSummaryEntry& more = lane->summary[5];
  EXPECT_EQ(more.label, "+2\u00A0more");
  EXPECT_FALSE(more.occurrence);
  EXPECT_EQ(more.hidden_names, (std::vector<std::string>{"Am", "B\u00B0"}));
}

TEST(ChordLane, SummaryEntryPrefersAnOccurrenceInsideTheTrim) {
  Recording clip = clip_with(spans({"C", "G", "C", "G", "C", "G"}, {0.1}), 60);
  clip.in_f = 0.22 / 60;  // the trim starts inside the third span
  const auto lane = lane_of(clip);
  ASSERT_TRUE(lane && !lane->all_fit);
  // C has spans 0, 2 and 4. Span 2 runs from 0.2 to 0.3 s and counts although it begins before the
  // trim at 0.22 s. The next G is span 3.
  EXPECT_EQ(lane->summary[0].occurrence, 2u);
  EXPECT_EQ(lane->summary[1].occurrence, 3u);
}

TEST(ChordLane, ZoomedLaneDropsHairlineChipsAndNeverSummarises) {
  const Recording clip = clip_with(spans({"C", "G", "Am", "F"}, {0.01, 5}), 60);
  // Half of 60 s over 640 px is about 21 px per second, so the 0.01 s chords come to 0.2 px and
  // the 5 s ones to 107 px.
  visible_window_slot() = ClipWindow{0, 0.5};
  const auto lane = lane_of(clip);
  // The reset comes before the ASSERT, which returns on failure and would leave the window set for
  // later tests.
  visible_window_slot().reset();
  ASSERT_TRUE(lane);
  EXPECT_TRUE(lane->summary.empty());
  EXPECT_TRUE(lane->all_fit);
  for (const ChordChip& chip : lane->chips) EXPECT_GT(chip.x1, chip.x0 + 1);
}

TEST(ChordLane, ShortLabelsForNarrowSlots) {
  struct Case {
    const char *name, *label;
  };
  // Sevenths and slash basses are dropped, a flat root becomes its sharp equal, and dim and m7
  // flat 5 both turn into the degree sign.
  for (const Case& c : {Case{"F\u266Fm7", "F\u266Fm"}, Case{"B\u266D\u00B0", "A\u266F\u00B0"},
                        Case{"Bdim", "B\u00B0"}, Case{"Bm7\u266D5", "B\u00B0"}, Case{"Cmaj7", "C"},
                        Case{"D/F\u266F", "D"}})
    EXPECT_EQ(short_chord_label(c.name), c.label) << c.name;
}

TEST(ChordLane, HighlightFollowsCurrentAndHoveredChords) {
  const Recording clip = clip_with(spans({"Am", "F", "C", "G"}, {5}), 20);
  const auto lane = lane_of(clip);
  const std::vector<ChordSpan> chords = clip_chords(clip);
  FrameView view;
  view.current_chord = 1;
  view.hovered_chord = 3;
  EXPECT_EQ(chord_lane_highlight(*lane, view, chords),
            (std::vector<bool>{false, true, false, true}));
}

TEST(ChordLane, HoveredSummarySlotHighlightsItsChordEverywhere) {
  const Recording clip =
      clip_with(spans({"C", "G", "Am", "F", "C", "G", "Am", "F", "C"}, {6, 0.2, 6, 6}), 45);
  const auto lane = lane_of(clip);
  ASSERT_TRUE(lane && !lane->all_fit);
  FrameView view;
  view.hovered = UiElement::indexed(UiKind::ChordRow, 1);
  EXPECT_EQ(hovered_row_chord_name(*lane, view), "G");
  // The flags follow the four summary slots, not the nine spans, so one flag covers both G spans.
  EXPECT_EQ(chord_lane_highlight(*lane, view, clip_chords(clip)),
            (std::vector<bool>{false, true, false, false}));
}

Recording plain_clip(double duration) {
  Recording clip;
  clip.duration = duration;
  return clip;
}

std::vector<std::string> label_texts(const std::vector<RulerLabel>& labels) {
  std::vector<std::string> out;
  for (const RulerLabel& l : labels) out.push_back(l.text);
  return out;
}

TEST(Ruler, SecondsOfAPlainClip) {
  // 100 columns give 500 px for 10 s, so a 2 s step is 100 px. The tick at 8 s has no label, while
  // the clip's end has one at 5 * 100 - 3 = 497.
  const std::vector<RulerLabel> labels = ruler_labels(plain_clip(10), 100, false);
  ASSERT_EQ(labels.size(), 5u);
  EXPECT_EQ(label_texts(labels),
            (std::vector<std::string>{"0:00", "0:02", "0:04", "0:06", "0:10"}));
  EXPECT_EQ(labels[0].alignment, 0);
  EXPECT_DOUBLE_EQ(labels[0].x, 0);
  EXPECT_DOUBLE_EQ(labels[1].x, 100);
  EXPECT_EQ(labels[1].alignment, 1);
  EXPECT_DOUBLE_EQ(labels[3].x, 300);
  EXPECT_EQ(labels[4].alignment, 2);
  EXPECT_DOUBLE_EQ(labels[4].x, 497);
}

TEST(Ruler, StepGrowsWithTheClip) {
  EXPECT_EQ(ruler_labels(plain_clip(12), 100, false)[1].text, "0:02");
  EXPECT_EQ(ruler_labels(plain_clip(12.01), 100, false)[1].text, "0:05");
  EXPECT_EQ(ruler_labels(plain_clip(31), 100, false)[1].text, "0:10");
}

TEST(Ruler, LabelsCountFromTheStartOfTheSound) {
  Recording clip = plain_clip(10);
  clip.silence_start = 0.1;
  // The leading silence is 0.1 * 10 = 1 s, so the label 0:02 belongs to second 3, at 150 px.
  const std::vector<RulerLabel> labels = ruler_labels(clip, 100, false);
  EXPECT_EQ(labels[0].text, "0:00");
  EXPECT_DOUBLE_EQ(labels[0].x, 50);  // over second 1
  EXPECT_EQ(labels[1].text, "0:02");
  EXPECT_DOUBLE_EQ(labels[1].x, 150);
}

TEST(Ruler, ZoomedStepsFollowPixelsPerSecond) {
  struct Case {
    double duration, start, end;
    const char* first_label;
  };
  // 100 columns = 500 px over the window.
  // The label at the window's left edge has no room and is dropped.
  for (const Case& c : {Case{50, 0.2, 0.3, "0:11"},             // 100 px/s: 1-s steps
                        Case{100, 0.1, 0.1 + 1 / 6.0, "0:15"},  // 30 px/s: 5-s steps
                        Case{10, 0.1, 0.15, "0:01.1"}}) {       // 1000 px/s: 0.1-s steps
    visible_window_slot() = ClipWindow{c.start, c.end};
    const std::vector<RulerLabel> labels = ruler_labels(plain_clip(c.duration), 100, false);
    visible_window_slot().reset();
    ASSERT_GE(labels.size(), 2u) << c.duration;
    // The first window begins at 0.2 * 50 = 10 s, so 0:10 falls on the edge and 0:11 is the first
    // label kept.
    EXPECT_EQ(labels[0].text, c.first_label) << c.duration;
    EXPECT_EQ(labels[0].alignment, 1);
  }
}

Recording grid_clip() {
  Recording clip = plain_clip(8);  // 120 BPM from 0: a beat is 1/16 of the clip
  clip.bpm = 120;
  set_clip_extra(clip, "firstBeat", json::Value(0.0));
  return clip;
}

TEST(Ruler, MusicalLengthOfTrimsOnBeatLines) {
  struct Case {
    double in_beats, out_beats;
    std::optional<std::string> text;
  };
  // Beats 2 to 8 span 6, which is not a multiple of 4, so the text stays in beats. An end before
  // the start yields no text.
  for (const Case& c : {Case{0, 8, "2 bars"}, Case{4, 8, "1 bar"}, Case{2, 8, "6 beats"},
                        Case{3, 4, "1 beat"}, Case{0, 8.08, std::nullopt},  // 0.04 s off
                        Case{8, 4, std::nullopt}}) {
    Recording clip = grid_clip();
    clip.in_f = c.in_beats / 16;
    clip.out_f = c.out_beats / 16;
    EXPECT_EQ(musical_length(clip, 100, false), c.text) << c.in_beats << ".." << c.out_beats;
  }
  EXPECT_FALSE(musical_length(plain_clip(8), 100, false));
}

TEST(Ruler, GridLabelsSitOnBarLines) {
  const std::vector<RulerLabel> labels = ruler_labels(grid_clip(), 100, false);
  // Bars every 2 s = 124 px apart, so every bar line could carry a label.
  ASSERT_GE(labels.size(), 3u);
  EXPECT_EQ(labels[1].text, "0:02");
  EXPECT_EQ(labels.back().text, "0:08");
}

TEST(Ruler, TimeTexts) {
  EXPECT_EQ(mm_ss(7), "0:07");
  EXPECT_EQ(mm_ss(65), "1:05");
  // The sign is U+2212, not the ASCII hyphen.
  EXPECT_EQ(mm_ss(-3), "\u22120:03");
  EXPECT_EQ(mm_ss_tenths(1.3), "0:01.3");
  EXPECT_EQ(mm_ss_tenths(61.26), "1:01.3");
}

}  // namespace
}  // namespace zib
