/*
 * Tells whether a clip's handles count as moved and writes their range as text. Handles are
 * fractions of the clip and turn into seconds through its duration.
 */
#include "model/trim_range.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>

#include "base/numeric.h"

namespace zib {

namespace {

constexpr double kTrimStartAbove = 0.0005, kTrimEndBelow = 0.9995;

// Whole seconds rounded half away from zero, as "m:ss".
std::string whole_time_text(double seconds) {
  const auto s = sat_round<std::int64_t>(seconds);
  // Negated as unsigned, because the lowest 64-bit value has no positive counterpart.
  const std::uint64_t a = s < 0 ? 0 - static_cast<std::uint64_t>(s) : static_cast<std::uint64_t>(s);
  return fmt::format("{}{}:{:02}", s < 0 ? "\u2212" : "", a / 60, a % 60);
}

}  // namespace

bool trim_is_set(const Recording& clip) {
  return clip.in_f > kTrimStartAbove || clip.out_f < kTrimEndBelow;
}

std::string trim_range_label(const Recording& clip) {
  // With a duration of 100, silence up to 0.1 and handles at 0.05 and 0.5, this gives
  // "−0:05–0:40".
  return fmt::format("{}\u2013{}",
                     whole_time_text((clip.in_f - clip.silence_start) * clip.duration),
                     whole_time_text((clip.out_f - clip.silence_start) * clip.duration));
}

}  // namespace zib
