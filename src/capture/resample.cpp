#include "capture/resample.h"

#include <cmath>
#include <cstdint>
#include <numbers>

#include "base/numeric.h"

namespace zib {

std::vector<float> resample_stereo(std::span<const float> samples, double rate_in,
                                   double rate_out) {
  if (std::abs(rate_in - rate_out) < 0.5) return {samples.begin(), samples.end()};
  const std::int64_t frames = static_cast<std::int64_t>(samples.size() / 2);
  const double step = rate_in / rate_out;
  const double cutoff = 0.97 * std::min(rate_out / rate_in, 1.0);
  const std::size_t out_frames = sat_round<std::size_t>(static_cast<double>(frames) / step);
  std::vector<float> out(out_frames * 2);
  constexpr double pi = std::numbers::pi;
  for (std::size_t j = 0; j < out_frames; ++j) {
    const double t = step * static_cast<double>(j);
    const std::int64_t i0 = static_cast<std::int64_t>(std::floor(t));
    double left = 0, right = 0;
    const std::int64_t k_begin = std::max<std::int64_t>(i0 - 31, 0);
    const std::int64_t k_end = std::min<std::int64_t>(i0 + 32, frames - 1);
    for (std::int64_t k = k_begin; k <= k_end; ++k) {
      const double d = t - static_cast<double>(k);
      const double kernel = std::abs(d) < 1e-9 ? cutoff : std::sin(pi * cutoff * d) / (pi * d);
      const double weight = (0.5 + 0.5 * std::cos(pi * d / 32.0)) * kernel;
      left += weight * samples[2 * k];
      right += weight * samples[2 * k + 1];
    }
    out[2 * j] = static_cast<float>(left);
    out[2 * j + 1] = static_cast<float>(right);
  }
  return out;
}

}  // namespace zib
