/*
 * Converts a whole buffer of stereo samples in one call, with no state kept between calls. Each
 * output frame is placed at its fractional position in the input and summed from up to 64 input
 * frames around it, weighted by a sinc under a Hann window.
 */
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
  // When the rate goes down, the cutoff drops with it to hold back what the lower rate can't
  // carry: 48000 to 44100 gives 0.97 * 0.91875, about 0.891.
  const double cutoff = 0.97 * std::min(rate_out / rate_in, 1.0);
  const std::size_t out_frames = sat_round<std::size_t>(static_cast<double>(frames) / step);
  std::vector<float> out(out_frames * 2);
  constexpr double pi = std::numbers::pi;
  // Along the taps d falls by exactly 1, so sin(pi c d) and cos(pi d / 32) follow
  // by angle subtraction from their values at the first tap: two trigonometric
  // pairs per output frame instead of 128 calls.
  const double sin_step_k = std::sin(pi * cutoff), cos_step_k = std::cos(pi * cutoff);
  const double sin_step_w = std::sin(pi / 32), cos_step_w = std::cos(pi / 32);
  for (std::size_t j = 0; j < out_frames; ++j) {
    const double t = step * static_cast<double>(j);
    const std::int64_t i0 = static_cast<std::int64_t>(std::floor(t));
    double left = 0, right = 0;
    // Near either end the taps outside the input are left out, as if silence lay there.
    const std::int64_t k_begin = std::max<std::int64_t>(i0 - 31, 0);
    const std::int64_t k_end = std::min<std::int64_t>(i0 + 32, frames - 1);
    double d = t - static_cast<double>(k_begin);
    // Computed afresh for each output frame, so the rounding error of the recurrence builds up
    // over at most 64 taps.
    double sk = std::sin(pi * cutoff * d), ck = std::cos(pi * cutoff * d);
    double sw = std::sin(pi * d / 32), cw = std::cos(pi * d / 32);
    for (std::int64_t k = k_begin; k <= k_end; ++k) {
      // At d = 0 the quotient would be 0 / 0; the sinc's limit there is the cutoff.
      const double kernel = std::abs(d) < 1e-9 ? cutoff : sk / (pi * d);
      const double weight = (0.5 + 0.5 * cw) * kernel;
      left += weight * samples[2 * k];
      right += weight * samples[2 * k + 1];
      d -= 1;
      const double sk1 = sk * cos_step_k - ck * sin_step_k, ck1 = ck * cos_step_k + sk * sin_step_k;
      const double sw1 = sw * cos_step_w - cw * sin_step_w, cw1 = cw * cos_step_w + sw * sin_step_w;
      sk = sk1, ck = ck1, sw = sw1, cw = cw1;
    }
    out[2 * j] = static_cast<float>(left);
    out[2 * j + 1] = static_cast<float>(right);
  }
  return out;
}

}  // namespace zib
