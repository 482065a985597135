/*
 * Draws a clip's timeline back to front: beat ticks, one bar per column, overlays, then the trim
 * lines with their flags. Every position goes through one mapping from clip fractions to the
 * visible window, so zooming moves ticks, bars and edges together. Bar heights come from the
 * peaks, or from a formula when the clip carries a seed. The playhead is not painted here; its
 * rectangle is returned, or nothing when there is none to show.
 */
#include "draw/waveform.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/numeric.h"
#include "draw/helpers.h"
#include "draw/palette.h"

namespace zib {

namespace {

constexpr Rgba kOutsideTrim = rgb8(0x3A, 0x3A, 0x3A);
constexpr double kMinusOneDbfs = 0.8912509381337456;

double frac(double v) {
  return v - std::floor(v);
}
// Noise between 0 and 1 that depends only on its input, so a column looks the same on every
// redraw.
double hash(double v) {
  return frac(std::sin(v) * 43758.5453);
}

// Scales the colour's own alpha instead of replacing it.
Rgba alpha_of(Rgba c, double a) {
  return {c.r, c.g, c.b, float(c.a * a)};
}

}  // namespace

// Only ever raises the level: a peak of 0.5 gives about 1.78, and 0.01 would give 89 but is capped
// at about 15.85. Louder peaks, near-silent ones and NaN give 1; the negated comparisons are what
// catch the NaN.
double display_gain(bool normalize_on, std::optional<double> master_peak) {
  if (!normalize_on || !master_peak || !(*master_peak > 1e-6) || !(*master_peak < kMinusOneDbfs))
    return 1;
  return std::min(kMinusOneDbfs / *master_peak, 15.848931924611133);
}

// Takes the highest peak in the column's share of the clip. With 4 columns over 16 peaks,
// unzoomed, column 1 reads peaks 4 to 7. Both ends are rounded up the same way, so neighbouring
// columns meet without a gap or an overlap.
double peaks_column_level(std::span<const float> peaks, std::uint64_t k, const ClipViewMapping& m,
                          double gain) {
  const std::size_t count = peaks.size();
  if (count == 0) return 0;
  const double n = double(m.columns), p = double(count);
  const std::size_t i0 = std::min(
      sat_cast<std::size_t>(std::ceil((double(k) / n / m.scale + m.offset) * p)), count - 1);
  std::size_t i1 = std::min(
      sat_cast<std::size_t>(std::ceil((double(k + 1) / n / m.scale + m.offset) * p)), count);
  // When zoomed in so far that a column spans less than one peak, the range would be empty; this
  // makes it read one. i0 is at most count - 1, so the end stays in bounds.
  i1 = std::max(i1, i0 + 1);
  // Eight running maxima the compiler can keep in one vector register; a NaN
  // never compares greater, so it is ignored.
  std::array<float, 8> lanes{};
  std::size_t i = i0;
  for (; i + 8 <= i1; i += 8)
    for (std::size_t k = 0; k < 8; ++k)
      lanes[k] = lanes[k] < peaks[i + k] ? peaks[i + k] : lanes[k];
  float peak = *std::max_element(lanes.begin(), lanes.end());
  // Takes the up to seven peaks left over from the blocks of eight.
  for (; i < i1; ++i) peak = peak < peaks[i] ? peaks[i] : peak;
  // The square root lifts quiet sound: 0.25 is drawn at half height.
  return std::sqrt(std::clamp(double(peak) * gain, 0.0, 1.0));
}

// A missing, non-integer or negative seed gives nothing, and the clip is then drawn from its
// peaks.
std::optional<double> mock_seed(const Recording& clip) {
  const auto it = clip.extra.find("mockSeed");
  if (it == clip.extra.end() || !it->second.is_integer()) return std::nullopt;
  const double s = it->second.as_double();
  if (!(s >= 0) || s != std::floor(s)) return std::nullopt;
  return s;
}

// Computes a level from the seed and the column alone, with no stored data. With a tempo it shapes
// a decaying hit on each beat; without one it alternates louder and quieter stretches.
double mock_column_level(const Recording& clip, double s, std::uint64_t column,
                         const ClipViewMapping& m) {
  const double n = double(m.columns), k = double(column), g = k / n;
  // The columns where the leading silence ends and the trailing silence begins; they may lie
  // outside the view when zoomed.
  const double s_col = (clip.silence_start - m.offset) * m.scale * n;
  const double e_col = (1 - clip.silence_end - m.offset) * m.scale * n;
  if (clip.bpm && *clip.bpm > 0 && clip.duration > 0) {
    // Columns per beat: 120 bpm in a 10 s clip over 200 columns, unzoomed, gives 10.
    const double w = 60.0 / double(*clip.bpm) / clip.duration * n * m.scale;
    double j = std::floor((k + 0.5 - s_col) / w);
    // Before the sound starts, or without a usable beat width, three sines stand in. Their weights
    // add up to 1, so the level cannot exceed it.
    if (k < s_col - 0.5 || !(w > 0) || j < 0)
      return std::abs(std::sin(0.16 * k + s)) * 0.55 +
             std::abs(std::sin(0.047 * k + 1.3 * s)) * 0.3 +
             std::abs(std::sin(0.9 * k + 2.1 * s)) * 0.15;
    // Beats start on rounded columns, so the quotient can be one off. With s_col 0 and a width of
    // 10.5, column 10 gives beat 1, but that beat starts at column 11, so j goes back to 0.
    if (k < std::round(j * w + s_col)) j -= 1;
    if (k >= std::round((j + 1) * w + s_col)) j += 1;
    const double d = k - std::round(j * w + s_col);
    const auto beat = sat_cast<std::int64_t>(j) % 4;
    const double accent = beat == 0 ? 0.2 : beat == 2 ? 0.17 : 0.13;
    // The first two factors fade in over about 2.5 columns and out over the last 6, down to 0.08.
    // The exponential makes each hit die away, to about 0.17 of its accent halfway through the
    // beat.
    const double level =
        std::min(std::max((e_col - k) / 6, 0.08), 1.0) * std::min((k - s_col + 1) / 2.5, 1.0) *
        (0.56 + 0.07 * std::sin(6.3 * g + s) + 0.035 * std::sin(15.1 * g + 2.3 * s) +
         std::exp(-3.5 * d / w) * (0.3 * hash(12.9898 * j + 78.233 * (s + 3)) + 0.85) * accent +
         0.05 * (hash(12.9898 * k + 78.233 * s) - 0.5));
    return std::clamp(level, 0.03, 1.0);
  }
  // Where the two slow sines sum to more than -0.25 the level passes whole; elsewhere it drops to
  // between 0.1 and 0.2 of it.
  const double gate = 0.7 * std::sin(9.7 * g + 1.7 * s) + std::sin(23 * g + s) > -0.25
                          ? 1
                          : 0.1 + 0.1 * hash(78.233 * (s + 5) + 12.9898 * k);
  const double level = std::min(std::max((e_col - k) / 3, 0.08), 1.0) *
                       std::min((k - s_col + 1) / 2, 1.0) *
                       (0.04 * hash(12.9898 * k + 78.233 * s) +
                        ((0.25 * std::sin(5.3 * g + s) + 0.75) *
                             (0.7 * std::abs(std::sin(0.95 * k + s)) + 0.3) * 0.55 +
                         0.12) *
                            gate);
  return std::clamp(level, 0.02, 1.0);
}

std::optional<Rect> draw_waveform(DisplayList& list, const PaneLayout& layout,
                                  const Recording& clip, std::span<const float> peaks,
                                  const FrameView& view) {
  const TimelineGeometry g = timeline_geometry(layout);
  const ClipViewMapping m = clip_mapping(clip, g, view.auto_trim);
  const std::optional<GridLines> grid = clip_grid(clip, m);
  const double n = double(g.columns), T = g.width, xl = g.left;
  const double yb = g.wave_bottom, yc = 300 + g.height / 2, tallest = 222 * g.height / 272;
  // Keeps the divisions by duration below finite for an empty clip.
  const double duration = std::max(clip.duration, 1e-9);

  // 1. Trim lines.
  const double first_in = std::ceil(fraction_px(m, clip.in_f) / 5 - 0.5);
  // A column is inside when its centre is. With both edges at 12 px, 12 / 5 - 0.5 = 1.9: the first
  // column inside is 2, centred at 12.5, and the last is 1, centred at 7.5.
  const double last_in = std::floor(fraction_px(m, clip.out_f) / 5 - 0.5);
  const double start_px = trim_edge_px(m, grid, clip.in_f, true);
  const double end_px = trim_edge_px(m, grid, clip.out_f, false);
  // Leaves room for the 1 px line at the right end of the timeline.
  const double S = std::min(start_px, T - 1), E = std::min(end_px, T - 1);

  // 2-4. Beat ticks, sixteenths and the highlighted beat.
  if (grid) {
    const std::int64_t last = last_grid_line(*grid);
    auto tick_height = [&](std::int64_t k) {
      return grid->beats_per_line > 3 || is_bar_line(*grid, k) ? 14.0 : 8.0;
    };
    // Sixteenths need single-beat lines at least 32 px apart, which puts them 8 px or more from
    // each other.
    const bool sixteenths = grid->beats_per_line == 1 && grid->spacing * T * m.scale >= 32;
    const double last_px = std::round(fraction_px(m, grid->end) - 2.5);
    for (std::int64_t k = 0; k <= last; ++k) {
      const double at = grid->first + double(k) * grid->spacing;
      const double tx = std::round(fraction_px(m, at) - 2.5);
      if (tx > T + 5 * n) break;  // every later line lies further right
      // Ticks within 4 px of a trim line are left out so the two do not run together.
      if (tx >= 0 && tx <= T && std::abs(tx - start_px) > 4 && std::abs(tx - end_px) > 4) {
        const double h = tick_height(k);
        push_rect_fill(list, FAINT, {xl + tx, yb - 1 - h, xl + tx + 1, yb - 1});
      }
      if (!sixteenths) continue;
      for (double q : {0.25, 0.5, 0.75}) {
        const double sx = std::round(fraction_px(m, at + grid->spacing * q) - 2.5);
        // The last beat's subdivisions can pass the end of the grid; those are dropped.
        if (sx >= 0 && sx <= T && sx <= last_px)
          push_rect_fill(list, with_alpha8(FAINT, 153), {xl + sx, yb - 5, xl + sx + 1, yb - 1});
      }
    }
    // The line number was found in a separate step, so it is checked against this grid before use.
    if (view.hints.on_grid && view.hints.grid_line >= 0 && view.hints.grid_line <= last) {
      const std::int64_t k = view.hints.grid_line;
      const double tx = std::round(fraction_px(m, grid->first + grid->spacing * double(k)) - 2.5);
      const double factor = view.hints.snap_bounce > 0 ? view.hints.snap_bounce : 1;
      push_rect_fill(list, secondary_text(view.high_contrast),
                     {xl + tx, yb - 1 - tick_height(k) * factor, xl + tx + 1, yb - 1});
    }
  }

  // 5. Columns.
  const std::optional<double> seed = mock_seed(clip);
  // Applies to real peaks only; seeded levels do not use it.
  const double gain = display_gain(view.normalize_volume, clip.master_peak);
  const double play_frac =
      view.position_known ? (view.position_s / duration - m.offset) * m.scale : 0;
  for (std::uint64_t k = 0; k < g.columns; ++k) {
    const double c = (double(k) + 0.5) / n;
    const double clip_frac = c / m.scale + m.offset;
    // Outside the sound view, columns in the silent ends are left blank.
    if (!m.sound_view && (clip_frac < m.sound_start || clip_frac > m.sound_end)) continue;
    const double level =
        seed ? mock_column_level(clip, *seed, k, m) : peaks_column_level(peaks, k, m, gain);
    // The added 4 px keep silence visible as a 4 px bar; a full level with tallest at 222 gives
    // 226 px.
    const double half = std::round((level * tallest + 4) / 2);
    const bool inside = double(k) >= first_in && double(k) <= last_in;
    const double t = clip_frac * clip.duration;
    const bool auditioned = view.auditioned_span && t >= view.auditioned_span->first &&
                            t < view.auditioned_span->second;
    Rgba color = kOutsideTrim;
    // Columns past the playhead are dimmed. An auditioned span is coloured like the trimmed part
    // even where it lies outside it.
    if (inside || auditioned) color = view.position_known && c > play_frac ? TEXT_DISABLED : TEXT;
    const double x = xl + 5 * double(k);
    push_rect_fill(list, color, {x, yc - half, x + 1, yc + half});
  }

  // 6. Overlays.
  const Rgba edge_color = secondary_text(view.high_contrast);
  auto sweep = [&](double progress, double strength) {
    const double p = std::clamp(progress, 0.0, 1.0);
    // Full progress ends at E + 1, so the sweep covers the end trim line's own pixel.
    const double x1 = xl + S + p * (E + 1 - S);
    push_rect_fill(list, alpha_of(TEXT, 0.05 * strength), {xl + S, 300, x1, yb});
    push_rect_fill(list, alpha_of(edge_color, strength), {x1 - 1, 300, x1, yb});
  };
  // A hand-out's sweep takes the place of both copied effects.
  if (view.hints.handout_progress) {
    sweep(view.hints.handout_progress->first, view.hints.handout_progress->second);
  } else {
    if (view.hints.copied_fade)
      push_rect_fill(list, alpha_of(TEXT, 0.05 * *view.hints.copied_fade),
                     {xl + S, 300, xl + E + 1, yb});
    if (view.hints.copied_flash) sweep(*view.hints.copied_flash, 1);
  }

  // 7. Trim lines and flags.
  const double loop = view.hints.loop_fade ? *view.hints.loop_fade : view.hints.loop_on ? 1 : 0;
  Rgba line = lerp_color(TEXT, RECORD_RED, loop);
  if (view.hints.loop_on) line.a *= float(view.hints.loop_bounce.value_or(1));
  // Unzoomed, both edges are shown. Zoomed, an edge may be out of view, and 1 px of slack keeps
  // one that sits right at the border.
  auto visible = [&](double fraction) {
    if (!m.zoomed) return true;
    const double x = fraction_px(m, fraction) - 2.5;
    return x >= -1 && x <= T + 1;
  };
  if (visible(clip.in_f)) {
    const double xs = xl + S;
    push_rect_fill(list, line, {xs, 300, xs + 1, yb});
    const Path flag{PathElement::move_to({xs, 300}), PathElement::line_to({xs + 10, 300}),
                    PathElement::line_to({xs, 310}), PathElement::close()};
    push_fill_path(list, FillRule::NonZero, line, flag);
  }
  if (visible(clip.out_f)) {
    const double xe = xl + E;
    push_rect_fill(list, line, {xe, 300, xe + 1, yb});
    const Path flag{PathElement::move_to({xe + 1, 300}), PathElement::line_to({xe - 9, 300}),
                    PathElement::line_to({xe + 1, 310}), PathElement::close()};
    push_fill_path(list, FillRule::NonZero, line, flag);
  }

  // 8. Playhead.
  if (!view.position_known) return std::nullopt;
  double ph = 5 * n * play_frac;
  if (m.zoomed) {
    // When zoomed the playhead disappears outside the view instead of sticking to its border.
    if (ph < 0 || ph > T) return std::nullopt;
  } else {
    // Unzoomed it is held between the trim lines, a range widened when an auditioned span reaches
    // past them.
    double lo = S, hi = E;
    if (view.auditioned_span) {
      lo = std::min(
          S, std::max(5 * n * (view.auditioned_span->first / duration - m.offset) * m.scale, 0.0));
      hi = std::max(
          E,
          std::min(5 * n * (view.auditioned_span->second / duration - m.offset) * m.scale, T - 1));
    }
    // std::clamp needs its lower bound not to exceed the upper, which crossed edges could
    // otherwise break.
    ph = std::clamp(ph, lo, std::max(lo, hi));
  }
  return Rect{xl + ph, 300, xl + ph + 1, yb};
}

}  // namespace zib
