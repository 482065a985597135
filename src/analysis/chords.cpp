/*
 * Scores keys and builds chord spans by comparing per-frame chord probabilities and spectrogram or
 * note energy with fixed tables indexed by interval above the tonic. A key is scored by rotating a
 * histogram so that the candidate tonic comes first and correlating it with the table. Chords come
 * from averaging log-probabilities over two-beat cells, merging equal neighbours into open spans,
 * then choosing a bass for each span from note activity or, without it, from the low spectrogram
 * rows. The two inputs are laid out differently: log_probs frame after frame, the spectrogram row
 * after row. The functions keep no state between calls; naming is a separate last step on the
 * finished segments.
 */
#include "analysis/chords.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <compare>

#include "analysis/spectrum.h"
#include "base/numeric.h"
#include "music/names.h"

namespace zib {
namespace {

constexpr std::size_t kClasses = kChordClassCount;
using ChordProfile = std::array<float, kClasses>;

// How often each chord (quality x 12 + interval above the tonic) occurs in a key.
constexpr ChordProfile kMajorChordProfile = {
    0.23089f, 0.00643f, 0.02249f, 0.00241f, 0.01343f, 0.07639f,
    0.00147f, 0.09799f, 0.00503f, 0.01476f, 0.00758f, 0.00204f,  // ""
    0.02008f, 0.00157f, 0.0384f,  0.00056f, 0.04417f, 0.00632f,
    0.00109f, 0.01794f, 0.00071f, 0.09218f, 0.00039f, 0.00853f,  // "m"
    0.0081f,  0.00067f, 0.00582f, 0.00014f, 0.00482f, 0.00133f,
    0.00015f, 0.00715f, 0.00026f, 0.00179f, 0.00015f, 0.00126f,  // "7"
    0.06617f, 0.0019f,  0.00165f, 0.00198f, 0.00061f, 0.06472f,
    0.00027f, 0.00292f, 0.00664f, 0.00121f, 0.00289f, 0.0001f,  // "maj7"
    0.00417f, 0.00022f, 0.02216f, 0.0001f,  0.01859f, 0.00305f,
    0.00032f, 0.01076f, 0.00016f, 0.03649f, 0.0002f,  0.00129f,  // "m7"
    0.00029f, 0.00136f, 0.00011f, 0.00024f, 0.0007f,  0.00016f,
    0.00076f, 0.00013f, 0.00045f, 0.00054f, 0.00007f, 0.00054f,  // "°"
    0.00011f, 0.00014f, 0.00015f, 0.00001f, 0.00014f, 0.00004f,
    0.00009f, 0.00006f, 0.00002f, 0.00073f, 0.00002f, 0.00008f,  // "m7♭5"
};
// Sums to 1.00005 as measured; harmless for a correlation.
constexpr ChordProfile kMinorChordProfile = {
    0.05431f, 0.0052f,  0.00502f, 0.07024f, 0.00063f, 0.04016f,
    0.00103f, 0.02958f, 0.06431f, 0.0012f,  0.07151f, 0.00308f,  // ""
    0.20257f, 0.00072f, 0.01523f, 0.00171f, 0.00411f, 0.04391f,
    0.00058f, 0.06903f, 0.00306f, 0.005f,   0.00369f, 0.00275f,  // "m"
    0.00877f, 0.00038f, 0.00204f, 0.00145f, 0.00011f, 0.00376f,
    0.00056f, 0.01838f, 0.0012f,  0.00068f, 0.00267f, 0.00034f,  // "7"
    0.00572f, 0.00486f, 0.0007f,  0.02234f, 0.00012f, 0.00171f,
    0.00074f, 0.00158f, 0.07826f, 0.00014f, 0.00358f, 0.00032f,  // "maj7"
    0.06021f, 0.00058f, 0.00504f, 0.00063f, 0.00054f, 0.03416f,
    0.00019f, 0.02703f, 0.00064f, 0.00176f, 0.00217f, 0.00018f,  // "m7"
    0.00042f, 0.00045f, 0.00119f, 0.00022f, 0.0009f,  0.00009f,
    0.00026f, 0.0006f,  0.00044f, 0.00054f, 0.00004f, 0.00163f,  // "°"
    0.00017f, 0.00002f, 0.00023f, 0.00002f, 0.00008f, 0.00011f,
    0.00002f, 0.00015f, 0.00004f, 0.00019f, 0.00003f, 0.00004f,  // "m7♭5"
};

// Pitch-class weights by interval above the tonic, with their sums of squares.
struct PitchProfile {
  // Both weight sets sum to about zero, so a correlation needs to centre just the other operand.
  // New weights must keep that property.
  std::array<float, 12> weights;
  // Must match the weights: it stands in for the profile's half of the correlation's denominator
  // and is not recomputed.
  float sum_of_squares;
};
constexpr PitchProfile kMajorChroma = {
    {1.6364782f, -0.85048175f, 0.3690784f, -0.9756317f, 1.0306685f, -0.3108616f, -0.85929155f,
     1.1921885f, -0.91695166f, 0.2258184f, -0.94309163f, 0.4020784f},
    9.750947f};
constexpr PitchProfile kMinorChroma = {
    {1.4050772f, -1.0518627f, 0.4527471f, 0.7321274f, -0.7555027f, 0.26610732f, -0.9281826f,
     1.6494772f, -0.35942268f, -0.8588426f, 0.24328732f, -0.7950127f},
    9.603573f};
// The note-based key keeps its own copy: its major weight for interval 10 is
// one step of a float away from the chroma weights above.
constexpr PitchProfile kMajorNoteProfile = {
    {1.6364782f, -0.85048175f, 0.3690784f, -0.9756317f, 1.0306685f, -0.3108616f, -0.85929155f,
     1.1921885f, -0.91695166f, 0.2258184f, -0.9430916f, 0.4020784f},
    9.750947f};
constexpr const PitchProfile& kMinorNoteProfile = kMinorChroma;

// Intervals above the root of each quality's chord tones.
constexpr std::array<std::array<int, 4>, kChordQualityCount> kChordTones = {{{0, 4, 7, -1},
                                                                             {0, 3, 7, -1},
                                                                             {0, 4, 7, 10},
                                                                             {0, 4, 7, 11},
                                                                             {0, 3, 7, 10},
                                                                             {0, 3, 6, -1},
                                                                             {0, 3, 6, 10}}};

// 512 / 22,050, the time from one frame to the next.
constexpr double kFrameSeconds = 0.023219954648526078;

// Qualities 0, 2 and 3 are the ones whose row in kChordTones has the major third, interval 4; the
// other four have interval 3.
bool is_major_like(int quality) {
  return quality == 0 || quality == 2 || quality == 3;
}

// Folds a class onto classes 0 to 11 (major) or 12 to 23 (minor) with the same root. Class 57 is
// quality 4 on root 9 and gives 21; class 31 is quality 2 on root 7 and gives 7. Diminished
// qualities fold to minor too.
int simple_triad(int chord_class) {
  const int root = chord_class % 12;
  return is_major_like(chord_class / 12) ? root : 12 + root;
}

// Whether both inputs hold `frames` frames (84 values each).
bool holds_frames(std::span<const float> log_probs, std::span<const float> spectrogram,
                  std::size_t frames) {
  // Dividing the sizes, instead of multiplying `frames`, cannot overflow for a huge count. Longer
  // inputs pass as well.
  return log_probs.size() / kClasses >= frames && spectrogram.size() / kSemitoneRows >= frames;
}

// Per-frame energy: the sum over the 84 rows, added row by row.
std::vector<float> frame_energy(std::span<const float> spectrogram, std::size_t frames) {
  std::vector<float> energy(frames, 0.0f);
  for (std::size_t r = 0; r < kSemitoneRows; ++r) {
    // Rows are `frames` values apart, so `frames` must be the spectrogram's true row length; a
    // smaller count would read from the wrong rows.
    const float* row = spectrogram.data() + r * frames;
    for (std::size_t t = 0; t < frames; ++t) energy[t] += row[t];
  }
  return energy;
}

// Gives minus infinity for an empty span or one of NaNs alone, so a caller that divides by the
// result has to put a floor under it.
float max_skipping_nan(std::span<const float> values) {
  float best = -INFINITY;
  for (float v : values) {
    if (!std::isnan(v) && v > best) best = v;
  }
  return best;
}

// Centred correlation of x (rotated by `tonic`) with a pitch-class profile.
float profile_correlation(const std::array<float, 12>& x, int tonic, const PitchProfile& profile) {
  std::array<float, 12> rotated;
  float sum = 0.0f;
  for (std::size_t i = 0; i < 12; ++i) {
    // Puts the tonic at index 0, where the profile expects it: with tonic 7, interval 5 reads x[(7
    // + 5) % 12] = x[0].
    rotated[i] = x[(static_cast<std::size_t>(tonic) + i) % 12];
    sum += rotated[i];
  }
  const float mean = sum / 12.0f;
  float dot = 0.0f, squares = 0.0f;
  for (std::size_t i = 0; i < 12; ++i) {
    const float c = rotated[i] - mean;
    dot += profile.weights[i] * c;
    squares += c * c;
  }
  // The floor turns 0 / 0 into 0 when x is all zeros, so a silent input scores as no correlation
  // instead of NaN.
  return dot / std::max(std::sqrt(profile.sum_of_squares * squares), 1e-12f);
}

// Pearson correlation of the chord histogram, rotated to `tonic`, with a profile.
float chord_correlation(const std::array<float, kClasses>& histogram, int tonic,
                        const ChordProfile& profile) {
  std::array<float, kClasses> rotated;
  float profile_sum = 0.0f, rotated_sum = 0.0f;
  for (std::size_t q = 0; q < kChordQualityCount; ++q) {
    for (std::size_t i = 0; i < 12; ++i) {
      // Turns the roots within each quality's block of twelve and leaves the quality alone. With
      // tonic 9, entry 12 (minor chord on the tonic) reads histogram[21].
      rotated[q * 12 + i] = histogram[q * 12 + (i + static_cast<std::size_t>(tonic)) % 12];
    }
  }
  for (std::size_t c = 0; c < kClasses; ++c) profile_sum += profile[c], rotated_sum += rotated[c];
  // Unlike the pitch weights, these tables are plain frequencies, so both sides have to be centred
  // here.
  const float profile_mean = profile_sum / float(kClasses);
  const float rotated_mean = rotated_sum / float(kClasses);
  float a = 0.0f, b = 0.0f, d = 0.0f;
  for (std::size_t c = 0; c < kClasses; ++c) {
    const float p = profile[c] - profile_mean;
    const float h = rotated[c] - rotated_mean;
    a += p * h;
    b += p * p;
    d += h * h;
  }
  return a / std::max(std::sqrt(b * d), 1e-12f);
}

// std::strong_order also ranks NaNs, which keeps the comparison a valid ordering for the sort; a
// plain > would not be one with NaN scores. The stable sort leaves equal scores in insertion
// order, so estimate_key's ties go to major before minor, then to the lower tonic.
void sort_best_first(std::vector<KeyScore>& scores) {
  std::stable_sort(scores.begin(), scores.end(), [](const KeyScore& x, const KeyScore& y) {
    return std::strong_order(x.score, y.score) > 0;
  });
}

bool is_chord_tone(int chord_class, int pitch_class) {
  const int root = chord_class % 12;
  for (int tone : kChordTones[static_cast<std::size_t>(chord_class / 12)]) {
    // Triads fill their fourth slot with -1. Without the tone >= 0 test that filler would count
    // the semitone below the root as a chord tone.
    if (tone >= 0 && (root + tone) % 12 == pitch_class) return true;
  }
  return false;
}

// Three for triads, four for seventh chords: the number of pitch classes bass_from_notes must hear
// before it writes a voicing.
int distinct_tones(int chord_class) {
  int count = 0;
  for (int tone : kChordTones[static_cast<std::size_t>(chord_class / 12)]) count += tone >= 0;
  return count;
}

// A span being built: its chord, times and the chroma of its two lowest octaves.
struct OpenSpan {
  int chord_class;
  double start;
  double end;
  // Sums over frames, not means, so cells can be merged by adding and longer cells weigh more.
  std::array<float, 12> bass_chroma;
};

// The strongest low pitch class becomes a slash bass if it is a chord tone other than the root and
// at least 1.5 times as strong as the root: 3.0 against a root of 2.0 qualifies, 2.9 does not.
// out.bass is written either way, so readers must look at slash first. The voicing stays unset.
void bass_from_spectrum(const OpenSpan& span, ChordSegment& out) {
  const int root = span.chord_class % 12;
  int b = 0;
  for (int i = 1; i < 12; ++i) {
    if (span.bass_chroma[static_cast<std::size_t>(i)] >
        span.bass_chroma[static_cast<std::size_t>(b)])
      b = i;
  }
  out.bass = b;
  out.slash = b != root && is_chord_tone(span.chord_class, b) &&
              span.bass_chroma[static_cast<std::size_t>(b)] >=
                  1.5f * span.bass_chroma[static_cast<std::size_t>(root)];
}

// Averages each key's activity over the span, then decides bass and voicing separately with
// different thresholds. Needs at least one activity frame, since the clamp's upper limit would
// otherwise be -1; segment_chords checks this.
void bass_from_notes(const OpenSpan& span, const NoteActivity& activity, ChordSegment& out) {
  const int root = span.chord_class % 12;
  const auto last_frame = static_cast<std::int64_t>(activity.frames) - 1;
  const std::int64_t i0 = std::clamp<std::int64_t>(
      sat_cast<std::int64_t>(std::trunc(span.start * kNoteActivityFramesPerSecond)), 0, last_frame);
  // The end is exclusive and at least i0 + 1, so the mean below never divides by zero. A span from
  // 2.0 to 2.5 s covers frames 172 to 214; one beyond the activity uses its last frame.
  const std::int64_t i1 = std::max(
      i0 + 1, std::min(sat_cast<std::int64_t>(std::trunc(span.end * kNoteActivityFramesPerSecond)),
                       last_frame + 1));
  std::array<float, kPianoKeys> mean{};
  for (std::int64_t i = i0; i < i1; ++i) {
    const float* frame = activity.values.data() + static_cast<std::size_t>(i) * kPianoKeys;
    for (std::size_t k = 0; k < kPianoKeys; ++k) mean[k] += frame[k];
  }
  for (float& m : mean) m /= static_cast<float>(i1 - i0);

  struct Candidate {
    int midi;
    float activity;
  };
  std::vector<Candidate> candidates;
  for (std::size_t k = 0; k < kPianoKeys; ++k) {
    const int midi = 21 + static_cast<int>(k);
    // Candidates are pushed in rising pitch. The search for roots below and notes.front() both
    // rely on that order.
    if (is_chord_tone(span.chord_class, midi % 12)) candidates.push_back({midi, mean[k]});
  }

  int bass = root;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    // The first candidate to reach 0.3 settles the bass, hence the break. To displace the root it
    // needs 0.4 and twice the strongest root beneath it: an E at 0.5 over a C at 0.2 becomes the
    // bass of a C chord, but over a C at 0.28 it does not.
    if (candidates[i].activity < 0.3f) continue;
    if (candidates[i].activity >= 0.4f && candidates[i].midi % 12 != root) {
      float root_below = 0.0f;
      for (std::size_t j = 0; j < i; ++j) {
        if (candidates[j].midi % 12 == root)
          root_below = std::max(root_below, candidates[j].activity);
      }
      if (candidates[i].activity >= 2.0f * root_below) bass = candidates[i].midi % 12;
    }
    break;
  }
  out.bass = bass;
  out.slash = bass != root;

