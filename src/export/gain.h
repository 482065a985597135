// The loudness rule shared by the clip player, the render cache key and the export
// render, so that an export sounds exactly as loud as the clip plays: with
// normalising on, a quiet clip is raised until its peak sits at -1 dB full scale,
// by at most +24 dB; everything else plays at unity gain.
#pragma once

#include <optional>

#include "model/recording.h"

namespace zib {

inline constexpr double kNormalizeTargetPeak = 0.8912509381337456;  // -1 dBFS
inline constexpr double kNormalizeMaxGain = 15.848931924611133;     // +24 dB

// The gain factor for a clip's master peak; computed in 64 bits, stored as f32.
float playback_gain(std::optional<double> master_peak, bool normalize);
inline float playback_gain(const Recording& rec, bool normalize) {
  return playback_gain(rec.master_peak, normalize);
}

}  // namespace zib
