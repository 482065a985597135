/*
 * Paints the counter card for one of several states, tested in order. A take_status other than 2
 * shows the elapsed time, the reels and the live key and tempo; an empty library shows a zero in
 * the secondary colour; no clip draws nothing. A selected clip shows its time and, unless a silent
 * notice is up, its key and tempo, which share the slide and fade of the live line.
 */
#include "draw/counter.h"

#include <cmath>
#include <numbers>

#include "draw/helpers.h"
#include "draw/palette.h"
#include "draw/time_labels.h"

namespace zib {

namespace {

void draw_reel(DisplayList& list, double cx, double angle_rad, Rgba color) {
  // Two circles filled with the even-odd rule leave a ring 1 px wide. The spoke ends at 19.5, the
  // middle of that ring.
  Path ring = circle_path({cx, 150}, 20);
  const Path inner = circle_path({cx, 150}, 19);
  ring.insert(ring.end(), inner.begin(), inner.end());
  push_fill_path(list, FillRule::EvenOdd, color, ring);
  const double dx = 19.5 * std::cos(angle_rad), dy = 19.5 * std::sin(angle_rad);
  StrokeStyle stroke;
  stroke.width = 1;
  stroke.miter_limit = 4;
  stroke.join = LineJoin::Round;
  stroke.start_cap = stroke.end_cap = LineCap::Round;
  const Path spoke{PathElement::move_to({cx - dx, 150 - dy}),
                   PathElement::line_to({cx + dx, 150 + dy})};
  push_stroke_path(list, stroke, color, spoke);
}

// The key line slides and fades with the take's start and end.
template <typename Draw>
void with_key_line_motion(DisplayList& list, const FrameView& view, Draw draw) {
  // The transform is saved and put back, and the fade layer is popped under the same condition
  // that pushed it; otherwise later drawing would be shifted or faded too.
  const Affine previous = list.current;
  list.current = previous * Affine::translate(view.anim.key_line_slide, 0);
  const bool fade = view.anim.key_line_opacity < 0.999;
  if (fade) push_fade_layer(list, view.anim.key_line_opacity);
  draw();
  if (fade) list.commands.emplace_back(PopLayer{});
  list.current = previous;
}

}  // namespace

// The reels ease back to -6 degrees in the first 0.15 s (-4.5 at 0.075 s), speed up until 3 s,
// then turn at 60 degrees a second. The pieces meet at -6 and 79.5 degrees, and the speed at 3 s
// is already 60, so changing one constant alone makes the reels jump or jerk.
double reel_angle_deg(double seconds, bool animations_off) {
  const double h = animations_off ? 0 : seconds;
  if (h <= 0) return 0;
  if (h < 0.15) {
    const double u = 1 - h / 0.15;
    return -6 * (1 - u * u);
  }
  if (h < 3) return 10.526315789473683 * (h - 0.15) * (h - 0.15) - 6;
  return 60 * (h - 3) + 79.5;
}

double clip_counter_seconds(const FrameView& view, const Recording& clip) {
  // The position counts from the start of the whole clip, so the trimmed head is taken off: 5 s
  // into a 10 s clip with in_f 0.2 reads 3 s.
  if (view.position_known) return view.position_s - clip.duration * clip.in_f;
  return (clip.out_f - clip.in_f) * clip.duration;
}

void draw_counter(DisplayList& list, TextEngine& text, std::vector<HitRegion>& regions,
                  const FrameView& view, double x, double right_edge, bool empty_library,
                  const Recording* clip) {
  const Rgba secondary = secondary_text(view.high_contrast);
  if (view.take_status != 2) {
    const double t = std::max(view.take_elapsed_s, 0.0);
    draw_time(list, text, x, t, TEXT, TEXT_DISABLED);
    const double angle = reel_angle_deg(t, view.animations_off) * std::numbers::pi / 180;
    // Measuring a fixed text keeps the reels still while the digits change. Their centres lie 52
    // and 100 px past it, leaving 8 px between the rings.
    const double w0 = text_width(text, "0:00.0", STYLE_COUNTER);
    draw_reel(list, x + w0 + 32 + 20, angle, secondary);
    draw_reel(list, x + w0 + 32 + 68, angle, secondary);
    const LiveKeyTempo live{view.live_bpm,      view.live_bpm_at_s, view.live_key,
                            view.live_key_at_s, view.clock_s,       view.animations_off};
    with_key_line_motion(list, view, [&] { draw_live_key_tempo(text, list, right_edge, live); });
    return;
  }
  if (empty_library) {
    draw_time(list, text, x, 0, secondary, secondary);
    return;
  }
  if (!clip) return;
  draw_time(list, text, x, clip_counter_seconds(view, *clip), TEXT, TEXT_DISABLED);
  if (view.silent_notice) return;
  const ClipKeyTempo values{clip->bpm, clip->bpm_alt, clip->key, clip->key_alt};
  with_key_line_motion(list, view,
                       [&] { draw_key_tempo(text, list, regions, view, right_edge, values); });
}

}  // namespace zib
