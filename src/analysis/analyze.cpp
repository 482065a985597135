/*
 * Turns one clip's master audio into key, tempo, beat grid and chords. The sounding part is mixed
 * to mono and resampled; the mono start feeds the tempo estimate, while the resampled audio feeds
 * the note activity and the spectrogram, whose chord probabilities rank the keys. Labels stored
 * with the clip steer both the tempo and the key. Confident chord probabilities lead to named
 * chords, and to a tempo from chord changes when the onsets gave none; otherwise the key comes
 * from the label or the notes. Times are measured from the analysed window's start and moved to
 * clip seconds at the end.
 */
#include "analysis/analyze.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "analysis/chords.h"
#include "analysis/resample.h"
#include "analysis/spectrum.h"
#include "base/numeric.h"
#include "caf/caf.h"
#include "log/log.h"
#include "music/names.h"

namespace zib {

namespace {

constexpr double kTempoWindowSeconds = 120.0;
constexpr double kKeyWindowSeconds = 600.0;
constexpr double kFramedSilenceSeconds = 0.1;
constexpr double kChordHopSeconds = 0.023219954648526078;
// About 30 s of frames, matching the 661,500 samples the onset envelope is taken from.
constexpr std::size_t kHarmonicFrames = 1291;
constexpr std::size_t kHarmonicLeastFrames = 33;

// The double modulo also brings a negative tonic into 0..11: -1 becomes 11.
std::string score_key_text(const KeyScore& k) {
  return key_text(((k.tonic % 12) + 12) % 12, k.minor);
}

std::optional<std::int64_t> extra_integer(const Recording& rec, std::string_view key) {
  auto it = rec.extra.find(key);
  if (it == rec.extra.end() || !it->second.is_integer()) return std::nullopt;
  return it->second.as_int64();
}

// Only the first beat moves with the offset; tempo and bar phase do not depend on where time
// starts.
void put_grid(const BeatGrid& g, double offset, std::optional<std::int64_t>& bpm,
              std::optional<double>& tempo, std::optional<double>& first_beat,
              std::optional<std::int64_t>& bar_phase) {
  bpm = g.bpm;
  tempo = g.tempo;
  first_beat = g.first_beat + offset;
  bar_phase = g.bar_phase;
}

// Bar and half-bar z-scores of the change curve at one period (in frames).
struct PhaseScore {
  // The floor a period keeps when no phase gives two hits, so its score stays finite but poor.
  double z = -9.0;
  double phase = 0.0;
};
// Lays a comb of the given period over the curve, shifted by half a frame at a time, and scores
// each shift by how far the mean of its hits lies above the curve's mean, in standard deviations.
PhaseScore best_phase(std::span<const double> d, double md, double sd, double period) {
  const std::size_t n = d.size();
  PhaseScore best;
  for (double ph = 0.0; ph < period && ph < double(n) - 1.0; ph += 0.5) {
    double sum = 0.0;
    std::size_t count = 0;
    for (double x = ph; x < double(n) - 1.0; x += period) {
      auto i = static_cast<std::size_t>(std::round(x));
      // The highest of three neighbouring frames counts, so a change one frame off the comb still
      // scores.
      std::size_t lo = i == 0 ? 0 : i - 1, hi = std::min(i + 1, n - 1);
      double mx = d[lo];
      for (std::size_t j = lo; j <= hi; ++j) mx = std::max(mx, d[j]);
      sum += mx;
      ++count;
    }
    // A single hit shows no repetition, and one high peak would otherwise win.
    if (count < 2) continue;
    double z = (sum / double(count) - md) / sd;
    if (z > best.z) best = {z, ph};
  }
  return best;
}

}  // namespace

std::optional<KeyLabel> clip_key_label(const Recording& rec) {
  auto it = rec.extra.find("labelKey");
  if (it == rec.extra.end() || !it->second.is_string()) return std::nullopt;
  auto either = rec.extra.find("labelKeyEitherMode");
  bool flag = either != rec.extra.end() && either->second.is_bool() && either->second.as_bool();
  return KeyLabel{it->second.as_string(), flag};
}

// Relies on the ranking being sorted best first: the front is the score to compare with, and the
// first match is the better one.
std::optional<KeyScore> label_key(std::span<const KeyScore> ranking, const KeyLabel& label) {
  if (ranking.empty()) return std::nullopt;
  auto m = std::find_if(ranking.begin(), ranking.end(),
                        [&](const KeyScore& k) { return score_key_text(k) == label.text; });
  if (m == ranking.end()) return std::nullopt;
  if (label.either_mode) {
    int tonic = ((m->tonic % 12) + 12) % 12;
    // Cannot fail, since the entry just found has this tonic itself.
    m = std::find_if(ranking.begin(), ranking.end(),
                     [&](const KeyScore& k) { return ((k.tonic % 12) + 12) % 12 == tonic; });
  }
  // With a best score of 4.0, a labelled key at 3.6 is kept and one at 3.4 is dropped.
  if (ranking.front().score - m->score <= 0.5f) return *m;
  return std::nullopt;
}

// A firm label wins over a guess even when it is then rejected by range; the guess is not tried in
// its place.
std::optional<TempoHint> clip_tempo_hint(const Recording& rec) {
  std::optional<TempoHint> hint;
  if (auto bpm = extra_integer(rec, "labelBPM")) {
    hint = TempoHint{*bpm, 0.0, true};
  } else if (auto guess = extra_integer(rec, "labelBPMGuess")) {
    hint = TempoHint{*guess, 0.0, false};
  }
  if (!hint || hint->bpm < kLowestHintBpm || hint->bpm > kHighestHintBpm) return std::nullopt;
  hint->seconds = rec.duration;
  // The hint's length is that of the full take when one is recorded, not of the clip cut from it.
  if (auto full = rec.extra.find("fullTake"); full != rec.extra.end() && full->second.is_object()) {
    if (const json::Value* d = full->second.find("duration"); d && d->is_number()) {
      hint->seconds = d->as_double();
    }
  }
  return hint;
}

// Example: D = 10 s with 0.5 s of silence before and 1.5 s after, at 120 BPM with a beat at clip
// second 0. S is 0.53, the nearest beat is 0.5, and 8 s of sound make r = 4 bars. The bar starts
// one beat after the first, so the phase is 1.
unsigned checked_bar_phase(const BeatGrid& grid, const ClipFrame& f) {
  const double D = f.duration;
  double e =
      std::min(f.silence_start, std::isnan(f.silence_end) ? f.silence_start : f.silence_end) * D;
  // The negated comparisons also send NaN values to the unchanged phase.
  if (!(D > 0.0) || !(grid.tempo > 0.0) || !(e >= kFramedSilenceSeconds)) return grid.bar_phase;
  double P = 60.0 / grid.tempo;
  // From window seconds to clip seconds.
  double fb = f.window_start + grid.first_beat - f.crop_start;
  double S = D * f.silence_start + 0.03;
  S = std::isnan(S) ? D : std::min(D, S);
  double k = std::round((S - fb) / P);
  double B = fb + k * P;
  // A beat within 60 ms of the sound's start is taken as the bar start; otherwise the start itself
  // is.
  double L = std::abs(B - S) <= 0.06 ? B : S;
  double r = ((1.0 - f.silence_end) * D - L) / (4.0 * P);
  for (double N : {1.0, 2.0, 4.0, 8.0, 16.0, 32.0}) {
    if (std::abs(r - N) > 0.1) continue;
    if (L >= 0.0 && L + 4.0 * P * N <= D) {
      // Beats from the grid's first beat to the bar start; the double modulo keeps the phase in
      // 0..3 when the bar starts before that beat.
      auto beats = sat_cast<std::int64_t>(std::round((L - fb) / P));
      return static_cast<unsigned>(((beats % 4) + 4) % 4);
    }
    return grid.bar_phase;
  }
  return grid.bar_phase;
}

// Builds a curve of harmonic change, then rates each tempo by how well the curve peaks at its bars
// or half bars, by the onsets and by the tempo prior.
std::optional<BeatGrid> harmonic_tempo(std::span<const float> log_probs, std::size_t frames,
                                       std::span<const float> audio, bool framed_by_silence) {
  if (frames < kHarmonicLeastFrames) return std::nullopt;
  const std::size_t n = std::min(frames, kHarmonicFrames);
  std::vector<double> p(n * 84);
  for (std::size_t i = 0; i < n * 84; ++i) p[i] = static_cast<double>(std::exp(log_probs[i]));
  std::vector<double> d(n, 0.0);
  // Compares the 8 frames before t with the 8 from t on: 1 minus their cosine similarity, near 0
  // while the harmony holds. Frames too close to either end keep 0.
  for (std::size_t t = 8; t + 9 <= n; ++t) {
    double dot = 0.0, aa = 0.0, bb = 0.0;
    for (int c = 0; c < 84; ++c) {
      double a = 0.0, b = 0.0;
      for (std::size_t j = t - 8; j < t; ++j) a += p[j * 84 + c];
      for (std::size_t j = t; j < t + 8; ++j) b += p[j * 84 + c];
      dot += a * b;
      aa += a * a;
      bb += b * b;
    }
    d[t] = 1.0 - dot / (std::sqrt(aa * bb) + 1e-9);
  }
  double md = 0.0;
  for (double v : d) md += v;
  md /= double(n);
  double var = 0.0;
  for (double v : d) var += (v - md) * (v - md);
  // The small term keeps the z-scores finite when the curve is flat.
  double sd = std::sqrt(var / double(n)) + 1e-9;

  auto envelope = onset_envelope(audio.first(std::min<std::size_t>(audio.size(), 661500)), 22050.0);
  const double seconds = double(audio.size()) / 22050.0;
  double best_score = -std::numeric_limits<double>::infinity(), best_bpm = 0.0,
         best_phase_frames = 0.0;
  for (double b = 55.0; b <= 200.0001; b += 0.5) {
    PhaseScore bar = best_phase(d, md, sd, (240.0 / b) / kChordHopSeconds);
    PhaseScore half = best_phase(d, md, sd, (120.0 / b) / kChordHopSeconds);
    // Half bars pay 0.3, so they win only when clearly stronger than whole bars.
    double zh = half.z - 0.3;
    double phase = zh > bar.z ? half.phase : bar.phase;
    double score = std::max(bar.z, zh);
    // Without an envelope each tempo gets the same constant, which leaves their order unchanged.
    score += envelope ? std::log(std::max(tempo_score(*envelope, b), 0.001)) : std::log(0.001);
    score += std::log(tempo_prior(b) + 0.001);
    if (framed_by_silence) {
      // Audio framed by silence likely holds a whole number of bars: 8 s at 120 BPM is 4 bars and
      // gains 3, while 122 BPM gives 4.07, outside the 1.5 % tolerance, and gains nothing.
      double q = seconds * b / 240.0;
      for (double N : {1.0, 2.0, 4.0, 8.0, 16.0, 32.0}) {
        if (std::abs(q - N) / N <= 0.015) {
          score += 3.0;
          break;
        }
      }
    }
    if (score > best_score) {
      best_score = score;
      best_bpm = b;
      best_phase_frames = phase;
    }
  }
  if (!(best_bpm > 0.0)) return std::nullopt;
  double Pb = 60.0 / best_bpm;
  // Splits the winning phase into a first beat and whole beats: frame 60 at 120 BPM is 1.393 s,
  // giving a first beat at 0.393 s and bar phase 2.
  double u = best_phase_frames * kChordHopSeconds;
  double fb = std::fmod(u, Pb);
  auto beats = sat_cast<std::int64_t>(std::round((u - fb) / Pb));
  BeatGrid g;
  g.bpm = sat_round<std::int64_t>(best_bpm);
  g.tempo = best_bpm;
  g.first_beat = fb;
  g.bar_phase = static_cast<unsigned>(((beats % 4) + 4) % 4);
  return g;
}

std::optional<Analysis> analyze_clip(const Recording& rec, const std::filesystem::path& master,
                                     const ModelSource& models, unsigned thread_share) {
  auto opened = open_master_mapped(master);
  if (!opened) return std::nullopt;
  std::optional<MasterAudio> audio(std::move(*opened));
  const double R = audio->sample_rate();
  const double D = rec.duration;
  const double Dm = R > 0.0 ? double(audio->frames()) / R : 0.0;
  double a = rec.silence_start, b = 1.0 - rec.silence_end;
  if (Dm > 0.0) {
    // The clip's sounding part as fractions of the master: a crop at 10 s, D = 20 and silences of
    // 0.1 and 0.2 in a 40 s master give 0.3 to 0.65.
    a = (rec.crop_start + D * rec.silence_start) / Dm;
    b = (rec.crop_start + D * (1.0 - rec.silence_end)) / Dm;
  }
  // The shorter of the two silences, so `framed` needs both ends to be quiet.
  double E = (std::isnan(rec.silence_end) ? rec.silence_start
                                          : std::min(rec.silence_start, rec.silence_end)) *
             D;
  const bool framed = E >= kFramedSilenceSeconds;
  const auto hint = clip_tempo_hint(rec);
  const auto label = clip_key_label(rec);

  const unsigned threads = analysis_threads(thread_share);
  std::vector<float> X;
  std::optional<MonoWindow> tempo_mono;
  {
    // Loading the models holds up the note windows' first thread: it runs beside
    // the mixdown and the resampling, which need none of them.
    std::jthread load;
    // `load` is joined at the end of this block, so the loading attempt is over before the note
    // windows start.
    if (threads > 1) {
      try {
        load = std::jthread([&models] { (void)get_models(models); });
      } catch (const std::system_error&) {
        // no thread to be had: the note windows load them
      }
    }
    // The tempo window is the key window's start: one mixdown serves both.
    static_assert(kTempoWindowSeconds <= kKeyWindowSeconds);
    tempo_mono = mono_window(audio->samples(), R, a, b, kKeyWindowSeconds);
    // Nothing reads the master any more: its pages go before the models run.
    audio.reset();
    X = resample_to_22050(tempo_mono->samples, R, threads);
  }
  // The note activity needs only the resampled audio: its windows run on threads
  // of their own beside the tempo, spectrogram and chord stages, and the calling
  // thread joins them once it needs the map.
  std::optional<NoteActivityRun> notes;
  if (X.size() > 22050) notes.emplace(X, models, threads - 1);
  // Call only where X is longer than 22,050 samples, the condition under which `notes` is set; the
  // chord stage below repeats that test.
  auto note_map = [&] { return notes->finish(); };
  // Must follow the resampling, which needs the full key window; only the tempo estimate uses the
  // shortened one.
  shorten_window(*tempo_mono, R, kTempoWindowSeconds);

  Analysis out;
  const double W = tempo_mono->start_seconds;
  std::optional<TempoEstimate> tempo = estimate_tempo(tempo_mono->samples, R, hint);
  tempo_mono.reset();
  ClipFrame frame{D, rec.silence_start, rec.silence_end, W, rec.crop_start};
  if (tempo) {
    tempo->primary.bar_phase = checked_bar_phase(tempo->primary, frame);
    if (tempo->alternative)
      tempo->alternative->bar_phase = checked_bar_phase(*tempo->alternative, frame);
  }
  std::optional<BeatGrid> grid = tempo ? std::optional(tempo->primary) : std::nullopt;
  std::optional<BeatGrid> alt_grid = tempo ? tempo->alternative : std::nullopt;

  std::vector<VoicedChordSpan> spans;
  if (X.size() > 22050) {
    SemitoneSpectrogram spec = semitone_spectrogram(X);
    auto probs = run_chord_model(spec.values, spec.frames, models);
    if (!probs) {
      // A failed chord model costs the key and the chords; the tempo found above is still
      // returned.
      log_line(fmt::format("ZIB: chords failed: {}", probs.error().text));
    } else {
      // One ranking serves the label check and the chord rule: both rank the same input.
      auto ranking = estimate_key(*probs, spec.values, spec.frames);
      std::optional<KeyScore> labelled;
      if (label && ranking) labelled = label_key(*ranking, *label);
      if (chords_confident(*probs, spec.values, spec.frames) && ranking && ranking->size() >= 2) {
        KeyChoice choice = choose_key_by_chords(*ranking, labelled);
        out.key = choice.key;
        out.key_alt = choice.alternative;
        if (!grid) {
          // This grid also becomes the clip's reported tempo below.
          grid = harmonic_tempo(*probs, spec.frames, X, framed);
        }
        if (grid) {
          auto notes = note_map();
          std::optional<NoteActivity> activity;
          // Without a note map the chords are still segmented, just without activity.
          if (notes) activity = NoteActivity{notes->values, notes->frames};
          auto segments = segment_chords(*probs, spec.values, spec.frames, *grid,
                                         double(X.size()) / 22050.0, activity);
          spans = name_chord_spans(segments, choice.key, W);
        }
      } else {
        auto notes = note_map();
        std::optional<KeyScore> note_key;
        if (notes && notes->frames > 0) note_key = note_based_key({notes->values, notes->frames});
        auto same = [](const KeyScore& x, const KeyScore& y) {
          return x.tonic % 12 == y.tonic % 12 && x.minor == y.minor;
        };
        // The label decides here, and a differing note key is kept as the alternative.
        if (labelled) {
          out.key = score_key_text(*labelled);
          if (note_key && !same(*note_key, *labelled)) out.key_alt = score_key_text(*note_key);
        } else if (note_key) {
          out.key = score_key_text(*note_key);
        }
      }
    }
  }
  // With W = 12 and a crop at 10, a beat 0.4 s into the window lies at 2.4 s of the clip.
  const double offset = W - rec.crop_start;
  if (grid) put_grid(*grid, offset, out.bpm, out.tempo, out.first_beat, out.bar_phase);
  if (alt_grid) {
    put_grid(*alt_grid, offset, out.bpm_alt, out.tempo_alt, out.first_beat_alt, out.bar_phase_alt);
  }
  for (auto& s : spans) {
    // Only the crop start is taken off, as W already went into name_chord_spans.
    s.span.start -= rec.crop_start;
    s.span.end -= rec.crop_start;
  }
  out.chords = std::move(spans);
  return out;
}

}  // namespace zib
