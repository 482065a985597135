/*
 * Divides the target by the peak: 0.1 gives about 8.9, 0.01 hits the cap, and near-silent or NaN
 * peaks give 1.
 */
#include "export/gain.h"

#include <algorithm>

namespace zib {

float playback_gain(std::optional<double> master_peak, bool normalize) {
  if (!normalize || !master_peak) return 1.0f;
  const double peak = *master_peak;
  if (!(peak > 0.000001 && peak < kNormalizeTargetPeak)) return 1.0f;
  return static_cast<float>(std::min(kNormalizeTargetPeak / peak, kNormalizeMaxGain));
}

}  // namespace zib
