#include "model/beat_grid.h"

#include <algorithm>
#include <cmath>

#include "base/numeric.h"

namespace zib {

namespace {

constexpr double min_line_px = 8.0;

}  // namespace

std::optional<GridLines> beat_grid_lines(const Recording& rec, double columns, double zoom) {
  const auto first_beat = rec.first_beat_s;
  if (!rec.bpm || *rec.bpm <= 0 || !first_beat || !(rec.duration > 0)) return std::nullopt;
  // A tempo of 0 (or not finite) would give lines of infinite spacing.
  double tempo = static_cast<double>(*rec.bpm);
  if (auto t = rec.tempo_bpm; t && std::isfinite(*t) && *t > 0 && std::isfinite(60.0 / *t)) {
    tempo = *t;
  }
  std::int64_t bar_phase = rec.bar_phase_beats.value_or(0);

  const double px = zoom * (5.0 * columns - 3.0);
  const double beat = 60.0 / tempo / rec.duration;
  double first = *first_beat / rec.duration;
  if (!std::isfinite(beat) || !std::isfinite(first) || !(beat > 0)) return std::nullopt;

  GridLines g;
  if (beat * px >= min_line_px) {
    g.spacing = beat;
    g.beats_per_line = 1;
  } else {
    const double bar = 4.0 * beat;
    if (bar * px < min_line_px) {
      g.spacing = 4.0 * bar;
      g.beats_per_line = 16;
    } else {
      g.spacing = bar;
      g.beats_per_line = 4;
    }
    if (g.spacing * px < min_line_px) return std::nullopt;
    first += beat * static_cast<double>(bar_phase);  // the first downbeat
    bar_phase = 0;
    if (!std::isfinite(first)) return std::nullopt;
  }

  // Step back to the earliest line not before the start of the sound. A few
  // steps are taken one by one; a far-away first line is reached in closed form
  // (stepping one spacing at a time could take billions of steps, or never end
  // when first - spacing == first).
  const double lower = rec.silence_start - 0.06 / rec.duration;
  std::uint64_t steps = 0;
  constexpr std::uint64_t stepwise_limit = 64;
  while (steps < stepwise_limit && first - g.spacing >= lower) {
    first -= g.spacing;
    ++steps;
  }
  if (steps == stepwise_limit && first - g.spacing >= lower) {
    // Rounding in a huge first position leaves the result some spacings off;
    // a second round starts from a small number and lands exactly.
    for (int round = 0; round < 3; ++round) {
      const double k = std::floor((first - lower) / g.spacing);
      if (k == 0 || !std::isfinite(k)) break;
      first = std::fma(-k, g.spacing, first);
      if (k > 0) {
        steps += sat_cast<std::uint64_t>(k);
      } else {
        steps -= std::min(steps, sat_cast<std::uint64_t>(-k));
      }
    }
    for (int fix = 0; fix < 4 && first - g.spacing >= lower; ++fix, ++steps) first -= g.spacing;
    for (int fix = 0; fix < 4 && first < lower && steps > 0; ++fix, --steps) first += g.spacing;
  }

  g.end = 1.0 - rec.silence_end;
  if (first > g.end) return std::nullopt;
  g.first = first;
  if (g.beats_per_line == 1) {
    // Truncating remainder, as the sign of the sum gives it; wide enough for any sum.
    __int128 sum = static_cast<__int128>(steps) + bar_phase;
    g.phase = static_cast<std::int32_t>(sum % 4);
  }
  return g;
}

}  // namespace zib
