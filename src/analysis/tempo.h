// Tempo and beat grid. onset_envelope turns mono audio into a curve of note
// onsets and its autocorrelation; tempo_score rates one BPM against it;
// estimate_tempo scans 60-180 BPM, weighs the best value against its half and
// double with a preference for common tempos, honours a BPM label of the clip,
// and asks beat_phase for the refined tempo, first beat and bar phase of the
// chosen tempo and of one alternative.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zib {

inline constexpr std::size_t kOnsetFftSize = 1024;
inline constexpr std::size_t kOnsetBins = kOnsetFftSize / 2 + 1;

struct OnsetEnvelope {
  std::vector<float> spectra;   // rows of kOnsetBins values log1p(100 |X|), one per FFT frame
  std::vector<double> novelty;  // rectified onset curve, one value per envelope frame
  std::vector<double> acf;      // autocorrelation for lags 0 .. max_lag, acf[0] = 1
  double frame_seconds = 0.0;   // one envelope frame (two FFT hops)
  std::uint64_t max_lag = 0;

  std::size_t spectrum_rows() const { return spectra.size() / kOnsetBins; }
  std::span<const float> spectrum(std::size_t row) const {
    return std::span(spectra).subspan(row * kOnsetBins, kOnsetBins);
  }
};

// A BPM label that came with the clip.
struct TempoHint {
  std::int64_t bpm = 0;
  double seconds = 0.0;  // the length the label is expected to fill with whole bars
  bool firm = false;     // a firm label rather than a guess
};

struct BeatGrid {
  std::int64_t bpm = 0;     // round(tempo)
  double tempo = 0.0;       // refined BPM
  double first_beat = 0.0;  // seconds from the first analysed sample, in [-0.02, 60 / tempo - 0.02)
  unsigned bar_phase = 0;   // bars begin at beats bar_phase, bar_phase + 4, ...
};

struct TempoEstimate {
  BeatGrid primary;
  std::optional<BeatGrid> alternative;  // as a rule half or double time
};

// Labels outside this range are ignored: they would make the grid unbounded.
inline constexpr std::int64_t kLowestHintBpm = 40;
inline constexpr std::int64_t kHighestHintBpm = 300;

// The Gaussian smoothing kernel (13 taps) and the tempo prior (50-200 BPM, step 5).
extern const std::array<double, 13> kOnsetSmoothingKernel;
extern const std::array<double, 31> kTempoPriorTable;
double tempo_prior(double bpm);

// y[i] = sum_j kernel[j] x[i + (W - 1) / 2 - j], positions outside x left out.
std::vector<double> centred_convolution(std::span<const double> x, std::span<const double> kernel);

// None when the audio is shorter than 2 s or holds no onsets.
std::optional<OnsetEnvelope> onset_envelope(std::span<const float> samples, double rate);
double tempo_score(const OnsetEnvelope& envelope, double bpm);

// A tempo kept for the choice, weighted by its score and the prior.
struct TempoCandidate {
  double bpm;
  double weight;
};
struct TempoChoice {
  double primary;
  std::optional<double> alternative;
};
// The heaviest candidate, and the next one when it weighs at least 0.9 of it;
// `kept` lists B, B / 2, 2 x B in that order; with none, B itself.
TempoChoice rank_tempo_candidates(std::vector<TempoCandidate> kept, double best_bpm);
std::optional<TempoEstimate> estimate_tempo(std::span<const float> samples, double rate,
                                            std::optional<TempoHint> hint = std::nullopt);

// The beat grid of one tempo. `accepted_hint_bpm` is the BPM of an accepted
// label, when there is one. None only for a tempo that is not finite and
// positive, or an empty envelope.
std::optional<BeatGrid> beat_phase(const OnsetEnvelope& envelope, std::span<const float> samples,
                                   double rate, double bpm,
                                   std::optional<std::int64_t> accepted_hint_bpm);
// Mean of values[b], values[b + 4], ...; 0 when b is past the end.
double phase_mean(std::span<const double> values, std::size_t b);

}  // namespace zib
