// Numeric helpers used everywhere a float becomes an integer: a saturating
// conversion (NaN gives 0, values beyond the target's range give its ends) and
// rounding half away from zero. A plain cast of an out-of-range float is
// undefined behaviour, so no other float-to-integer conversion is written by hand.
#pragma once

#include <cmath>
#include <concepts>
#include <limits>

namespace zib {

template <std::integral To, std::floating_point From>
constexpr To sat_cast(From value) {
  if (std::isnan(value)) return 0;
  // The limits as floats: max() may round up when converted (2^63 - 1 becomes
  // 2^63), so compare with >= against the power of two just above the range.
  constexpr From lo = static_cast<From>(std::numeric_limits<To>::min());
  constexpr From hi_exclusive = static_cast<From>(std::numeric_limits<To>::max() / 2 + 1) * From(2);
  if (value <= lo) return std::numeric_limits<To>::min();
  if (value >= hi_exclusive) return std::numeric_limits<To>::max();
  return static_cast<To>(value);
}

// Rounds half away from zero (2.5 -> 3, -2.5 -> -3).
template <std::floating_point F>
F round_half_away(F value) {
  return std::round(value);
}

// Rounds half away from zero, then converts saturating.
template <std::integral To, std::floating_point From>
To sat_round(From value) {
  return sat_cast<To>(std::round(value));
}

}  // namespace zib
