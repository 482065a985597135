/*
 * Works out where times belong under the waveform and draws them with the trim handles' regions
 * and pills. draw_ruler_and_handles drives it: ruler_labels picks the zoomed or the unzoomed
 * labelling, and musical_length supplies the text the pills share. Label and handle positions are
 * pixels from the timeline's left edge until the drawing code adds that edge. Clip positions are
 * fractions of the whole duration, while displayed times count from where the sound starts.
 */
#include "draw/ruler.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/numeric.h"
#include "draw/helpers.h"
#include "draw/palette.h"
#include "draw/timeline_geometry.h"

namespace zib {

namespace {

// The room reserved for one label in the unzoomed ruler, whatever its text measures. The 18 px in
// the collision tests is half of it.
constexpr double kBox = 36;
constexpr TextStyle kPillStyle{20, 16, 0, true};

// x is in px from the timeline's left edge; seconds count from the start of the clip, not of the
// sound.
struct BarLine {
  double x, seconds;
};

// Every bar line of the grid inside [0, max_x].
std::vector<BarLine> bar_lines(const ClipViewMapping& m, const GridLines& grid, double max_x,
                               double duration) {
  std::vector<BarLine> lines;
  const std::int64_t last = last_grid_line(grid);
  for (std::int64_t k = 0; k <= last; ++k) {
    if (!is_bar_line(grid, k)) continue;
    const double at = grid.first + double(k) * grid.spacing;
    // Moves left by half a 5-px column and rounds to a whole pixel. A line left of the timeline is
    // held at 0 rather than dropped.
    const double x = std::max(0.0, std::round(fraction_px(m, at) - 2.5));
    if (x > max_x) break;  // lines only move right
    lines.push_back({x, at * duration});
  }
  return lines;
}

// Puts "0:00" at the sound's start and the sound's length at its end, then fills the space between
// with seconds or bar lines. box_end is the right end of the space already used, so labels have to
// be placed from left to right.
void unzoomed_labels(std::vector<RulerLabel>& out, const Recording& clip, const ClipViewMapping& m,
                     const std::optional<GridLines>& grid, double tw) {
  const double duration = clip.duration;
  const double s = m.sound_start, e = m.sound_end;
  double xs = trim_edge_px(m, grid, clip.silence_start, true);
  // Keeps the whole 36-px box of "0:00" on the timeline even when the sound starts near the right
  // end.
  xs = std::max(0.0, std::min(xs, tw - kBox));
  const double end_px = trim_edge_px(m, grid, 1 - clip.silence_end, false);
  const double xe = std::min(std::min(end_px, tw - 1) + 1, tw);
  out.push_back({"0:00", xs, 0});
  double box_end = xs + kBox;

  if (!grid) {
    // A clip of 25 s gets a label every 5 s.
    const double step = duration <= 12 ? 2 : duration <= 30 ? 5 : 10;
    const bool trimmed = m.sound_view;
    for (int k = 1;; ++k) {
      const double t = s * duration + k * step;
      // The small tolerance keeps a tick that rounding pushes just past the end. In the sound view
      // the ticks also stop where the sound does.
      if (t > duration + 1e-6 || (trimmed && t > e * duration)) break;
      const double x = fraction_px(m, t / duration);
      // Needs 6 px to the previous box and 56 px to the final label's box. With box_end at 36 and
      // xe at 400, x must lie between 60 and 290.
      if (x - 18 >= box_end + 6 && (xe - kBox) - (x + 18) >= 56)
        out.push_back({mm_ss(sat_cast<std::int64_t>(std::round(k * step))), x, 1});
      // Moves on even when the tick got no label, so the next one is measured against this tick
      // either way.
      box_end = x + 18;
    }
  } else {
    const std::vector<BarLine> lines = bar_lines(m, *grid, tw, duration);
    const double d =
        lines.size() >= 2 ? lines[1].x - lines[0].x : std::numeric_limits<double>::infinity();
    // Lines that round onto one pixel give no spacing to label by.
    if (d > 0) {
      std::size_t every = 1;
      while (double(every) * d < 112 && every < (std::size_t(1) << 40)) every *= 2;
      for (std::size_t j = 0; j < lines.size(); j += every) {
        const double x = lines[j].x;
        // b is the left edge of a box centred on the line and kept on the timeline; t moves it
        // right if the previous label is in the way.
        const double b = std::max(0.0, std::min(x - 18, tw - kBox));
        const double t = std::max(box_end + 6, b);
        // A box pushed aside may start at most 2 px right of its line. With box_end at 36, a line
        // at 50 gets its box at 42, while a line at 0 would also need 42 and is skipped.
        if (t <= x + 2 && t <= tw - kBox && (xe - kBox) - (t + kBox) >= 56) {
          const std::string label =
              mm_ss(sat_cast<std::int64_t>(std::round(lines[j].seconds - s * duration)));
          // Exact comparison works because max returns one of its arguments unchanged. An unmoved
          // label is centred in its box, a moved one starts at the box's left edge.
          if (t == b)
            out.push_back({label, t + 18, 1});
          else
            out.push_back({label, t, 0});
          box_end = t + kBox;
        }
      }
    }
  }
  // Left out when it would come within 6 px of "0:00". silence_end is measured back from the
  // clip's end, so 10 s with silences of 0.1 and 0.2 reads 0:07.
  if (xe - kBox >= xs + kBox + 6) {
    const double span = duration * ((1 - clip.silence_end) - clip.silence_start);
    out.push_back({mm_ss(sat_cast<std::int64_t>(std::round(span))), xe, 2});
  }
}

void zoomed_labels(std::vector<RulerLabel>& out, const Recording& clip, const ClipViewMapping& m,
                   double tw) {
  const double duration = clip.duration;
  // The visible window as fractions of the clip: it starts at the offset and is 1 / scale wide.
  const double ws = m.offset, we = m.offset + 1 / m.scale;
  const double seconds = (we - ws) * duration;
  // Written as a negation so that NaN returns here too.
  if (!(seconds > 0)) return;
  const double px_per_s = 5 * double(m.columns) / seconds;
  double step = 60;
  // Takes the smallest step that is at least 90 px wide, or 60 s if none is. 100 columns over 5 s
  // are 100 px per second, so 0.5 s is too narrow and 1 s is taken.
  for (double z : {0.1, 0.2, 0.5, 1.0, 2.0, 5.0, 10.0, 30.0})
    if (z * px_per_s >= 90) {
      step = z;
      break;
    }
  const double s = m.sound_start * duration;
  // Starts at the first multiple of the step inside the window, counted from the sound's start. A
  // window from 3.2 s, sound from 1 s and a step of 1 s give k = 3, drawn at 4 s and labelled
  // 0:03.
  for (auto k = sat_cast<std::int64_t>(std::ceil((ws * duration - s) / step));; ++k) {
    const double t = s + double(k) * step;
    if (t > we * duration + 1e-9) break;
    const double x = fraction_px(m, t / duration);
    // Skips a label that would be cut off at either edge; the loop itself ends at the window's
    // end.
    if (x - 18 < 0 || x + 18 > tw) continue;
    const double value = std::max(0.0, double(k) * step);
    out.push_back(
        {step >= 1 ? mm_ss(sat_cast<std::int64_t>(std::round(value))) : mm_ss_tenths(value), x, 1});
  }
}

// Where a handle sits and whether it is in view.
struct HandleSpot {
  double px = 0;
  bool visible = true;
};

// px is capped at the last pixel, so it cannot tell whether the edge is in view. Visibility is
// judged from the uncapped position, with 1 px of tolerance, and only when zoomed; otherwise a
// handle counts as visible.
HandleSpot handle_spot(const ClipViewMapping& m, const std::optional<GridLines>& grid,
                       double fraction, bool start, double tw) {
  HandleSpot h;
  h.px = std::min(trim_edge_px(m, grid, fraction, start), tw - 1);
  if (m.zoomed) {
    const double x = fraction_px(m, fraction) - 2.5;
    h.visible = x >= -1 && x <= tw + 1;
  }
  return h;
}

std::string seconds_text(double seconds) {
  return fmt::format("{:.1f}\u00A0s", seconds);
}

void draw_pill(DisplayList& list, TextEngine& text, const FrameView& view, double left,
               double right, bool start, const std::string& text1,
               const std::optional<std::string>& text2) {
  const double w1 = text_width(text, text1, kPillStyle);
  // The extra 17 px are the 1-px divider with 8 px on each side. Texts of 40 and 50 px give a pill
  // of 40 + 12 + 67 + 12 = 131 px.
  const double w2 = text2 ? text_width(text, *text2, kPillStyle) + 17 : 0;
  const double w = w1 + 12 + w2 + 12;
  // The start pill grows rightwards from its handle and the end pill leftwards, so both lie over
  // the trimmed span.
  const double x = start ? left : right - w;
  const double r = std::min(8.0, std::min(w, 28.0) / 2);
  RoundedRect rr{
      {x, 272, x + w, 300}, r, r, start ? std::min(8.0, r) : 0, start ? 0 : std::min(8.0, r)};
  // A running fade takes precedence over the plain on/off state. The same value blends fill and
  // ink, so the two change together.
  const double loop = view.hints.loop_fade ? *view.hints.loop_fade : view.hints.loop_on ? 1 : 0;
  push_rounded_rect_fill(list, Affine::identity(), lerp_color(TEXT, RECORD_RED, loop), rr);
  const Rgba ink = lerp_color(rgb8(0x14, 0x14, 0x14), WHITE, loop);
  draw_label(list, text, text1, x + 12, 276, kPillStyle, ink, false);
  if (!text2) return;
  push_rect_fill(list, {ink.r, ink.g, ink.b, ink.a * 0.2f},
                 {x + 12 + w1 + 8, 279, x + 12 + w1 + 9, 293});
  draw_label(list, text, *text2, x + 12 + w1 + 17, 276, kPillStyle,
             {ink.r, ink.g, ink.b, ink.a * 0.55f}, false);
}

}  // namespace

std::string mm_ss(std::int64_t seconds) {
  // Adding 1 before negating avoids overflow, since the lowest 64-bit value has no positive
  // counterpart. Minutes do not roll over into hours: 3725 gives 62:05.
  const std::uint64_t magnitude =
      seconds < 0 ? std::uint64_t(-(seconds + 1)) + 1 : std::uint64_t(seconds);
  return fmt::format("{}{}:{:02}", seconds < 0 ? "\u2212" : "", magnitude / 60, magnitude % 60);
}

std::string mm_ss_tenths(double seconds) {
  // Rounds once to whole tenths before splitting, so carries come out right: 59.96 becomes 600
  // tenths and reads 1:00.0, not 0:60.0.
  const auto t10 = sat_cast<std::uint64_t>(std::round(seconds * 10));
  return fmt::format("{}:{:02}.{}", t10 / 600, (t10 % 600) / 10, t10 % 10);
}

std::vector<RulerLabel> ruler_labels(const Recording& clip, std::uint64_t columns, bool auto_trim) {
  std::vector<RulerLabel> labels;
  if (!(clip.duration > 0)) return labels;
  const ClipViewMapping m =
      clip_view_window(clip.silence_start, clip.silence_end, columns, auto_trim);
  const double tw = 5.0 * double(columns) - 3;
  if (m.zoomed)
    zoomed_labels(labels, clip, m, tw);
  else
    unzoomed_labels(labels, clip, m, clip_grid(clip, m), tw);
  return labels;
}

std::optional<std::string> musical_length(const Recording& clip, std::uint64_t columns,
                                          bool auto_trim) {
  const ClipViewMapping m =
      clip_view_window(clip.silence_start, clip.silence_end, columns, auto_trim);
  const std::optional<GridLines> grid = clip_grid(clip, m);
  if (!grid || !(grid->spacing > 0)) return std::nullopt;
  const std::int64_t last = last_grid_line(*grid);
  // Gives the grid line nearest to a fraction, or nothing when that line is off the grid or too
  // far away.
  auto line_of = [&](double f) -> std::optional<std::int64_t> {
    const auto k = sat_cast<std::int64_t>(std::round((f - grid->first) / grid->spacing));
    if (k < 0 || k > last) return std::nullopt;
    // The tolerance is in seconds, so the clip's length matters: a difference of 0.002 passes in a
    // 10 s clip (0.02 s) but not in a 20 s one (0.04 s).
    if (std::abs(f - (grid->first + double(k) * grid->spacing)) * clip.duration > 0.03)
      return std::nullopt;
    return k;
  };
  const auto k1 = line_of(clip.in_f), k2 = line_of(clip.out_f);
  if (!k1 || !k2 || *k2 <= *k1) return std::nullopt;
  const std::int64_t beats = (*k2 - *k1) * std::int64_t(grid->beats_per_line);
  if (beats % 4 == 0) return fmt::format("{} {}", beats / 4, beats == 4 ? "bar" : "bars");
  return fmt::format("{} {}", beats, beats == 1 ? "beat" : "beats");
}

void draw_ruler_and_handles(DisplayList& list, TextEngine& text, std::vector<HitRegion>& regions,
                            const FrameView& view, const PaneLayout& layout, const Recording& clip,
                            const std::optional<ChordLaneLayout>& lane) {
  const TimelineGeometry g = timeline_geometry(layout);
  const double tl = g.left, tw = g.width;

  // 1. Ruler.
  for (const RulerLabel& label : ruler_labels(clip, g.columns, view.auto_trim)) {
    const double w = text_width(text, label.text, STYLE_SMALL_FIGURES);
    const double x = tl + label.x - (label.alignment == 1 ? w / 2 : label.alignment == 2 ? w : 0);
    draw_label(list, text, label.text, x, 580 + g.dh, STYLE_SMALL_FIGURES, TEXT_DISABLED, false);
  }

  // 2. Regions.
  regions.push_back({tl, 300, layout.width - 40, g.wave_bottom, UiElement::of(UiKind::Waveform)});
  regions.push_back({tl, 572 + g.dh, tl + tw, 608 + g.dh, UiElement::of(UiKind::ZoomRow)});
  // Chords get regions over the waveform only when some chip did not fit its lane. Each region is
  // at least 1 px wide.
  if (lane && !lane->all_fit)
    for (const ChordChip& chip : lane->chips)
      regions.push_back({tl + chip.x0, 300, tl + std::max(chip.x1, chip.x0 + 1), g.wave_bottom,
                         UiElement::indexed(UiKind::WaveChord, chip.index)});

  // 3. Handles.
  const ClipViewMapping m = clip_mapping(clip, g, view.auto_trim);
  const std::optional<GridLines> grid = clip_grid(clip, m);
  const HandleSpot hs = handle_spot(m, grid, clip.in_f, true, tw);
  const HandleSpot he = handle_spot(m, grid, clip.out_f, false, tw);
  // 24 px wide and centred on the middle of the handle's pixel. A handle out of view gets neither
  // a region nor a pill.
  if (hs.visible)
    regions.push_back({tl + hs.px - 11.5, 300, tl + hs.px + 12.5, g.wave_bottom,
                       UiElement::handle(HandleSide::Start)});
  if (he.visible)
    regions.push_back({tl + he.px - 11.5, 300, tl + he.px + 12.5, g.wave_bottom,
                       UiElement::handle(HandleSide::End)});

  // 4-5. Pills.
  const std::optional<std::string> length = musical_length(clip, g.columns, view.auto_trim);
  for (std::uint8_t side : view.hints.pill_list) {
    const bool start = side == 0;
    if (!(start ? hs : he).visible) continue;
    const double edge = start ? clip.in_f : clip.out_f;
    std::string text1;
    std::optional<std::string> text2;
    // While a selection is being made, the end pill shows its length, such as "2 bars · 4.0 s",
    // instead of the edge's time.
    if (!start && view.hints.selecting) {
      const std::string secs = seconds_text((clip.out_f - clip.in_f) * clip.duration);
      text1 = length ? fmt::format("{} \u00B7 {}", *length, secs) : secs;
    } else {
      // Counted from the end of the leading silence, so an edge inside that silence gives a
      // negative time.
      text1 =
          mm_ss(sat_cast<std::int64_t>(std::round((edge - clip.silence_start) * clip.duration)));
      text2 = length;
    }
    draw_pill(list, text, view, tl + hs.px, tl + he.px + 1, start, text1, text2);
  }

  // 6. Hint line.
  if (grid && view.hints.hint_text) {
    // The fade replaces the colour's own opacity, and a missing fade means fully opaque.
    Rgba color = secondary_text(view.high_contrast);
    color.a = float(view.hints.hint_fade.value_or(1));
    draw_label(list, text, *view.hints.hint_text, tl, 253.5, STYLE_SMALL, color, false);
  }
}

}  // namespace zib
