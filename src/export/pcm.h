// Quantising export samples to integer PCM: clamp to [-1, 1], scale so that
// full scale is symmetric (+-32767, +-8388607), round half away from zero.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "base/numeric.h"

namespace zib {

// Rounds half away from zero exactly as std::round does, for |v| < 2^23, without
// the library call that dominated a WAV render's time.
inline float round_half_away(float v) {
  const float whole = static_cast<float>(static_cast<std::int32_t>(v));
  const float fraction = v - whole;  // exact for these magnitudes
  return whole + (fraction >= 0.5f ? 1.0f : 0.0f) - (fraction <= -0.5f ? 1.0f : 0.0f);
}

inline std::int16_t pcm16_sample(float x) {
  if (std::isnan(x)) return 0;
  return static_cast<std::int16_t>(round_half_away(std::clamp(x, -1.0f, 1.0f) * 32767.0f));
}

inline std::int32_t pcm24_sample(float x) {
  const double clamped = std::clamp(static_cast<double>(x), -1.0, 1.0);
  return sat_round<std::int32_t>(clamped * 8388607.0);
}

}  // namespace zib
