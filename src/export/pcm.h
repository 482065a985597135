// Quantising export samples to integer PCM: clamp to [-1, 1], scale so that
// full scale is symmetric (+-32767, +-8388607), round half away from zero.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "base/numeric.h"

namespace zib {

inline std::int16_t pcm16_sample(float x) {
  const float scaled = std::round(std::clamp(x, -1.0f, 1.0f) * 32767.0f);
  return static_cast<std::int16_t>(std::clamp(sat_cast<std::int32_t>(scaled), -32768, 32767));
}

inline std::int32_t pcm24_sample(float x) {
  const double clamped = std::clamp(static_cast<double>(x), -1.0, 1.0);
  return sat_round<std::int32_t>(clamped * 8388607.0);
}

}  // namespace zib