  std::vector<std::int64_t> notes;
  std::array<bool, 12> covered{};
  int distinct = 0;
  for (const Candidate& c : candidates) {
    if (c.activity < 0.25f || c.midi < 36) continue;
    notes.push_back(c.midi);
    if (!covered[static_cast<std::size_t>(c.midi % 12)])
      covered[static_cast<std::size_t>(c.midi % 12)] = true, ++distinct;
  }
  // Leaves the voicing unset unless each chord tone is heard in some octave and there are at most
  // six notes. Bass and slash are already written and stand.
  if (notes.empty() || distinct < distinct_tones(span.chord_class) || notes.size() > 6) return;
  const std::int64_t lowest = notes.front();
  // Steps down from the lowest note to the nearest note of the bass pitch class: lowest 52 with
  // bass 0 gives 48. If the lowest note is the bass already, the step is 0, and the loop below
  // skips it so that it is not listed twice.
  const std::int64_t bass_note = lowest - ((lowest - bass) % 12 + 12) % 12;
  std::vector<std::int64_t> voicing = {bass_note};
  for (std::int64_t n : notes) {
    if (n != bass_note) voicing.push_back(n);
  }
  out.voicing = std::move(voicing);
}

// Cell boundaries: two beats each from the first downbeat, the first moved
// back to at most 0 and kept as 0, the last at `end`. Empty for a grid whose
// cells could not be counted.
std::vector<double> cell_boundaries(const BeatGrid& grid, double end) {
  // A zero tempo gives an infinite beat, which the next test rejects along with NaN and negative
  // tempos.
  const double beat = 60.0 / grid.tempo;
  if (!std::isfinite(beat) || beat <= 0.0 || !std::isfinite(end) || !std::isfinite(grid.first_beat))
    return {};
  // At 120 BPM with bar_phase 1 and first_beat 2.3, s starts at 2.8 and cells last 1.0 s. The jump
  // takes it to 1.8 and the loop to -0.2, so the boundaries are 0, 0.8, 1.8 and so on.
  double s = grid.bar_phase * beat + grid.first_beat;
  if (s > 1e-6) {
    // A first beat far beyond its period: jump most of the way at once.
    const double jump = std::floor(s / (2.0 * beat)) - 1.0;
    // Leaves one to two cells for the loop. Stepping alone would be slow for a large s, and would
    // not move at all once a cell is smaller than the precision of s.
    if (jump > 0.0) s -= jump * 2.0 * beat;
    while (s > 1e-6) s -= 2.0 * beat;
  }
  // Bounded by the ten hours of 300-BPM cells that no clip reaches.
  constexpr double kMostCells = 90000.0;
  // Checked before the list grows, so an extreme tempo or end cannot demand a huge allocation.
  if ((end - s) / (2.0 * beat) > kMostCells) return {};
  std::vector<double> bounds;
  // The tolerance avoids a sliver of a cell when a boundary falls within a microsecond of `end`.
  for (; s < end - 1e-6; s += 2.0 * beat) bounds.push_back(std::max(s, 0.0));
  bounds.push_back(end);
  return bounds;
}

}  // namespace

