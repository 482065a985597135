/*
 * Turns stored animation instants and one frame time into the eased numbers that frame draws with.
 * ease_animations passes many instants through running, which yields nothing once the duration is
 * over, so a value then keeps its resting default or stays absent. Hover fades, pulses, the row
 * wave and the clip entrance measure their time directly, since they need a delay, a second phase
 * or a settled end value. The curves rest on ease, whose one memory is its last answer per thread,
 * which does not change results.
 */
#include "draw/easing.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "state/app_state.h"

namespace zib {

// A curve with y1 above 1 runs past 1 before it settles, which is why opacities taken from such a
// curve are clamped.
double ease(const TimingCurve& curve, double p) {
  // The list rows the take's wave has not reached yet all ask for the same
  // progress in one frame: the last answer is given again.
  thread_local TimingCurve last_curve{NAN, NAN, NAN};
  // NAN equals nothing, itself included, so the first call on a thread fails the comparison and
  // computes.
  thread_local double last_p = NAN, last_value = 0;
  if (p == last_p && curve.x1 == last_curve.x1 && curve.y1 == last_curve.y1 &&
      curve.x2 == last_curve.x2)
    return last_value;
  double lo = 0, hi = 1;
  // x grows with the parameter while x1 and x2 lie in 0..1, so halving closes in on the one m
  // whose x is p. At p = 0 the result is a hair above 0, not exactly 0.
  for (int i = 0; i < 40; ++i) {
    const double m = (lo + hi) / 2;
    const double x =
        3 * (1 - m) * (1 - m) * m * curve.x1 + 3 * (1 - m) * m * m * curve.x2 + m * m * m;
    if (x < p) {
      lo = m;
    } else {
      hi = m;
    }
  }
  const double t = (lo + hi) / 2;
  last_curve = curve, last_p = p;
  last_value = 3 * (1 - t) * (1 - t) * t * curve.y1 + 3 * (1 - t) * t * t + t * t * t;
  return last_value;
}

double elapsed_s(platform::Instant instant, platform::Instant now) {
  if (instant >= now) return 0;
  return std::chrono::duration<double>(now - instant).count();
}

namespace {

// The eased progress of an animation of `duration_s` from `at`, while it runs.
std::optional<double> running(std::optional<platform::Instant> at, double duration_s,
                              const TimingCurve& curve, platform::Instant now) {
  if (!at) return std::nullopt;
  const double e = elapsed_s(*at, now);
  // At exactly the duration the animation counts as over, and the caller's resting value takes the
  // place of the curve's end.
  if (e >= duration_s) return std::nullopt;
  return ease(curve, std::min(std::max(e, 0.0) / duration_s, 1.0));
}

double clamp01(double v) {
  return std::clamp(v, 0.0, 1.0);
}

// The live key line's progress after one take instant: hidden for 0.07 s, then 0.26 s in.
double key_line_progress(std::optional<platform::Instant> at, platform::Instant now) {
  if (!at) return 1;
  // 0.20 s after the instant e is 0.13 and the progress 0.5; before 0.07 s e is negative and is
  // held at 0 below.
  const double e = elapsed_s(*at, now) - 0.07;
  if (e >= 0.26) return 1;
  return ease(EASE_OUT, std::max(e, 0.0) / 0.26);
}

double nudge_amplitude(std::optional<platform::Instant> at, platform::Instant now) {
  const bool active = at && elapsed_s(*at, now) < 0.36;
  // The pulse gets a fraction of 0.36 s, so its rise to 1.5 ends after 0.072 s.
  return pulse_curve(active, at ? elapsed_s(*at, now) / 0.36 : 0);
}

}  // namespace

HoverFade hover_fade(const UiElement& element, std::optional<platform::Instant> at, bool entered,
                     platform::Instant now) {
  double slow = 1, quick = 1;
  if (at) {
    const double e = std::max(elapsed_s(*at, now), 0.0);
    // 0.12 s after the instant quick has finished while slow is two thirds through its time.
    slow = e >= 0.18 ? 1 : ease(EASE_OUT, e / 0.18);
    quick = e >= 0.12 ? 1 : ease(EASE_OUT, e / 0.12);
  }
  if (!entered) {
    slow = 1 - slow;
    quick = 1 - quick;
  }
  return {element, slow, quick};
}

double pulse_curve(bool active, double t) {
  if (!active) return 0;
  // Both branches meet at 1.5 when t is 0.2, so the pulse has no jump there.
  if (t < 0.2) return 1.5 * ease(EASE_IN, std::clamp(t / 0.2, 0.0, 1.0));
  return 1.5 * (1 - ease(EASE_OVERSHOOT, std::clamp((t - 0.2) / 0.8, 0.0, 1.0)));
}

AnimationValues ease_animations(const AnimationInstants& in, std::size_t count,
                                platform::Instant now) {
  AnimationValues v;
  if (auto y = running(in.take_began_at, 0.7, EASE_OUT, now)) v.record_glow = 1 - *y;
  if (auto e = running(in.take_began_at, 0.28, EASE_OVERSHOOT, now)) {
    // The shift goes from 2 to 1 at a start and from 1 to 0 at an end; a start still running wins
    // over an end.
    v.record_press = RecordPress{2 - *e, 0.985 + 0.015 * *e};
  } else if (auto y = running(in.take_ended_at, 0.3, EASE_OVERSHOOT, now)) {
    v.record_press = RecordPress{1 - *y, 1};
  }
  v.record_release = running(in.record_release_at, 0.24, EASE_RELEASE, now);
  if (auto y = running(in.loop_toggled_at, 0.2, EASE_OUT, now))
    v.loop_fade = in.loop_flag ? *y : 1 - *y;
  if (auto y = running(in.loop_wrap_at, 0.26, EASE_OUT, now))
    v.loop_bounce = 1 + 0.6 * std::sin(-std::numbers::pi * *y);
  v.copied_flash = running(in.copied_at, 0.45, EASE_FLASH, now);
  if (auto y = running(in.copied_plain_at, 0.6, EASE_OUT, now)) v.copied_fade = 1 - *y;
  v.hint_fade = running(in.hint_shown_at, 0.16, EASE_OUT, now);
  if (auto y = running(in.handles_marked_at, in.handles_marked ? 0.08 : 0.15, EASE_OUT, now))
    v.handles_fade = in.handles_marked ? 1 - *y : *y;

  // A hovered row keeps its full 3 px after the 0.18 s, as value_or(1) stands in for the finished
  // curve; the row left behind ends at 0.
  if (in.row_hover) {
    v.row_hover_offset.push_back(
        {*in.row_hover, 3 * running(in.row_hover_at, 0.18, EASE_OUT, now).value_or(1)});
  }
  if (in.row_unhover) {
    v.row_hover_offset.push_back(
        {*in.row_unhover, 3 * (1 - running(in.row_unhover_at, 0.18, EASE_OUT, now).value_or(1))});
  }

  const std::size_t rows = std::min<std::size_t>(count, 40);
  v.row_wave.assign(rows, 0.0);
  if (in.take_began_at) {
    const double since = elapsed_s(*in.take_began_at, now);
    for (std::size_t i = 0; i < rows; ++i) {
      // Row 39 waits 0.43 s and is done at 0.73 s. The sine takes a row out to 1 and back to 0.
      const double e = since - (0.04 + 0.01 * double(i));
      if (e < 0.3)
        v.row_wave[i] = std::sin(std::numbers::pi * ease(EASE_OUT, std::max(e, 0.0) / 0.3));
    }
  }

  if (in.hover) v.element_hover.push_back(hover_fade(*in.hover, in.hover_at, true, now));
  if (in.unhover) v.element_hover.push_back(hover_fade(*in.unhover, in.unhover_at, false, now));

  if (in.new_clip_at && in.new_clip_at->second) {
    const double e = elapsed_s(*in.new_clip_at->second, now);
    if (e < 0.35) {
      const double p = std::max(e, 0.0) / 0.35;
      const double y = ease(EASE_OUT, p);
      // The offset runs from -12 to 1 at y = 0.7, then back to 0; opacity follows the uneased p
      // and is full after 0.245 s.
      const double offset = y < 0.7 ? y * 13 / 0.7 - 12 : (y - 0.7) / -0.3 + 1;
      v.new_clip = NewClipEntrance{in.new_clip_at->first, offset, std::min(p / 0.7, 1.0)};
    }
  }
  if (in.take_clip_at && in.take_clip_at->second) {
    if (auto y = running(in.take_clip_at->second, 0.42, EASE_OUT, now))
      v.recorded_sweep = RecordedSweep{in.take_clip_at->first, *y};
  }

  if (auto y = running(in.toast_card_at, 0.32, EASE_TOAST, now)) {
    v.toast_offset = (1 - *y) * 10;
    v.toast_opacity = clamp01(*y);
  }
  if (auto y = running(in.popover_open_at, 0.2, EASE_OUT, now)) {
    v.popover_lift = (1 - *y) * 6;
    v.popover_scale = 0.985 + 0.015 * *y;
    v.popover_opacity = clamp01(*y);
  }
  if (auto y = running(in.clip_switch_at, 0.16, EASE_OUT, now)) {
    v.waveform_scale = 0.95 + 0.05 * *y;
    v.waveform_opacity = 0.8 + 0.2 * *y;
  }
  v.nudge =
      std::max(nudge_amplitude(in.take_began_at, now), nudge_amplitude(in.take_ended_at, now));
  // The smaller progress wins, so a take's end hides the line again although its start finished
  // long ago.
  const double b =
      std::min(key_line_progress(in.take_began_at, now), key_line_progress(in.take_ended_at, now));
  v.key_line_slide = (1 - b) * 2;
  v.key_line_opacity = clamp01(b);
  if (auto y = running(in.take_began_at, 0.32, EASE_OVERSHOOT, now)) v.pill_height = 48 * *y;
  if (auto y = running(in.snap_at, 0.24, EASE_SNAP, now)) v.snap_bounce = 2.4 - 1.4 * *y;
  if (auto y = running(in.list_toggled_at, 0.18, EASE_OUT, now)) {
    v.list_slide = (1 - *y) * 8;
    v.list_opacity = clamp01(*y);
  }
  return v;
}

}  // namespace zib
