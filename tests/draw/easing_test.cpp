/*
 * Checks the curve function ease, the per-frame ease_animations and the helpers hover_fade and
 * pulse_curve against values worked out from their formulas. The animation tests share a pattern:
 * fill an AnimationInstants with the moments at which things happened, ask for the values at a
 * chosen moment, and compare them with ease at elapsed time over duration. The current time is an
 * argument, so nothing waits and results repeat. An optional value is empty outside its run, while
 * a plain value has a resting state it returns to.
 */
#include <gtest/gtest.h>

#include "draw/easing.h"
#include "state/app_state.h"

namespace zib {
namespace {

// Ten hours past the clock's zero, so negative offsets such as after(-10) still give positive
// instants.
const platform::Instant t0 = platform::Instant(std::chrono::hours(10));

// duration_cast drops whatever is finer than the clock's tick, one reason why eased values are
// compared with a tolerance.
platform::Instant after(double s) {
  return t0 +
         std::chrono::duration_cast<platform::Instant::duration>(std::chrono::duration<double>(s));
}

TEST(Easing, CurvesHitTheirKnownValues) {
  EXPECT_NEAR(ease(EASE_OUT, 0.5), 0.946079, 1e-6);
  EXPECT_NEAR(ease(EASE_FLASH, 0.5), 0.797153, 1e-6);
  EXPECT_NEAR(ease(EASE_OUT, 0), 0, 1e-9);
  EXPECT_NEAR(ease(EASE_OUT, 1), 1, 1e-9);
  // The overshooting curves peak near their stated maxima.
  struct Case {
    TimingCurve curve;
    double peak;
  };
  for (const Case& c : {Case{EASE_OVERSHOOT, 1.020}, Case{EASE_RELEASE, 1.143},
                        Case{EASE_SNAP, 1.110}, Case{EASE_TOAST, 1.0125}}) {
    double peak = 0;
    // Steps of 1/1000 can miss the exact top by a little, which the 1e-3 tolerance absorbs.
    // Starting from 0 is enough, as every peak listed is above 1.
    for (int i = 0; i <= 1000; ++i) peak = std::max(peak, ease(c.curve, i / 1000.0));
    EXPECT_NEAR(peak, c.peak, 1e-3) << c.curve.x1 << " " << c.curve.y1;
  }
}

// The same progress asked again, of the same curve or of another one with two of
// its three numbers in common, gives each curve's own value every time.
TEST(Easing, AProgressAskedAgainGivesEachCurveItsOwnValue) {
  // The three literal curves depart from 0.2, 0.8, 0.2 in one number each: the third, the second,
  // then the first. An answer remembered under only part of a curve's numbers would show up here
  // as a wrong value.
  const TimingCurve curves[] = {EASE_OUT, {0.2, 0.8, 0.45}, {0.2, 1.25, 0.2}, {0.25, 0.8, 0.2}};
  const double progress[] = {0, 0, 0.3, 0.3, 0.7};
  std::vector<double> first;
  for (const TimingCurve& c : curves) {
    for (double p : progress) first.push_back(ease(c, p));
  }
  // Results lie in blocks of five per curve, so 2, 7, 12 and 17 are the values at progress 0.3 of
  // curves 0 to 3. They must differ, or the comparison below could not tell the curves apart.
  EXPECT_NE(first[2], first[7]);
  EXPECT_NE(first[2], first[12]);
  EXPECT_NE(first[2], first[17]);
  // Curve by curve, then each progress through every curve in turn.
  for (std::size_t k = 0; k < std::size(progress); ++k) {
    // Here the curve changes while the progress stands still, the opposite of the first pass.
    // Equality is exact, because asking again has to give the very same double.
    for (std::size_t c = 0; c < std::size(curves); ++c)
      EXPECT_EQ(ease(curves[c], progress[k]), first[c * std::size(progress) + k]) << c << " " << k;
  }
}

// With no instant set, the current time has no influence: optionals stay empty and plain values
// take their resting state.
TEST(Easing, EmptyInstantsLeaveEveryValueAtRest) {
  AnimationInstants in;
  const AnimationValues v = ease_animations(in, 50, after(5));
  EXPECT_FALSE(v.record_glow || v.record_press || v.record_release || v.loop_fade ||
               v.loop_bounce || v.copied_flash || v.copied_fade || v.hint_fade || v.handles_fade ||
               v.new_clip || v.recorded_sweep);
  // 50 rows give 40 entries: the wave stops at 40 rows, while a shorter list gets one entry per
  // row.
  EXPECT_EQ(v.row_wave, std::vector<double>(40, 0.0));
  EXPECT_TRUE(v.row_hover_offset.empty());
  EXPECT_TRUE(v.element_hover.empty());
  EXPECT_EQ(v.pill_height, 48);
  EXPECT_EQ(v.snap_bounce, 1);
  EXPECT_EQ(v.nudge, 0);
  EXPECT_EQ(v.toast_opacity, 1);
  EXPECT_EQ(v.popover_opacity, 1);
  EXPECT_EQ(v.popover_scale, 1);
  EXPECT_EQ(v.list_opacity, 1);
  EXPECT_EQ(v.key_line_opacity, 1);
  EXPECT_EQ(v.toast_offset, 0);
  EXPECT_EQ(v.list_slide, 0);
}

TEST(Easing, TakeBeginningDrivesGlowPressWaveAndPill) {
  AnimationInstants in;
  in.take_began_at = t0;
  const AnimationValues v = ease_animations(in, 50, after(0.1));
  ASSERT_EQ(v.row_wave.size(), 40u);
  // The wave does not move all rows together: after 0.1 s row 0 is near 0.84 and row 6 is at 0.
  EXPECT_NEAR(v.row_wave[0], 0.84, 0.01);
  EXPECT_NEAR(v.row_wave[6], 0, 1e-9);
  ASSERT_TRUE(v.record_glow);
  EXPECT_NEAR(*v.record_glow, 1 - ease(EASE_OUT, 0.1 / 0.7), 1e-12);
  ASSERT_TRUE(v.record_press);
  // The press runs for 0.28 s from shift 2, scale 0.985 to shift 1, scale 1. As e overshoots 1 on
  // the way, the shift dips slightly below 1 and the scale rises slightly above 1 before they
  // settle.
  const double e = ease(EASE_OVERSHOOT, 0.1 / 0.28);
  EXPECT_NEAR(v.record_press->shift_px, 2 - e, 1e-12);
  EXPECT_NEAR(v.record_press->scale, 0.985 + 0.015 * e, 1e-12);
  // The pill overshoots to about 48.98 px on its way to 48.
  double pill_peak = 0;
  for (int i = 0; i < 320; ++i)
    pill_peak = std::max(pill_peak, ease_animations(in, 0, after(i / 1000.0)).pill_height);
  EXPECT_NEAR(pill_peak, 48.98, 0.01);
  // Gone once their durations have passed.
  const AnimationValues later = ease_animations(in, 0, after(0.7));
  EXPECT_FALSE(later.record_glow);
  EXPECT_FALSE(later.record_press);
  EXPECT_EQ(later.pill_height, 48);
}

// Both instants drive record_press. The beginning takes the shift from 2 to 1 and the end takes it
// from 1 to 0, so the beginning is played out first and the end picks up where it stopped.
TEST(Easing, PressFollowsTheBeginningWhileBothRun) {
  AnimationInstants in;
  in.take_began_at = t0;
  in.take_ended_at = after(0.05);
  const AnimationValues v = ease_animations(in, 0, after(0.1));
  ASSERT_TRUE(v.record_press);
  EXPECT_NEAR(v.record_press->shift_px, 2 - ease(EASE_OVERSHOOT, 0.1 / 0.28), 1e-12);
  // After the beginning's 0.28 s the end's rise takes over: shift 1 - y, scale 1.
  in.take_began_at = after(-1);
  // The take ended at 0.05, so at 0.2 its rise has run 0.15 s of 0.3 s. The beginning, now 1.2 s
  // old, no longer counts.
  const AnimationValues end = ease_animations(in, 0, after(0.2));
  ASSERT_TRUE(end.record_press);
  EXPECT_NEAR(end.record_press->shift_px, 1 - ease(EASE_OVERSHOOT, 0.15 / 0.3), 1e-12);
  EXPECT_EQ(end.record_press->scale, 1);
}

TEST(Easing, EntranceBounceAndFutureInstants) {
  AnimationInstants in;
  in.new_clip_at = {{"A", t0}};
  AnimationValues v = ease_animations(in, 0, t0);
  // Zero elapsed time is already part of the run: the entrance is present with its starting
  // values, offset -12 and opacity 0.
  ASSERT_TRUE(v.new_clip);
  EXPECT_EQ(v.new_clip->clip_id, "A");
  EXPECT_NEAR(v.new_clip->offset_px, -12, 1e-9);
  EXPECT_EQ(v.new_clip->opacity, 0);
  EXPECT_FALSE(ease_animations(in, 0, after(0.35)).new_clip);
  // An empty instant (animations off) shows nothing at all.
  in.new_clip_at = {{"A", std::nullopt}};
  EXPECT_FALSE(ease_animations(in, 0, t0).new_clip);

  in.loop_wrap_at = t0;
  // y = 0.5 falls at p where EASE_OUT gives 0.5; find it and check the dip.
  double lo = 0, hi = 1;
  // Sixty halvings narrow the interval to the limit of a double. The conditional picks which end
  // moves to the middle, which works because EASE_OUT rises throughout. lo is then turned into a
  // time with the bounce's 0.26 s.
  for (int i = 0; i < 60; ++i) (ease(EASE_OUT, (lo + hi) / 2) < 0.5 ? lo : hi) = (lo + hi) / 2;
  v = ease_animations(in, 0, after(lo * 0.26));
  ASSERT_TRUE(v.loop_bounce);
  EXPECT_NEAR(*v.loop_bounce, 0.4, 1e-6);

  // An instant in the future stands at its start.
  in.toast_card_at = after(1);
  v = ease_animations(in, 0, t0);
  // The elapsed time would be -1 s; held at 0 it gives the offset (1 - 0) * 10.
  EXPECT_NEAR(v.toast_offset, 10, 1e-9);
  EXPECT_NEAR(v.toast_opacity, 0, 1e-9);
}

TEST(Easing, ToastOpacityIsClampedWhileItsOffsetOvershoots) {
  AnimationInstants in;
  in.toast_card_at = t0;
  double min_offset = 10;
  for (int i = 0; i < 320; ++i) {
    const AnimationValues v = ease_animations(in, 0, after(i / 1000.0));
    EXPECT_LE(v.toast_opacity, 1);
    min_offset = std::min(min_offset, v.toast_offset);
  }
  // The offset is (1 - y) * 10, so the curve's peak of 1.0125 carries it to -0.125, past its
  // resting place at 0.
  EXPECT_NEAR(min_offset, -0.125, 0.002);
}

TEST(Easing, HoverFadesRiseAndFall) {
  const UiElement record = UiElement::of(UiKind::Record);
  // Without an instant there is nothing to ease, so the fade is at its end straight away: 1 when
  // hovered, 0 when not.
  EXPECT_EQ(hover_fade(record, std::nullopt, true, t0).quick, 1);
  EXPECT_EQ(hover_fade(record, std::nullopt, false, t0).slow, 0);
  // The two fades share a start but not a duration: quick takes 0.12 s, so 0.06 is its midpoint,
  // and slow takes 0.18 s.
  const HoverFade rising = hover_fade(record, t0, true, after(0.06));
  EXPECT_NEAR(rising.quick, ease(EASE_OUT, 0.5), 1e-12);
  EXPECT_NEAR(rising.slow, ease(EASE_OUT, 0.06 / 0.18), 1e-12);
  EXPECT_EQ(hover_fade(record, t0, true, after(0.2)).slow, 1);
  EXPECT_NEAR(hover_fade(record, t0, false, after(0.06)).quick, 1 - ease(EASE_OUT, 0.5), 1e-12);

  AnimationInstants in;
  in.hover = record;
  in.hover_at = t0;
  in.unhover = std::nullopt;  // nothing was left: no second entry
  in.unhover_at = t0;
  EXPECT_EQ(ease_animations(in, 0, after(0.05)).element_hover.size(), 1u);
}

TEST(Easing, PulseRisesToOneAndAHalfThenDipsBelowZero) {
  EXPECT_EQ(pulse_curve(false, 0.1), 0);
  // The curve takes progress from 0 to 1, not seconds. It peaks at 0.2, swings below zero and is
  // back at 0 at the end.
  EXPECT_NEAR(pulse_curve(true, 0.2), 1.5, 1e-9);
  double lowest = 1;
  for (int i = 200; i <= 1000; ++i) lowest = std::min(lowest, pulse_curve(true, i / 1000.0));
  EXPECT_LT(lowest, 0);
  EXPECT_NEAR(pulse_curve(true, 1.0), 0, 1e-9);
  // The nudge squeezes the whole pulse into 0.36 s.
  AnimationInstants in;
  in.take_began_at = t0;
  // 0.072 / 0.36 = 0.2, the progress at which the pulse peaks.
  EXPECT_NEAR(ease_animations(in, 0, after(0.072)).nudge, 1.5, 1e-6);
  EXPECT_EQ(ease_animations(in, 0, after(0.36)).nudge, 0);
}

}  // namespace
}  // namespace zib