std::optional<std::vector<KeyScore>> estimate_key(std::span<const float> log_probs,
                                                  std::span<const float> spectrogram,
                                                  std::size_t frames) {
  if (frames == 0 || !holds_frames(log_probs, spectrogram, frames)) return std::nullopt;
  const std::vector<float> energy = frame_energy(spectrogram, frames);
  float total = 0.0f;
  for (float e : energy) total += e;
  // Written as a negated test so that a NaN total is refused too.
  if (!(total > 0.0f)) return std::nullopt;

  std::array<float, kClasses> histogram{};
  for (std::size_t t = 0; t < frames; ++t) {
    // Louder frames count for more, and the weights sum to about 1, so near-silent passages hardly
    // affect the chord histogram.
    const float weight = energy[t] / total;
    for (std::size_t c = 0; c < kClasses; ++c)
      histogram[c] += std::exp(log_probs[t * kClasses + c]) * weight;
  }

  const float scale = std::max(max_skipping_nan(spectrogram.first(kSemitoneRows * frames)), 1e-9f);
  std::array<float, 12> chroma{};
  // Skips the two lowest octaves, the rows segment_chords uses for the bass.
  for (std::size_t r = 24; r < kSemitoneRows; ++r) {
    const float* row = spectrogram.data() + r * frames;
    float sum = 0.0f;
    // Compresses loudness relative to the peak: the loudest value gives log1p(100), about 4.6, and
    // one a hundredth as strong still gives about 0.7, so a few loud notes do not dominate.
    for (std::size_t t = 0; t < frames; ++t) sum += std::log1p(row[t] * 100.0f / scale);
    chroma[r % 12] += sum / static_cast<float>(frames);
  }

  std::vector<KeyScore> scores;
  for (bool minor : {false, true}) {
    const ChordProfile& chords = minor ? kMinorChordProfile : kMajorChordProfile;
    const PitchProfile& pitches = minor ? kMinorChroma : kMajorChroma;
    for (int k = 0; k < 12; ++k) {
      // Two correlations with equal weight, so scores run from about -2 to 2, a wider scale than
      // the single correlation of note_based_key.
      scores.push_back(
          {k, minor,
           chord_correlation(histogram, k, chords) + profile_correlation(chroma, k, pitches)});
    }
  }
  sort_best_first(scores);
  return scores;
}

