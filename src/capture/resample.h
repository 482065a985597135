// Windowed-sinc conversion of interleaved stereo f32 between sample rates, used to
// fit the demo song to an output device and to a take.
#pragma once

#include <span>
#include <vector>

namespace zib {

// Rates closer than 0.5 Hz copy the input unchanged (an odd last sample included);
// otherwise round(F * out / in) frames through a 64-tap Hann-windowed sinc.
std::vector<float> resample_stereo(std::span<const float> samples, double rate_in, double rate_out);

}  // namespace zib