namespace zib {
namespace {

// Every optional value: present just before its duration ends, gone at it, and
// at its midpoint the value its formula gives.
TEST(Easing, EachOptionalValueRunsForItsDurationOnItsCurve) {
  using Field = std::optional<double> (*)(const AnimationValues&);
  // One row per value: the instant that starts it, its duration and curve, how to read it from the
  // result, and the value expected for eased progress y. The readers and formulas are plain
  // function pointers, so the lambdas in the table must not capture anything.
  struct Case {
    const char* name;
    std::optional<platform::Instant> AnimationInstants::*instant;
    double duration_s;
    TimingCurve curve;
    Field field;
    double (*formula)(double y);
    bool flag = false;  // loop_flag / handles_marked
  };
  // Plain values are wrapped in an optional to fit Field. A value whose direction depends on a
  // flag, such as loop_fade, has one row for each direction.
  const Case cases[] = {
      {"record_glow", &AnimationInstants::take_began_at, 0.7, EASE_OUT,
       [](const AnimationValues& v) { return v.record_glow; }, [](double y) { return 1 - y; }},
      {"record_release", &AnimationInstants::record_release_at, 0.24, EASE_RELEASE,
       [](const AnimationValues& v) { return v.record_release; }, [](double y) { return y; }},
      {"loop_fade on", &AnimationInstants::loop_toggled_at, 0.2, EASE_OUT,
       [](const AnimationValues& v) { return v.loop_fade; }, [](double y) { return y; }, true},
      {"loop_fade off", &AnimationInstants::loop_toggled_at, 0.2, EASE_OUT,
       [](const AnimationValues& v) { return v.loop_fade; }, [](double y) { return 1 - y; }},
      {"copied_flash", &AnimationInstants::copied_at, 0.45, EASE_FLASH,
       [](const AnimationValues& v) { return v.copied_flash; }, [](double y) { return y; }},
      {"copied_fade", &AnimationInstants::copied_plain_at, 0.6, EASE_OUT,
       [](const AnimationValues& v) { return v.copied_fade; }, [](double y) { return 1 - y; }},
      {"hint_fade", &AnimationInstants::hint_shown_at, 0.16, EASE_OUT,
       [](const AnimationValues& v) { return v.hint_fade; }, [](double y) { return y; }},
      {"handles marked", &AnimationInstants::handles_marked_at, 0.08, EASE_OUT,
       [](const AnimationValues& v) { return v.handles_fade; }, [](double y) { return 1 - y; },
       true},
      {"handles unmarked", &AnimationInstants::handles_marked_at, 0.15, EASE_OUT,
       [](const AnimationValues& v) { return v.handles_fade; }, [](double y) { return y; }},
      {"snap_bounce", &AnimationInstants::snap_at, 0.24, EASE_SNAP,
       [](const AnimationValues& v) { return std::optional(v.snap_bounce); },
       [](double y) { return 2.4 - 1.4 * y; }},
      {"toast_offset", &AnimationInstants::toast_card_at, 0.32, EASE_TOAST,
       [](const AnimationValues& v) { return std::optional(v.toast_offset); },
       [](double y) { return (1 - y) * 10; }},
      {"popover_lift", &AnimationInstants::popover_open_at, 0.2, EASE_OUT,
       [](const AnimationValues& v) { return std::optional(v.popover_lift); },
       [](double y) { return (1 - y) * 6; }},
      {"popover_scale", &AnimationInstants::popover_open_at, 0.2, EASE_OUT,
       [](const AnimationValues& v) { return std::optional(v.popover_scale); },
       [](double y) { return 0.985 + 0.015 * y; }},
      {"waveform_scale", &AnimationInstants::clip_switch_at, 0.16, EASE_OUT,
       [](const AnimationValues& v) { return std::optional(v.waveform_scale); },
       [](double y) { return 0.95 + 0.05 * y; }},
      {"waveform_opacity", &AnimationInstants::clip_switch_at, 0.16, EASE_OUT,
       [](const AnimationValues& v) { return std::optional(v.waveform_opacity); },
       [](double y) { return 0.8 + 0.2 * y; }},
      {"list_slide", &AnimationInstants::list_toggled_at, 0.18, EASE_OUT,
       [](const AnimationValues& v) { return std::optional(v.list_slide); },
       [](double y) { return (1 - y) * 8; }},
      {"pill_height", &AnimationInstants::take_began_at, 0.32, EASE_OVERSHOOT,
       [](const AnimationValues& v) { return std::optional(v.pill_height); },
       [](double y) { return 48 * y; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh instants for each row, so that only the one under test is running.
    AnimationInstants in;
    in.*c.instant = t0;
    in.loop_flag = in.handles_marked = c.flag;
    const auto mid = c.field(ease_animations(in, 0, after(c.duration_s / 2)));
    ASSERT_TRUE(mid);
    // Half the time is not half the way: for snap_bounce the value is 2.4 - 1.4 * ease(EASE_SNAP,
    // 0.5), not the 1.7 a straight line would give.
    EXPECT_NEAR(*mid, c.formula(ease(c.curve, 0.5)), 1e-9);
    EXPECT_TRUE(c.field(ease_animations(in, 0, after(c.duration_s * 0.999))));
    // At the end: absent, or the plain value's resting state (its formula at 1).
    const auto end = c.field(ease_animations(in, 0, after(c.duration_s)));
    // An optional that is gone passes here. A wrapped plain value has to be at rest, for instance
    // 2.4 - 1.4 * 1 = 1 for snap_bounce.
    if (end) {
      EXPECT_NEAR(*end, c.formula(1), 1e-12);
    }
  }
}

TEST(Easing, KeyLineWaitsThenSlidesIn) {
  AnimationInstants in;
  in.take_ended_at = t0;
  // The line waits 0.07 s and then runs for 0.26 s. At 0.05 it is still waiting, at 0.2 it has
  // done 0.13 of 0.26, and at 0.33 it is finished.
  EXPECT_NEAR(ease_animations(in, 0, after(0.05)).key_line_opacity, 0, 1e-9);
  EXPECT_NEAR(ease_animations(in, 0, after(0.05)).key_line_slide, 2, 1e-9);
  const AnimationValues mid = ease_animations(in, 0, after(0.07 + 0.13));
  EXPECT_NEAR(mid.key_line_opacity, ease(EASE_OUT, 0.5), 1e-9);
  EXPECT_NEAR(mid.key_line_slide, (1 - ease(EASE_OUT, 0.5)) * 2, 1e-9);
  // The later of two instants holds the line back.
  in.take_began_at = after(-10);
  // The beginning is 10 s old and on its own would have let the line finish long ago, so a 0 here
  // means that take_ended_at decides.
  EXPECT_NEAR(ease_animations(in, 0, after(0.05)).key_line_opacity, 0, 1e-9);
  EXPECT_EQ(ease_animations(in, 0, after(0.33)).key_line_opacity, 1);
}

TEST(Easing, RowHoverOffsetsAndRecordedSweep) {
  AnimationInstants in;
  in.row_hover = 3;
  in.row_hover_at = t0;
  in.row_unhover = 2;
  in.row_unhover_at = t0;
  in.take_clip_at = {{"T", t0}};
  const AnimationValues v = ease_animations(in, 5, after(0.09));
  // The hovered row comes first, then the row just left. A shift of 3 px takes 0.18 s, so 0.09 is
  // the midpoint for both, one rising from 0 and the other falling from 3.
  ASSERT_EQ(v.row_hover_offset.size(), 2u);
  EXPECT_EQ(v.row_hover_offset[0].index, 3u);
  EXPECT_NEAR(v.row_hover_offset[0].shift_px, 3 * ease(EASE_OUT, 0.5), 1e-9);
  EXPECT_EQ(v.row_hover_offset[1].index, 2u);
  EXPECT_NEAR(v.row_hover_offset[1].shift_px, 3 * (1 - ease(EASE_OUT, 0.5)), 1e-9);
  ASSERT_TRUE(v.recorded_sweep);
  EXPECT_EQ(v.recorded_sweep->clip_id, "T");
  EXPECT_NEAR(v.recorded_sweep->fraction, ease(EASE_OUT, 0.09 / 0.42), 1e-9);
  // Settled rows keep their entries at full shift; the sweep is over.
  const AnimationValues later = ease_animations(in, 5, after(1));
  EXPECT_EQ(later.row_hover_offset[0].shift_px, 3);
  EXPECT_EQ(later.row_hover_offset[1].shift_px, 0);
  EXPECT_FALSE(later.recorded_sweep);
  EXPECT_EQ(later.row_wave.size(), 5u);
}

}  // namespace
}  // namespace zib