bool chords_confident(std::span<const float> log_probs, std::span<const float> spectrogram,
                      std::size_t frames) {
  if (frames == 0 || !holds_frames(log_probs, spectrogram, frames)) return false;
  const std::vector<float> energy = frame_energy(spectrogram, frames);
  const float loudest = max_skipping_nan(energy);
  std::size_t counted = 0, confident = 0;
  for (std::size_t t = 0; t < frames; ++t) {
    // Frames at or below 5% of the loudest are left out of both counts. In silence nothing exceeds
    // 0, so nothing is counted and the answer is false.
    if (!(energy[t] > 0.05f * loudest)) continue;
    ++counted;
    const float best =
        *std::max_element(log_probs.begin() + static_cast<std::ptrdiff_t>(t * kClasses),
                          log_probs.begin() + static_cast<std::ptrdiff_t>((t + 1) * kClasses));
    if (std::exp(best) >= 0.45f) ++confident;
  }
  // At least half of the counted frames must be confident, and they must add up to 4 seconds,
  // which takes 173 frames.
  return counted > 0 && 2 * confident >= counted &&
         static_cast<double>(confident) * 512.0 / 22050.0 >= 4.0;
}

std::vector<ChordSegment> segment_chords(std::span<const float> log_probs,
                                         std::span<const float> spectrogram, std::size_t frames,
                                         const BeatGrid& grid, double end,
                                         std::optional<NoteActivity> activity) {
  if (!holds_frames(log_probs, spectrogram, frames)) return {};
  const std::vector<double> bounds = cell_boundaries(grid, end);
  if (bounds.size() < 2) return {};
  const double beat = 60.0 / grid.tempo;
  const auto frame_limit = static_cast<std::int64_t>(frames);
  std::vector<OpenSpan> spans;
  double confident_bars = 0.0;
  std::array<float, kClasses> mean;
  for (std::size_t cell = 0; cell + 1 < bounds.size(); ++cell) {
    const double t0 = bounds[cell], t1 = bounds[cell + 1];
    // Rounding both ends up gives a cell the frames whose times lie in [t0, t1), so neighbours
    // share none: 1.0 to 2.0 s takes frames 44 to 86, and the next cell starts at 87.
    const std::int64_t d =
        std::max<std::int64_t>(0, sat_cast<std::int64_t>(std::ceil(t0 / kFrameSeconds)));
    const std::int64_t e = std::max<std::int64_t>(
        0, std::min(frame_limit, sat_cast<std::int64_t>(std::ceil(t1 / kFrameSeconds))));
    // Cells past the last frame, or too short to contain one, add no chord but still count in the
    // confidence share at the end.
    if (d >= e) continue;

    mean.fill(0.0f);
    for (std::int64_t t = d; t < e; ++t) {
      const float* frame = log_probs.data() + static_cast<std::size_t>(t) * kClasses;
      for (std::size_t c = 0; c < kClasses; ++c) mean[c] += frame[c];
    }
    // Averaging logarithms gives a geometric mean, which punishes disagreement: probabilities 0.9
    // and 0.1 average to 0.3, not 0.5.
    for (float& m : mean) m /= static_cast<float>(e - d);

    int u = static_cast<int>(std::max_element(mean.begin(), mean.end()) - mean.begin());
    const int triad = simple_triad(u);
    // A richer chord must be about 1.16 times (e^0.15) as probable as its plain triad to be kept.
    // At 0.40 against 0.36 the log difference is 0.105, so the triad wins.
    if (u != triad &&
        mean[static_cast<std::size_t>(u)] - mean[static_cast<std::size_t>(triad)] < 0.15f)
      u = triad;

    int chord = u;
    if (std::exp(mean[static_cast<std::size_t>(u)]) >= 0.35f) {
      // A full cell adds half a bar of four beats; a shortened first or last cell adds
      // proportionally less.
      confident_bars += (t1 - t0) / (4.0 * beat);
    } else {
      // An unsure cell cannot open the sequence. Later ones pool the qualities with the same root
      // and kind of third; if even that sum is below 0.35 and the previous chord still has 0.1,
      // the previous chord carries on. Otherwise the weak best guess stands.
      if (spans.empty()) continue;
      float family = 0.0f;
      const bool major = is_major_like(u / 12);
      for (int q = 0; q < kChordQualityCount; ++q) {
        if (is_major_like(q) == major)
          family += std::exp(mean[static_cast<std::size_t>(q * 12 + u % 12)]);
      }
      const int previous = spans.back().chord_class;
      if (family < 0.35f && std::exp(mean[static_cast<std::size_t>(previous)]) >= 0.1f)
        chord = previous;
    }

    std::array<float, 12> bass{};
    for (std::size_t r = 0; r < 24; ++r) {
      const float* row = spectrogram.data() + r * frames;
      float sum = 0.0f;
      for (std::int64_t t = d; t < e; ++t) sum += row[t];
      bass[(24 + r) % 12] += sum;
    }
    // Merging needs touching times as well as the same chord, so a skipped cell leaves a gap
    // between two spans instead of being covered.
    if (!spans.empty() && spans.back().chord_class == chord &&
        std::abs(spans.back().end - t0) <= 1e-6) {
      spans.back().end = t1;
      for (std::size_t i = 0; i < 12; ++i) spans.back().bass_chroma[i] += bass[i];
    } else {
      spans.push_back({chord, t0, t1, bass});
    }
  }

  const double cells = static_cast<double>(std::max<std::size_t>(bounds.size() - 1, 1));
  // Needs two confident bars and about half of the cells confident. With 12 full cells, 6
  // confident ones make 3 bars and a share of 0.5, which passes; 3 make 1.5 bars and fail.
  if (confident_bars < 2.0 || 2.0 * confident_bars / cells < 0.5) return {};

  // Activity with no frames or too few values falls back to the spectrum, and those segments then
  // have no voicing.
  const bool with_notes =
      activity && activity->frames > 0 && activity->values.size() >= activity->frames * kPianoKeys;
  std::vector<ChordSegment> segments;
  for (const OpenSpan& span : spans) {
    ChordSegment segment;
    segment.chord_class = span.chord_class;
    segment.start = span.start;
    segment.end = span.end;
    if (with_notes) {
      bass_from_notes(span, *activity, segment);
    } else {
      bass_from_spectrum(span, segment);
    }
    segments.push_back(std::move(segment));
  }
  return segments;
}

