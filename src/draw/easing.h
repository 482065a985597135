// The animation clock of the main window: every animation runs on an instant
// stored in the application state, and each frame turns the time since each
// instant into eased values. Nothing here keeps state or reads a clock: the
// frame's one instant ("frame now") is passed in, so a frame's values all agree
// and a late frame simply jumps ahead.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/event_loop.h"
#include "ui/ui_element.h"

namespace zib {

struct AnimationInstants;

// cubic-bezier(x1, y1, x2, 1): a timing curve from (0, 0) to (1, 1).
struct TimingCurve {
  double x1, y1, x2;
};

inline constexpr TimingCurve EASE_OUT{0.2, 0.8, 0.2};
inline constexpr TimingCurve EASE_OVERSHOOT{0.25, 1.25, 0.45};
inline constexpr TimingCurve EASE_RELEASE{0.3, 1.7, 0.5};
inline constexpr TimingCurve EASE_SNAP{0.2, 1.6, 0.4};
inline constexpr TimingCurve EASE_TOAST{0.2, 1.2, 0.4};
inline constexpr TimingCurve EASE_FLASH{0.3, 0, 0.2};
inline constexpr TimingCurve EASE_IN{0.5, 0, 1};  // the rise of a pulse

// The curve's value at progress p (0..1), its parameter found by 40 bisection steps.
double ease(const TimingCurve& curve, double p);

// Seconds from `instant` to `now`; an instant after now counts as 0.
double elapsed_s(platform::Instant instant, platform::Instant now);

// One hover fade: how far `element` is hovered, over 0.18 s (slow) and 0.12 s (quick).
struct HoverFade {
  UiElement element;
  double slow = 0, quick = 0;
};

// The fade of the element entered (rising to 1) or left (falling to 0) at `at`;
// without an instant it stands at its end.
HoverFade hover_fade(const UiElement& element, std::optional<platform::Instant> at, bool entered,
                     platform::Instant now);

// A pulse t seconds after it started: up to 1.5 in 0.2 s, back over 0.8 s with
// a slight dip below 0; 0 when not active.
double pulse_curve(bool active, double t);

struct RecordPress {
  double shift_px = 0, scale = 1;
};
struct RowOffset {
  std::size_t index = 0;
  double shift_px = 0;
};
struct NewClipEntrance {
  std::string clip_id;
  double offset_px = 0, opacity = 1;
};
struct RecordedSweep {
  std::string clip_id;
  double fraction = 1;
};

// A frame's eased values. Optional ones are present only while their animation
// runs; the plain ones sit at their resting values otherwise.
struct AnimationValues {
  std::optional<double> record_glow;  // 1 falling to 0 over 0.7 s after a take began
  std::optional<RecordPress> record_press;
  std::optional<double> record_release;
  std::optional<double> loop_fade;
  std::optional<double> loop_bounce;
  std::optional<double> copied_flash;
  std::optional<double> copied_fade;
  std::optional<double> hint_fade;
  std::optional<double> handles_fade;
  std::vector<RowOffset> row_hover_offset;
  std::vector<double> row_wave;  // one per list position, at most 40
  std::vector<HoverFade> element_hover;
  std::optional<NewClipEntrance> new_clip;
  std::optional<RecordedSweep> recorded_sweep;
  double toast_offset = 0, toast_opacity = 1;
  double popover_lift = 0, popover_scale = 1, popover_opacity = 1;
  double waveform_scale = 1, waveform_opacity = 1;
  double nudge = 0;  // px the whole main view moves down
  double key_line_slide = 0, key_line_opacity = 1;
  double pill_height = 48;
  double snap_bounce = 1;
  double list_slide = 0, list_opacity = 1;
};

// Eases every instant at `now`; `count` is the number of clips in the list.
AnimationValues ease_animations(const AnimationInstants& instants, std::size_t count,
                                platform::Instant now);

}  // namespace zib
