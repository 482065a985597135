/*
 * Checks the texts that assistive technology is given: clip times, key suggestions, chord names,
 * and the label, role and state of a UI element. The small text helpers are tried on plain values
 * first; `accessible_label` is then asked about elements of a hand-built `AppState`, where such
 * times and hints appear inside whole labels. The chord and element tests change one clip or app
 * step by step, so later expectations depend on the statements before them.
 */
#include "a11y/labels.h"

#include <gtest/gtest.h>

#include <cmath>

#include "json/json.h"

namespace zib {
namespace {

// The first beat at 0 and 120 BPM put bar lines at 0, 2, 4 s and so on, so expected bar numbers
// can be worked out by hand.
Recording chord_clip() {
  Recording clip;
  clip.title = "Take";
  clip.duration = 10;
  clip.key = "C major";
  clip.bpm = 120;
  clip.first_beat_s = 0;
  clip.chords = std::vector<VoicedChordSpan>{};
  return clip;
}

TEST(TimeTexts, RoundHalvesAwayAndSignOnlyBeyondHalfASecond) {
  struct Case {
    double seconds;
    const char* length;
    const char* signed_text;
  } cases[] = {
      {75.4, "1:15", "1:15"}, {74.5, "1:15", "1:15"},       {-3.2, "0:00", "\u22120:03"},
      {-0.4, "0:00", "0:00"}, {-0.6, "0:00", "\u22120:01"}, {NAN, "0:00", "0:00"},
  };
  // A negative length is clamped to 0:00, while the signed text keeps the minus. The sign is
  // decided after rounding: -0.4 becomes 0 and loses it, -0.6 becomes -1 and keeps it.
  for (const Case& c : cases) {
    EXPECT_EQ(clip_length_text(c.seconds), c.length) << c.seconds;
    EXPECT_EQ(signed_time_text(c.seconds), c.signed_text) << c.seconds;
  }
  // Indices count from 0 but labels from 1, so a pair starting at index 2 reads as 3 to 4.
  EXPECT_EQ(input_label(0, true), "Input\u00A01");
  EXPECT_EQ(input_label(2, false), "Inputs\u00A03\u20134");
}

TEST(KeyHint, RelativeSameRootPlainAndUnreadable) {
  EXPECT_EQ(key_alternative_hint("A minor", "C major"),
            "Could be the relative major. Click to use C major");
  EXPECT_EQ(key_alternative_hint("C major", "A minor"),
            "Could be the relative minor. Click to use A minor");
  EXPECT_EQ(key_alternative_hint("C major", "C minor"),
            "Could be minor, same root. Click to use C minor");
  EXPECT_EQ(key_alternative_hint("C major", "E minor"), "Could be E minor. Click to use it");
  EXPECT_EQ(key_alternative_hint("C major", "G major"), "Could be G major. Click to use it");
  // "Cmaj" does not read as a key, so the hint claims no relation and just offers the text.
  EXPECT_EQ(key_alternative_hint("C major", "Cmaj"), "Click to use Cmaj");
  EXPECT_EQ(key_tonic_pitch_class("B\u266D"), 10);
  // A flat on C wraps round the octave: 0 - 1 becomes 11.
  EXPECT_EQ(key_tonic_pitch_class("Cb"), 11);
  EXPECT_EQ(key_tonic_pitch_class("F#"), 6);
  EXPECT_EQ(key_tonic_pitch_class("H"), std::nullopt);
}

TEST(ChordSpokenName, NameDegreeAndBars) {
  Recording clip = chord_clip();
  // At 120 BPM a bar is 2 s: 4.5-5.5 s lies in the third bar.
  set_clip_extra(clip, "chords",
                 json::parse(R"([{"name": "B♭", "start": 4.5, "end": 5.5},
      {"name": "Dm", "start": 1.9999999, "end": 6.0000001}, {"name": "Bdim", "start": 0, "end": 1}])")
                     .value());
  // The flat is spoken as its sharp equivalent, yet the degree stays "flat seven": ten semitones
  // above C.
  EXPECT_EQ(chord_spoken_name(clip, 0), "A\u266F, flat seven, bar 3");
  // A millionth of a bar on either side of a bar line does not reach over it.
  EXPECT_EQ(chord_spoken_name(clip, 1), "Dm, minor two, bars 2 to 3");
  EXPECT_EQ(chord_spoken_name(clip, 2), "Bdim, diminished seven, bar 1");
  EXPECT_EQ(chord_spoken_name(clip, 3), std::nullopt);
  // Bar numbers need the first beat and degrees need the key; lacking one drops that part alone.
  clip.first_beat_s.reset();
  EXPECT_EQ(chord_spoken_name(clip, 0), "A\u266F, flat seven");
  clip.first_beat_s = 0;
  clip.key.reset();
  EXPECT_EQ(chord_spoken_name(clip, 0), "A\u266F, bar 3");
}

TEST(AccessibleLabel, ElementsReadTheirStateAndPlainSpaces) {
  AppState app;
  Recording clip = chord_clip();
  clip.title = "Night\u00A0drive";
  // Trim points are fractions of the 10 s duration: 0.05 is 0.5 s and 0.795 is 7.95 s.
  clip.in_f = 0.05;
  clip.out_f = 0.795;  // 7.45 s
  clip.silence_start = 0.09;
  clip.key_alt = "A minor";
  clip.bpm_alt = 60;
  app.library.records = {clip};
  app.selected = 0;

  auto row = accessible_label(app, UiElement::indexed(UiKind::Row, 0));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->label, "Night drive, 0:07");
  EXPECT_EQ(row->role, platform::A11yRole::list_item);
  EXPECT_EQ(row->selected, true);
  EXPECT_FALSE(row->disabled);
  EXPECT_FALSE(accessible_label(app, UiElement::indexed(UiKind::Row, 1)));

  auto start = accessible_label(app, UiElement::handle(HandleSide::Start));
  ASSERT_TRUE(start);
  EXPECT_EQ(start->label, "Trim start, 0:00");  // 0.4 s before the silence start
  EXPECT_TRUE(start->adjustable);
  EXPECT_EQ(accessible_label(app, UiElement::of(UiKind::TempoAlt))->label,
            "Could be half time. Click to use 60 BPM");
  EXPECT_EQ(accessible_label(app, UiElement::of(UiKind::Record))->label, "Record");
  EXPECT_EQ(accessible_label(app, UiElement::of(UiKind::AutoTrim))->toggled, true);

  app.take.phase = TakePhase::delivering_audio;
  EXPECT_EQ(accessible_label(app, UiElement::of(UiKind::Record))->label, "Stop and keep");
  EXPECT_TRUE(accessible_label(app, UiElement::of(UiKind::Source))->disabled);
  EXPECT_TRUE(accessible_label(app, UiElement::indexed(UiKind::Row, 0))->disabled);

  for (UiKind none : {UiKind::ZoomRow, UiKind::Navigator, UiKind::WaveChord, UiKind::Scrim,
                      UiKind::RowMenuOutside, UiKind::Peek, UiKind::ToastCard, UiKind::AlertFirst,
                      UiKind::UpdateButton})
    EXPECT_FALSE(accessible_label(app, UiElement::of(none))) << kind_name(none);
}

}  // namespace
}  // namespace zib