std::vector<VoicedChordSpan> name_chord_spans(std::span<const ChordSegment> segments,
                                              std::string_view key, double offset) {
  std::vector<VoicedChordSpan> spans;
  for (const ChordSegment& s : segments) {
    // The bass is passed on only for slash chords, because s.bass is also filled in when it is not
    // meant to be shown.
    const std::optional<int> bass = s.slash ? std::optional<int>(s.bass) : std::nullopt;
    std::string name =
        chord_name(chord_class_root(s.chord_class), chord_class_suffix(s.chord_class), bass, key);
    spans.push_back({ChordSpan{std::move(name), s.start + offset, s.end + offset}, s.voicing});
  }
  return spans;
}

std::optional<KeyScore> note_based_key(const NoteActivity& activity) {
  if (activity.frames == 0 || activity.values.size() < activity.frames * kPianoKeys)
    return std::nullopt;
  std::array<float, 12> sums{};
  std::size_t active = 0;
  for (std::size_t f = 0; f < activity.frames; ++f) {
    const float* frame = activity.values.data() + f * kPianoKeys;
    bool any = false;
    for (std::size_t k = 0; k < kPianoKeys; ++k) {
      // Key 0 is MIDI note 21, pitch class 9, hence the offset. Notes above 0.3 feed the key
      // profile, while a frame needs one above 0.5 to count as active.
      if (frame[k] > 0.3f) sums[(k + 21) % 12] += frame[k];
      any = any || frame[k] > 0.5f;
    }
    active += any;
  }
  // Below one active frame in five there is too little playing to judge a key.
  if (static_cast<double>(active) / static_cast<double>(activity.frames) < 0.2) return std::nullopt;
  std::optional<KeyScore> best;
  for (bool minor : {false, true}) {
    for (int t = 0; t < 12; ++t) {
      const float r = profile_correlation(sums, t, minor ? kMinorNoteProfile : kMajorNoteProfile);
      // The strict comparison keeps the earlier candidate on a tie: major before minor, then the
      // lower tonic.
      if (!best || r > best->score) best = KeyScore{t, minor, r};
    }
  }
  if (best->score < 0.6f) return std::nullopt;
  return best;
}

KeyChoice choose_key_by_chords(std::span<const KeyScore> ranking, std::optional<KeyScore> label) {
  const KeyScore& best = ranking[0];
  // A differing label takes the key and the top-ranked key becomes the alternative. A label that
  // agrees falls through to the close-second rule: 1.52 against 1.49 offers the second, 1.52
  // against 1.40 does not.
  if (label && (label->tonic != best.tonic || label->minor != best.minor)) {
    return {key_text(label->tonic, label->minor), key_text(best.tonic, best.minor)};
  }
  KeyChoice choice{key_text(best.tonic, best.minor), std::nullopt};
  if (ranking.size() >= 2 && best.score - ranking[1].score < 0.05f) {
    choice.alternative = key_text(ranking[1].tonic, ranking[1].minor);
  }
  return choice;
}

}  // namespace zib
