/*
 * Overlapping 1024-sample frames become log spectra, whose summed bin-by-bin rises form a flux
 * curve; smoothing, halving the rate and subtracting a local average turn that into the novelty
 * curve, and its autocorrelation rates each BPM. The OnsetEnvelope carries all of this between
 * steps: tempo_score reads only the autocorrelation, best_phase the novelty, and bar_phase goes
 * back to the stored spectra for the low bins. estimate_tempo must therefore build the envelope
 * first, then settle on a BPM, and only then call beat_phase, which searches close to that BPM.
 * Times are counted in flux hops or in envelope frames of two hops, so each conversion to seconds
 * has to use the matching unit.
 */
#include "analysis/tempo.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <compare>
#include <limits>

#include "analysis/fft.h"
#include "base/numeric.h"

namespace zib {

// The taps are symmetric and sum to 1, so smoothing spreads an onset over neighbouring frames
// without changing its total.
const std::array<double, 13> kOnsetSmoothingKernel = {
    0.0022181958546457657, 0.008773134791588385, 0.027023157602879527, 0.06482518513852684,
    0.12110939007484814,   0.17621312278855086,  0.19967562749792112,  0.17621312278855086,
    0.12110939007484814,   0.06482518513852684,  0.027023157602879527, 0.008773134791588385,
    0.0022181958546457657};

// Entry i belongs to 50 + 5i BPM, so the peak of 1.0 at index 15 stands for 125 BPM, with a
// second, lower peak of 0.895 at 95 BPM.
const std::array<double, 31> kTempoPriorTable = {
    0.001, 0.012, 0.053, 0.169, 0.34,  0.482, 0.668, 0.804, 0.876, 0.895, 0.869,
    0.8,   0.784, 0.872, 0.987, 1.0,   0.902, 0.785, 0.693, 0.607, 0.507, 0.398,
    0.294, 0.206, 0.14,  0.093, 0.061, 0.038, 0.023, 0.013, 0.007};

namespace {

// A mean autocorrelation below this counts as no tempo, unless a label was accepted.
constexpr double kMinimumScore = 0.15;
constexpr std::size_t kBeatFftSize = 4096;
constexpr std::size_t kBeatFftHopSamples = 2048;

// Linear interpolation of v at fractional position t (t >= 0, floor(t) + 1 < size).
double interpolate(std::span<const double> v, double t) {
  const auto i = static_cast<std::size_t>(t);
  const double frac = t - static_cast<double>(i);
  return frac * v[i + 1] + (1.0 - frac) * v[i];
}

// The largest value, NaN skipped; `floor` when all are smaller or NaN.
double max_skipping_nan(std::span<const double> values, double floor) {
  double best = floor;
  for (double v : values) {
    if (!std::isnan(v) && v > best) best = v;
  }
  return best;
}

// A total order gives even NaN a fixed place, so the sort that uses it cannot be handed
// contradictory answers.
bool total_less(double a, double b) {
  return std::strong_order(a, b) < 0;
}

// log1p of x >= 0 in 32 bits, written without calls so that whole spectrum
// rows are vectorised: the logarithm of u = 1 + x from its exponent and a
// polynomial of its mantissa, plus the rounding of 1 + x put back. Within one
// unit in the last place of the C library's log1pf.
inline float log1p_nonnegative(float x) {
  const float u = 1.0f + x;
  // Split u into 2^e x m with m in [sqrt(1/2), sqrt(2)).
  std::uint32_t bits = std::bit_cast<std::uint32_t>(u) + (0x3f800000u - 0x3f3504f3u);
  // The offset added above makes the exponent field step up at sqrt(2) instead of at 2. For u =
  // 1.5 this gives e = 1 and, once the offset is taken back, m = 0.75, so f = -0.25 and the
  // polynomial stays near zero.
  const auto e = static_cast<float>(static_cast<int>(bits >> 23) - 127);
  bits = (bits & 0x007fffffu) + 0x3f3504f3u;
  const float f = std::bit_cast<float>(bits) - 1.0f;
  const float z = f * f;
  float p = 7.0376836292e-2f;
  p = p * f - 1.1514610310e-1f;
  p = p * f + 1.1676998740e-1f;
  p = p * f - 1.2420140846e-1f;
  p = p * f + 1.4249322787e-1f;
  p = p * f - 1.6668057665e-1f;
  p = p * f + 2.0000714765e-1f;
  p = p * f - 2.4999993993e-1f;
  p = p * f + 3.3333331174e-1f;
  float y = f * z * p;
  // ln 2 is split in two: this small part joins the small terms first, and the large part, short
  // enough to multiply by e without rounding, is added last.
  y += -2.12194440e-4f * e;
  y += -0.5f * z;
  float r = f + y;
  r += 0.693359375f * e;
  // For a tiny x such as 1e-9, u rounds to 1 and r is 0; this term then returns x itself instead
  // of losing it.
  return r + (x - (u - 1.0f)) / u;
}

// Row k covers the samples from k * hop on, so its centre lies 512 samples later. The functions
// that turn rows back into seconds add that offset.
std::vector<float> onset_spectra(std::span<const float> samples, std::size_t hop,
                                 std::size_t frames) {
  std::vector<float> window(kOnsetFftSize);
  periodic_hann(window);
  RealFft fft(kOnsetFftSize);
  std::vector<float> spectra(frames * kOnsetBins);
  std::vector<float> magnitude(kOnsetBins);
  std::span<float> in = fft.input();
  for (std::size_t k = 0; k < frames; ++k) {
    const std::size_t start = k * hop;
    const std::size_t available = start < samples.size() ? samples.size() - start : 0;
    const std::size_t take = std::min(available, kOnsetFftSize);
    for (std::size_t j = 0; j < take; ++j) in[j] = samples[start + j] * window[j];
    // The input buffer is shared by all frames, so the part beyond the audio has to be zeroed or
    // it could hold earlier data.
    std::fill(in.begin() + static_cast<std::ptrdiff_t>(take), in.end(), 0.0f);
    fft.run();
    fft.magnitudes(magnitude);
    float* row = spectra.data() + k * kOnsetBins;
    for (std::size_t j = 0; j < kOnsetBins; ++j) row[j] = log1p_nonnegative(100.0f * magnitude[j]);
  }
  return spectra;
}

// Sum over bins first .. last of the positive rise from one spectrum row to the
// next, each sum in bin order; four rows run side by side for speed.
std::vector<double> spectral_flux(const OnsetEnvelope& env, std::size_t first, std::size_t last) {
  const std::size_t rows = env.spectrum_rows();
  std::vector<double> flux(rows > 0 ? rows - 1 : 0);
  constexpr std::size_t kLanes = 4;
  std::size_t k = 1;
  // Entry k - 1 of the flux is the rise into row k, which is why k starts at 1. With 10 rows, two
  // rounds cover rows 1 to 8 and the loop below takes row 9; both sum in float, so a row's result
  // does not depend on which loop handled it.
  for (; k + kLanes <= rows; k += kLanes) {
    float sum[kLanes] = {};
    const float* row = env.spectra.data() + k * kOnsetBins;
    for (std::size_t j = first; j <= last; ++j) {
      for (std::size_t i = 0; i < kLanes; ++i) {
        const float* now = row + i * kOnsetBins;
        sum[i] += std::max(0.0f, now[j] - now[j - kOnsetBins]);
      }
    }
    for (std::size_t i = 0; i < kLanes; ++i) flux[k - 1 + i] = sum[i];
  }
  for (; k < rows; ++k) {
    std::span<const float> now = env.spectrum(k);
    std::span<const float> before = env.spectrum(k - 1);
    float sum = 0.0f;
    for (std::size_t j = first; j <= last; ++j) sum += std::max(0.0f, now[j] - before[j]);
    flux[k - 1] = sum;
  }
  return flux;
}

}  // namespace

double tempo_prior(double bpm) {
  const double e = (std::min(std::max(bpm, 50.0), 200.0) - 50.0) / 5.0;
  // The cap at 29 keeps i + 1 inside the table: 200 BPM gives e = 30, read as entry 29 with a
  // fraction of 1. For 122 BPM, e = 14.4 and the result is 0.6 * 0.987 + 0.4 * 1.0 = 0.9922.
  const auto i = std::min<std::size_t>(static_cast<std::size_t>(std::floor(e)), 29);
  const double frac = e - static_cast<double>(i);
  return kTempoPriorTable[i] * (1.0 - frac) + kTempoPriorTable[i + 1] * frac;
}

std::vector<double> centred_convolution(std::span<const double> x, std::span<const double> kernel) {
  const auto n = static_cast<std::int64_t>(x.size());
  const auto w = static_cast<std::int64_t>(kernel.size());
  // An even width reaches one position further back than forward: with w = 4, y[i] draws on x[i -
  // 2] to x[i + 1].
  const std::int64_t centre = (w - 1) / 2;
  std::vector<double> y(x.size());
  for (std::int64_t i = 0; i < n; ++i) {
    double sum = 0.0;
    for (std::int64_t j = 0; j < w; ++j) {
      const std::int64_t at = i + centre - j;
      // Missing positions are dropped without rescaling, so the ends come out lower: a constant 1
      // averaged over a width of 4 gives y[0] = 0.5.
      if (at >= 0 && at < n)
        sum += kernel[static_cast<std::size_t>(j)] * x[static_cast<std::size_t>(at)];
    }
    y[static_cast<std::size_t>(i)] = sum;
  }
  return y;
}

std::optional<OnsetEnvelope> onset_envelope(std::span<const float> samples, double rate) {
  const std::size_t n = samples.size();
  // No audio runs below 1 Hz; such a rate would make a frame of every sample.
  if (!(rate >= 1.0) || !std::isfinite(rate)) return std::nullopt;
  if (!(static_cast<double>(n) / rate >= 2.0)) return std::nullopt;
  // At 22,050 Hz this is 127.9, rounded to 128 samples; an envelope frame of two hops then lasts
  // about 11.6 ms.
  const std::size_t hop = std::max<std::size_t>(1, sat_round<std::size_t>(0.0116 * rate * 0.5));
  const std::size_t frames = (n > kOnsetFftSize ? n - kOnsetFftSize : 0) / hop + 1;

  OnsetEnvelope env;
  env.spectra = onset_spectra(samples, hop, frames);
  if (frames <= 8) return std::nullopt;

  const std::vector<double> flux = spectral_flux(env, 0, kOnsetBins - 1);
  const auto flux_len = static_cast<std::int64_t>(flux.size());
  std::vector<double> decimated;
  decimated.reserve(flux.size() / 2 + 1);
  // Only even flux positions are evaluated, which equals smoothing everything and dropping every
  // second value. Envelope frame i therefore stands for flux entry 2i, a relation beat_phase
  // relies on when it converts a phase to seconds.
  for (std::int64_t i = 0; i < flux_len; i += 2) {
    double s = 0.0;
    for (std::int64_t d = 6; d >= -6; --d) {
      const std::int64_t at = i + d;
      if (at >= 0 && at < flux_len) {
        s += flux[static_cast<std::size_t>(at)] *
             kOnsetSmoothingKernel[static_cast<std::size_t>(6 - d)];
      }
    }
    decimated.push_back(s);
  }
  if (decimated.size() <= 8) return std::nullopt;

  env.frame_seconds = 2.0 * static_cast<double>(hop) / rate;
  // The local average spans about half a second, 43 envelope frames at 22,050 Hz. Subtracting it
  // and clipping at zero leaves only what rises above the surrounding level, whatever the loudness
  // of the passage.
  const std::size_t width =
      std::max<std::size_t>(1, sat_round<std::size_t>(0.5 / env.frame_seconds));
  const std::vector<double> average_kernel(width, 1.0 / static_cast<double>(width));
  const std::vector<double> average = centred_convolution(decimated, average_kernel);
  env.novelty.resize(decimated.size());
  double sum = 0.0;
  for (std::size_t i = 0; i < decimated.size(); ++i) {
    env.novelty[i] = std::max(0.0, decimated[i] - average[i]);
    sum += env.novelty[i];
  }
  const double mean = sum / static_cast<double>(env.novelty.size());
  std::vector<double> centred(env.novelty.size());
  // Without removing the mean, the non-negative novelty would correlate with itself at every lag
  // and tempos would hardly differ in score.
  for (std::size_t i = 0; i < centred.size(); ++i) centred[i] = env.novelty[i] - mean;

  // Lags stop at 8 s, 689 frames at 22,050 Hz, or at half the curve, so that at least half of the
  // frames contribute to each sum.
  const std::size_t max_lag =
      std::min(decimated.size() / 2, sat_cast<std::size_t>(std::floor(8.0 / env.frame_seconds)));
  if (max_lag <= 1) return std::nullopt;
  env.max_lag = max_lag;
  env.acf.resize(max_lag + 1);
  // Four lags side by side; each sum still runs over i in order.
  const std::size_t len = centred.size();
  const double* c = centred.data();
  std::size_t lag = 0;
  for (; lag + 4 <= max_lag + 1; lag += 4) {
    double r[4] = {};
    // This is the number of terms the longest of the four lags has. The other three have one to
    // three more, added afterwards. It cannot wrap, since lag + 3 is at most max_lag, which is at
    // most half of len.
    const std::size_t common = len - (lag + 3);
    for (std::size_t i = 0; i < common; ++i) {
      for (std::size_t l = 0; l < 4; ++l) r[l] += c[i] * c[i + lag + l];
    }
    for (std::size_t l = 0; l < 3; ++l) {
      for (std::size_t i = common; i + lag + l < len; ++i) r[l] += c[i] * c[i + lag + l];
    }
    for (std::size_t l = 0; l < 4; ++l) env.acf[lag + l] = r[l];
  }
  for (; lag <= max_lag; ++lag) {
    double r = 0.0;
    for (std::size_t i = 0; i + lag < len; ++i) r += c[i] * c[i + lag];
    env.acf[lag] = r;
  }
  const double r0 = env.acf[0];
  // A flat novelty curve has no variance and nothing to divide by; the negated test also turns NaN
  // away.
  if (!(r0 > 0.0)) return std::nullopt;
  // The divisor is a copy because the loop overwrites acf[0] first. Afterwards lag 0 is 1 and the
  // others lie between about -1 and 1, which makes fixed score thresholds usable.
  for (double& v : env.acf) v /= r0;
  return env;
}

// Averages the autocorrelation at up to eight multiples of the beat period. At 22,050 Hz, 120 BPM
// has a period of about 43.07 frames, so lags 43.07, 86.13 and so on are read. A slow tempo or a
// short clip uses fewer multiples, and 0 is returned when not even one fits.
double tempo_score(const OnsetEnvelope& env, double bpm) {
  const double period = 60.0 / (bpm * env.frame_seconds);
  if (!std::isfinite(period) || period <= 0.0) return 0.0;
  const auto max_lag = static_cast<double>(env.max_lag);
  double sum = 0.0;
  int count = 0;
  for (int k = 1; k <= 8 && k * period <= max_lag; ++k) {
    const double f = k * period;
    const auto i = static_cast<std::size_t>(f);
    // A position exactly at max_lag has no right neighbour, so the last value is taken as it
    // stands.
    sum += i + 1 < env.acf.size() ? interpolate(env.acf, f)
                                  : env.acf[std::min<std::size_t>(i, env.max_lag)];
    ++count;
  }
  return count == 0 ? 0.0 : sum / count;
}

TempoChoice rank_tempo_candidates(std::vector<TempoCandidate> kept, double best_bpm) {
  // Insertion sort: an entry moves up only past strictly lighter ones, so equal
  // weights keep the order B, B / 2, 2 x B.
  for (std::size_t i = 1; i < kept.size(); ++i) {
    for (std::size_t j = i; j > 0 && total_less(kept[j - 1].weight, kept[j].weight); --j) {
      std::swap(kept[j - 1], kept[j]);
    }
  }
  TempoChoice choice{kept.empty() ? best_bpm : kept[0].bpm, std::nullopt};
  // After sorting, only the runner-up can qualify: weights of 0.50 and 0.46 give an alternative,
  // since 0.46 is at least 0.45.
  if (kept.size() >= 2 && kept[1].weight >= 0.9 * kept[0].weight) choice.alternative = kept[1].bpm;
  return choice;
}

std::optional<TempoEstimate> estimate_tempo(std::span<const float> samples, double rate,
                                            std::optional<TempoHint> hint) {
  auto env = onset_envelope(samples, rate);
  if (!env) return std::nullopt;

  double best_bpm = 60.0;
  double best_score = -std::numeric_limits<double>::infinity();
  // The small excess in the limit lets 180 itself be tested despite the rounding that repeated
  // steps of 0.1 build up. Equal scores keep the slower tempo.
  for (double b = 60.0; b <= 180.0001; b += 0.1) {
    const double s = tempo_score(*env, b);
    if (s > best_score) best_bpm = b, best_score = s;
  }

  if (hint && (hint->bpm < kLowestHintBpm || hint->bpm > kHighestHintBpm)) hint.reset();
  bool accepted = false;
  if (hint) {
    const auto bpm = static_cast<double>(hint->bpm);
    const double hint_score = tempo_score(*env, bpm);
    // A bar is four beats, or 240 / bpm seconds. At 120 BPM, 8.01 s makes 4.005 bars, which is
    // 0.01 s off and accepted; 8.03 s is 0.03 s off and is not. Requiring one whole bar keeps a
    // length of zero from passing.
    const double bars = hint->seconds * bpm / 240.0;
    const double whole = std::round(bars);
    const bool fills_bars = whole >= 1.0 && std::abs(bars - whole) * 240.0 / bpm <= 0.02;
    // Otherwise the label must earn its place in the audio, a firm one with 0.3 of the best score
    // and a guess with 0.7. The test for a positive best score keeps the ratio meaningful.
    const bool scores = best_score > 0.0 && hint_score / best_score >= (hint->firm ? 0.3 : 0.7);
    accepted = fills_bars || scores;
  }
  if (!accepted && best_score < kMinimumScore) return std::nullopt;

  std::vector<TempoCandidate> kept;
  // The limits let at most one relative join the best value: 120 brings 60, 90 brings 180, and 104
  // stands alone because 52 and 208 are both out of range.
  for (double bpm : {best_bpm, best_bpm / 2.0, best_bpm * 2.0}) {
    if (bpm < 55.0 || bpm > 200.0) continue;
    const double score = bpm == best_bpm ? best_score : tempo_score(*env, bpm);
    if (score > 0.0) kept.push_back({bpm, score * (tempo_prior(bpm) + 0.001)});
  }
  auto [primary, alternative] = rank_tempo_candidates(std::move(kept), best_bpm);

  std::optional<std::int64_t> accepted_bpm;
  if (accepted) {
    const auto bpm = static_cast<double>(hint->bpm);
    accepted_bpm = hint->bpm;
    // An accepted label becomes the primary tempo, and a clear measurement more than 1.5 BPM away
    // becomes the alternative. With label 60 and measured 120, the result is 60 with 120 beside
    // it. If the two agree, the earlier alternative stays only when it too is clearly different
    // from the label.
    if (best_score >= kMinimumScore && std::abs(primary - bpm) > 1.5) {
      alternative = primary;
    } else if (!(alternative && std::abs(*alternative - bpm) > 1.5)) {
      alternative.reset();
    }
    primary = bpm;
  }

  auto grid = beat_phase(*env, samples, rate, primary, accepted_bpm);
  if (!grid) return std::nullopt;
  TempoEstimate estimate{*grid, std::nullopt};
  // The alternative is more than 1.5 BPM from any accepted label, so beat_phase still refines it.
  // If its grid fails, the primary is returned alone.
  if (alternative)
    estimate.alternative = beat_phase(*env, samples, rate, *alternative, accepted_bpm);
  return estimate;
}

double phase_mean(std::span<const double> values, std::size_t b) {
  double sum = 0.0;
  std::size_t count = 0;
  for (std::size_t i = b; i < values.size(); i += 4) sum += values[i], ++count;
  return count == 0 ? 0.0 : sum / static_cast<double>(count);
}

namespace {

// The best phase (in envelope frames) of beats `period` frames apart, and its
// score: the mean interpolated novelty at the beats.
std::pair<double, double> best_phase(std::span<const double> novelty, double period) {
  const double last = static_cast<double>(novelty.size()) - 1.0;
  double best_score = -1.0;
  double best = 0.0;
  // Phases are tried in quarter frames, and ties keep the earliest. Beats stop before the last
  // frame because interpolation reads one frame ahead.
  for (double p = 0.0; p < period; p += 0.25) {
    double score = 0.0;
    if (p < last) {
      double sum = 0.0;
      std::size_t count = 0;
      for (double t = p; t < last; t += period) sum += interpolate(novelty, t), ++count;
      score = sum / static_cast<double>(count);
    }
    if (score > best_score) best_score = score, best = p;
  }
  return {best, best_score};
}

// The power spectrogram of 4,096-point frames at hop 2,048 folded to pitch
// classes, summed over the frames that fall within each beat.
std::vector<std::array<double, 12>> beat_chroma(std::span<const float> samples, double rate,
                                                std::span<const double> beats,
                                                double beat_seconds) {
  const std::size_t n = samples.size();
  const std::size_t frames = (n > kBeatFftSize ? n - kBeatFftSize : 0) / kBeatFftHopSamples + 1;
  const double bin_hz = rate / static_cast<double>(kBeatFftSize);
  // Starting at bin 1 or higher keeps log2 away from zero. At 22,050 Hz a bin is about 5.38 Hz
  // wide, so 55 to 5,000 Hz means bins 11 to 928.
  const std::size_t first_bin =
      std::max<std::size_t>(1, sat_cast<std::size_t>(std::ceil(55.0 / bin_hz)));
  const std::size_t last_bin =
      std::min<std::size_t>(2047, sat_cast<std::size_t>(std::floor(5000.0 / bin_hz)));
  std::vector<int> pitch_class(kBeatFftSize / 2, -1);
  for (std::size_t k = first_bin; k <= last_bin; ++k) {
    const auto semitone =
        sat_round<std::int64_t>(12.0 * std::log2(static_cast<double>(k) * bin_hz / 440.0));
    // Adding 69 turns semitones from 440 Hz into MIDI notes: 55 Hz is -36, then note 33, then
    // class 9.
    pitch_class[k] = static_cast<int>(((semitone + 69) % 12 + 12) % 12);
  }

  // Magnitudes (square roots of the powers) of the bins that carry a pitch class.
  std::vector<float> window(kBeatFftSize);
  periodic_hann(window);
  RealFft fft(kBeatFftSize);
  std::span<float> in = fft.input();
  const std::size_t used = last_bin >= first_bin ? last_bin - first_bin + 1 : 0;
  std::vector<double> magnitude(frames * used);
  for (std::size_t g = 0; g < frames; ++g) {
    const std::size_t start = g * kBeatFftHopSamples;
    const std::size_t take = std::min(start < n ? n - start : 0, kBeatFftSize);
    for (std::size_t j = 0; j < take; ++j) in[j] = samples[start + j] * window[j];
    std::fill(in.begin() + static_cast<std::ptrdiff_t>(take), in.end(), 0.0f);
    fft.run();
    std::span<const std::complex<float>> bins = fft.bins();
    for (std::size_t k = 0; k < used; ++k) {
      const float m = bin_magnitude(bins[first_bin + k]);
      const float power = m * m;
      magnitude[g * used + k] = std::sqrt(static_cast<double>(power));
    }
  }

  std::vector<std::array<double, 12>> chroma(beats.size());
  const auto frame_count = static_cast<std::int64_t>(frames);
  const auto hop = static_cast<std::int64_t>(kBeatFftHopSamples);
  for (std::size_t b = 0; b < beats.size(); ++b) {
    // A frame belongs to a beat by its start, in a half-open range. At 22,050 Hz, a beat from 1.0
    // to 1.5 s takes frames 10 to 15. A first beat slightly before zero is clamped, and a beat
    // past the last frame gets an all-zero chroma.
    const std::int64_t from =
        std::max<std::int64_t>(0, sat_cast<std::int64_t>(std::trunc(beats[b] * rate)) / hop);
    const std::int64_t to = std::min(
        frame_count, sat_cast<std::int64_t>(std::trunc((beats[b] + beat_seconds) * rate)) / hop);
    std::array<double, 12>& c = chroma[b];
    c.fill(0.0);
    for (std::int64_t g = from; g < to; ++g) {
      const double* row = magnitude.data() + static_cast<std::size_t>(g) * used;
      for (std::size_t k = 0; k < used; ++k)
        c[static_cast<std::size_t>(pitch_class[first_bin + k])] += row[k];
    }
  }
  return chroma;
}

// 1 - cosine similarity of each beat's pitch classes with the previous beat's.
std::vector<double> harmonic_change(const std::vector<std::array<double, 12>>& chroma) {
  std::vector<double> change(chroma.size(), 0.0);
  for (std::size_t k = 1; k < chroma.size(); ++k) {
    double dot = 0.0, before = 0.0, now = 0.0;
    for (std::size_t i = 0; i < 12; ++i) {
      dot += chroma[k - 1][i] * chroma[k][i];
      before += chroma[k - 1][i] * chroma[k - 1][i];
      now += chroma[k][i] * chroma[k][i];
    }
    const double product = before * now;
    // A beat with no energy on either side counts as no change, which avoids dividing by zero. The
    // first beat has no predecessor and stays 0.
    change[k] = product > 0.0 ? 1.0 - dot / std::sqrt(product) : 0.0;
  }
  return change;
}

unsigned bar_phase(const OnsetEnvelope& env, std::span<const float> samples, double rate,
                   std::span<const double> beats, double beat_seconds) {
  const double hop_seconds = env.frame_seconds / 2.0;
  const double first_centre = 512.0 / rate;
  // At 22,050 Hz this gives 9 bins, reaching up to about 200 Hz; the flux below starts at bin 1,
  // leaving out the constant component.
  const std::size_t low_bins =
      std::max<std::size_t>(1, sat_cast<std::size_t>(std::floor(200.0 / (rate / 1024.0))));
  const std::vector<double> low = spectral_flux(env, 1, std::min<std::size_t>(low_bins, 512));

  std::vector<double> peaks(beats.size(), 0.0);
  const auto low_last = static_cast<std::int64_t>(low.size()) - 1;
  for (std::size_t b = 0; b < beats.size(); ++b) {
    // Flux entry i is the rise into row i + 1, centred at (i + 1) hops plus 512 samples, so both
    // offsets come off before dividing. The strongest rise from 30 ms before to 50 ms after the
    // beat is used; at 22,050 Hz a beat at 1.0 s searches entries 162 to 176.
    const std::int64_t lo = std::max<std::int64_t>(
        0, sat_round<std::int64_t>((beats[b] - 0.03 - hop_seconds - first_centre) / hop_seconds));
    const std::int64_t hi = std::min(
        low_last,
        sat_round<std::int64_t>((beats[b] + 0.05 - hop_seconds - first_centre) / hop_seconds));
    if (lo <= hi) {
      peaks[b] = max_skipping_nan(std::span(low).subspan(static_cast<std::size_t>(lo),
                                                         static_cast<std::size_t>(hi - lo + 1)),
                                  -std::numeric_limits<double>::infinity());
      if (std::isinf(peaks[b])) peaks[b] = 0.0;
    }
  }
  const std::vector<double> change =
      harmonic_change(beat_chroma(samples, rate, beats, beat_seconds));

  std::array<double, 4> onset{}, harmony{};
  for (std::size_t b = 0; b < 4; ++b)
    onset[b] = phase_mean(peaks, b), harmony[b] = phase_mean(change, b);
  const double onset_max = max_skipping_nan(onset, 1e-9);
  const double harmony_max = max_skipping_nan(harmony, 1e-9);
  std::array<double, 4> score{};
  unsigned winner = 0;
  for (unsigned b = 0; b < 4; ++b) {
    // Each cue is scaled by its own largest value so that bass onsets and harmonic changes count
    // equally; the 1e-9 floor keeps a silent cue from dividing by zero.
    score[b] = onset[b] / onset_max + harmony[b] / harmony_max;
    if (score[b] > score[winner]) winner = b;
  }
  // The first beat keeps the bar start unless another wins by more than 0.05: 1.50 against 1.54
  // stays at 0, against 1.60 it moves.
  return score[0] + 0.05 < score[winner] ? winner : 0;
}

}  // namespace

std::optional<BeatGrid> beat_phase(const OnsetEnvelope& env, std::span<const float> samples,
                                   double rate, double bpm,
                                   std::optional<std::int64_t> accepted_hint_bpm) {
  if (!std::isfinite(bpm) || bpm <= 0.0 || env.novelty.empty() || !(rate > 0.0))
    return std::nullopt;
  // A tempo equal to the accepted label is kept exactly, and the loop below runs once to find its
  // phase. Other tempos are tuned within 0.6 BPM in steps of 0.02.
  const double range =
      accepted_hint_bpm && static_cast<double>(*accepted_hint_bpm) == bpm ? 0.0 : 0.6;
  double tempo = bpm;
  double phase = 0.0;
  double best = -1.0;
  for (double b = bpm - range; b <= bpm + range + 0.0001; b += 0.02) {
    auto [p, score] = best_phase(env.novelty, 60.0 / (b * env.frame_seconds));
    if (score > best) best = score, tempo = b, phase = p;
  }

  BeatGrid grid;
  grid.tempo = tempo;
  grid.bpm = sat_round<std::int64_t>(tempo);
  const double beat_seconds = 60.0 / tempo;
  const double hop_seconds = env.frame_seconds / 2.0;
  // Envelope frame i is the rise into spectrum row 2i + 1, hence the extra hop and the half window
  // of 512 samples. The remainder moves the phase back to the earliest beat.
  double t0 = std::fmod(phase * env.frame_seconds + hop_seconds + 512.0 / rate, beat_seconds);
  if (t0 < 0.0) t0 += beat_seconds;
  // A beat due within 20 ms of the next period is taken as one just before the start: at 120 BPM,
  // 0.49 s becomes -0.01 s, so an onset at the very beginning still counts as the first beat.
  if (t0 >= beat_seconds - 0.02) t0 -= beat_seconds;
  grid.first_beat = t0;

  const double end = static_cast<double>(samples.size()) / rate;
  std::vector<double> beats;
  for (double t = t0; t < end; t += beat_seconds) beats.push_back(t);
  // Eight beats give every bar position at least two beats to average; with fewer, bar_phase keeps
  // its default of 0.
  if (beats.size() >= 8) grid.bar_phase = bar_phase(env, samples, rate, beats, beat_seconds);
  return grid;
}

}  // namespace zib
