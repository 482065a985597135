// Mono mix-down and resampling: every analysis stage works on one channel.
// mono_window cuts a stretch of a clip's interleaved stereo audio (bounded by
// fractions of the clip and a longest duration) and mixes it to mono;
// resample_to_22050 brings mono audio to the analysis rate of 22,050 Hz with a
// Kaiser-windowed polyphase filter (corner at 0.45 x the lower of the two rates).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zib {

inline constexpr double kAnalysisRate = 22050.0;

struct MonoWindow {
  std::vector<float> samples;
  double start_seconds = 0.0;  // time of the first sample from the clip's start
};

// (left + right) / 2 of frames floor(start * F) .. ceil(end * F) of the F frames,
// at most floor(longest_seconds * rate) frames counted from the window's start.
MonoWindow mono_window(std::span<const float> stereo, double rate, double start_fraction,
                       double end_fraction, double longest_seconds);

// Cuts a window to what mono_window would have given with a `longest_seconds` no
// longer than the one it was cut with, without mixing the audio again. The
// samples keep their storage (a caller that soon drops the window saves a copy).
void shorten_window(MonoWindow& window, double rate, double longest_seconds);

// The shape of the filter bank for one input rate.
struct ResamplerGeometry {
  std::uint64_t rate = 0;    // R: the input rate rounded to whole Hz
  std::uint64_t phases = 0;  // L: up-sampling factor, 22,050 / gcd(R, 22,050)
  std::uint64_t step = 0;    // M: down-sampling step, R / gcd(R, 22,050)
  double cutoff = 0.0;       // h: pass band as a fraction of the input's Nyquist frequency
  double half_width = 0.0;   // W: half the window's length in input samples
  std::uint64_t reach = 0;   // T = ceil(W): taps on each side of the centre
  std::size_t taps() const { return static_cast<std::size_t>(2 * reach + 1); }
};

// None for a rate that rounds below 1 Hz, which no real audio has.
std::optional<ResamplerGeometry> resampler_geometry(double rate);

// floor(n * 22,050 / R) samples; exactly 22,050.0 Hz is copied unchanged; a rate
// that rounds below 1 Hz gives an empty result (callers then see audio too short
// to analyse). Up to `threads` threads share the work (the result does not depend
// on how many).
std::vector<float> resample_to_22050(std::span<const float> mono, double rate,
                                     unsigned threads = 1);

}  // namespace zib
