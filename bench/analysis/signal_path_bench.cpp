// The analysis signal path on a 3-minute stereo clip at 44.1 kHz: mono
// mix-down, resampling, onset envelope with tempo and beat grid, semitone
// spectrogram, key and chord segmentation (with made-up chord-model and
// note-activity inputs), and `aubio tempo` on the same audio for comparison.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <string>
#include <system_error>
#include <vector>

#include "analysis/block_dft.h"
#include "analysis/chords.h"
#include "analysis/resample.h"
#include "analysis/spectrum.h"
#include "analysis/tempo.h"

namespace zib {
namespace {

// The clip is 44,100 × 180 = 7,938,000 frames, so 15,876,000 interleaved floats. `write_wav`
// spells the rate out as 44100 in its header, so a new rate has to be changed there too.
constexpr double kRate = 44100.0;
constexpr double kSeconds = 180.0;

// Drums on a 124-BPM grid with a I-V-vi-IV progression of sine triads and bass.
std::vector<float> make_song() {
  const auto frames = static_cast<std::size_t>(kRate * kSeconds);
  std::vector<float> stereo(2 * frames, 0.0f);
  // One beat lasts about 0.484 s and one bar of four beats about 1.935 s. The chord pattern below
  // therefore repeats every 7.74 s.
  const double beat = 60.0 / 124.0;
  const int roots[] = {0, 7, 9, 5};
  const bool minor[] = {false, false, true, false};
  // The fixed seed makes the noise, and so the whole clip, the same on every run, which keeps
  // timings comparable.
  unsigned noise = 1;
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double in_beat = std::fmod(t, beat);
    const auto beat_index = static_cast<long>(t / beat);
    // Picks one of the four chords by bar. At t = 8 s the beat index is 16, so the bar is 4 % 4 =
    // 0 and the first chord returns.
    const std::size_t bar = static_cast<std::size_t>(beat_index / 4) % 4;
    const double root_hz = 261.63 * std::pow(2.0, roots[bar] / 12.0);
    double v = 0.0;
    for (double interval : {0.0, minor[bar] ? 3.0 : 4.0, 7.0}) {
      v += 0.08 * std::sin(2.0 * std::numbers::pi * root_hz * std::pow(2.0, interval / 12.0) * t);
    }
    v += 0.15 * std::sin(2.0 * std::numbers::pi * root_hz / 4.0 * t);
    noise = noise * 1664525u + 1013904223u;
    // The top 24 bits of the generator, 0 to 16,777,215, are scaled into the range from -1 up to
    // just below 1.
    const double white = static_cast<double>(noise >> 8) / 8388608.0 - 1.0;
    v += 0.3 * white * std::exp(-in_beat / 0.01);  // hi-hat on every beat
    // Drum on even beats only. Its phase runs on `in_beat` rather than `t`, so each hit starts
    // from the same point of the sine.
    if (beat_index % 2 == 0)
      v += 0.6 * std::sin(2.0 * std::numbers::pi * 55.0 * in_beat) * std::exp(-in_beat / 0.08);
    stereo[2 * i] = static_cast<float>(v);
    stereo[2 * i + 1] = static_cast<float>(0.9 * v);
  }
  return stereo;
}

// Inputs shared by the benchmarks. Members are initialised in declaration order and each builds on
// earlier ones: `stereo` feeds `mono`, that feeds `analysis_rate`, then `spectrogram`, whose frame
// count sizes `log_probs`. Moving a member above one it reads would use it before it is
// constructed.
struct Clip {
  std::vector<float> stereo = make_song();
  std::vector<float> mono = mono_window(stereo, kRate, 0.0, 1.0, 600.0).samples;
  std::vector<float> tempo_window = mono_window(stereo, kRate, 0.0, 1.0, 120.0).samples;
  std::vector<float> analysis_rate = resample_to_22050(mono, kRate);
  SemitoneSpectrogram spectrogram = semitone_spectrogram(analysis_rate);
  // A chord model that hears the progression, and matching note activity.
  std::vector<float> log_probs = [&] {
    // One row of 84 classes per spectrogram frame, all unlikely at first; the loop then raises one
    // class in each row.
    std::vector<float> lp(spectrogram.frames * 84, std::log(1e-4f));
    // The same progression as `roots` in `make_song`, as class indexes. The minor chord on step 9
    // is 12 + 9 = 21.
    const int classes[] = {0, 7, 21, 5};
    for (std::size_t t = 0; t < spectrogram.frames; ++t) {
      const double seconds = static_cast<double>(t) * 512.0 / 22050.0;
      // Frame 100 lies at 100 × 512 / 22050 = 2.32 s, in the second bar, so class 7 is raised at
      // index 100 × 84 + 7 = 8407.
      lp[t * 84 +
         static_cast<std::size_t>(classes[static_cast<long>(seconds / (4 * 60.0 / 124.0)) % 4])] =
          std::log(0.9f);
    }
    return lp;
  }();
  std::size_t activity_frames = static_cast<std::size_t>(kSeconds * kNoteActivityFramesPerSecond);
  std::vector<float> activity = std::vector<float>(activity_frames * kPianoKeys, 0.6f);
  std::filesystem::path wav = write_wav();

  std::filesystem::path write_wav() const {
    std::filesystem::path path = std::filesystem::temp_directory_path() / "zib-bench-analysis.wav";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    auto u32 = [&](std::uint32_t v) { std::fwrite(&v, 4, 1, f); };
    auto u16 = [&](std::uint16_t v) { std::fwrite(&v, 2, 1, f); };
    // Four bytes per float sample gives 63,504,000 bytes, well within the 32-bit size fields.
    const auto bytes = static_cast<std::uint32_t>(stereo.size() * 4);
    // The RIFF size counts what follows it: 4 bytes of "WAVE", 24 of the format chunk and 8 of the
    // data chunk's header make 36, plus the samples.
    std::fwrite("RIFF", 1, 4, f), u32(36 + bytes), std::fwrite("WAVEfmt ", 1, 8, f);
    // Format 3 is IEEE float, so the samples go out unconverted: 2 channels, 8 bytes per frame, 32
    // bits per sample. The integers are written in the machine's own byte order, which must be
    // little-endian for WAV.
    u32(16), u16(3), u16(2), u32(44100), u32(44100 * 8), u16(8), u16(32);
    std::fwrite("data", 1, 4, f), u32(bytes);
    std::fwrite(stereo.data(), 4, stereo.size(), f);
    std::fclose(f);
    return path;
  }
};

const Clip& clip() {
  // Never deleted, so the path is still readable when `RemoveWavAtExit` runs during shutdown.
  static const Clip* c = new Clip;
  return *c;
}
// Made before the timings start, so that no stage pays for it; the audio file
// for aubio is removed at exit.
const bool kClipReady = (clip(), true);
struct RemoveWavAtExit {
  ~RemoveWavAtExit() {
    // With an error code the removal reports failure instead of throwing; an exception leaving
    // this destructor would end the process.
    std::error_code ignored;
    std::filesystem::remove(clip().wav, ignored);
  }
} remove_wav_at_exit;

void BM_MonoMixdown(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(mono_window(clip().stereo, kRate, 0.0, 1.0, 600.0));
}
void BM_Resample(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(resample_to_22050(clip().mono, kRate));
}
void BM_OnsetEnvelope(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(onset_envelope(clip().tempo_window, kRate));
}
void BM_TempoAndBeatGrid(benchmark::State& state) {
  // Kept outside the loop so that the last estimate can be reported as a counter, to be held
  // against the clip's 124 BPM.
  std::optional<TempoEstimate> estimate;
  for (auto _ : state)
    benchmark::DoNotOptimize(estimate = estimate_tempo(clip().tempo_window, kRate));
  if (estimate) state.counters["bpm"] = static_cast<double>(estimate->primary.bpm);
}
// The whole 3 minutes, as `aubio tempo` reads them (the analysis itself stops at 2).
void BM_TempoWholeClip(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(estimate_tempo(clip().mono, kRate));
}
void BM_Spectrogram(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(semitone_spectrogram(clip().analysis_rate));
}
// The spectrogram's two long bands alone (block_dft.h) on the vector path of the
// argument (0 plain, 1 AVX2, 2 AVX-512; a path the processor lacks is skipped).
void BM_SpectrogramLongBands(benchmark::State& state) {
  const auto path = static_cast<nn::VectorPath>(state.range(0));
  // The comparison relies on the paths being numbered from the least to the most demanding.
  if (path > nn::best_vector_path()) return state.SkipWithError("not on this processor");
  state.SetLabel(std::string(nn::vector_path_name(path)));
  const std::span<const float> x = clip().analysis_rate;
  const std::size_t frames = x.size() / kSpectrogramHopSamples + 1;
  const BlockDft bands[] = {{16384, 24, 94}, {8192, 48, 188}};
  // Both bands write to the front of this one buffer, the second over the first. The 140 values
  // per frame must cover the larger `bins()`, since `first` may not exceed the span.
  std::vector<float> out(frames * 140);
  for (auto _ : state)
    for (const BlockDft& band : bands)
      band.magnitudes(x, 0, frames, std::span(out).first(frames * band.bins()), path);
}
void BM_KeyAndConfidence(benchmark::State& state) {
  const Clip& c = clip();
  for (auto _ : state) {
    benchmark::DoNotOptimize(estimate_key(c.log_probs, c.spectrogram.values, c.spectrogram.frames));
    benchmark::DoNotOptimize(
        chords_confident(c.log_probs, c.spectrogram.values, c.spectrogram.frames));
  }
}
void BM_ChordSegmentation(benchmark::State& state) {
  const Clip& c = clip();
  // A fixed grid at the clip's own tempo, starting at zero, keeps tempo estimation out of this
  // timing.
  const BeatGrid grid{124, 124.0, 0.0, 0};
  const double end = static_cast<double>(c.analysis_rate.size()) / 22050.0;
  for (auto _ : state) {
    auto segments = segment_chords(c.log_probs, c.spectrogram.values, c.spectrogram.frames, grid,
                                   end, NoteActivity{c.activity, c.activity_frames});
    benchmark::DoNotOptimize(name_chord_spans(segments, "C major", 0.0));
  }
}
// Recomputes everything but the chord-model and note-activity inputs. The windows must stay the
// same as in `Clip`, because `log_probs` has one row for each frame of the spectrogram made there.
void BM_WholeSignalPath(benchmark::State& state) {
  const Clip& c = clip();
  for (auto _ : state) {
    auto tempo_window = mono_window(c.stereo, kRate, 0.0, 1.0, 120.0);
    auto estimate = estimate_tempo(tempo_window.samples, kRate);
    auto key_window = mono_window(c.stereo, kRate, 0.0, 1.0, 600.0);
    auto x = resample_to_22050(key_window.samples, kRate);
    auto spec = semitone_spectrogram(x);
    benchmark::DoNotOptimize(estimate_key(c.log_probs, spec.values, spec.frames));
    // Without a tempo there is no grid to segment on, so such an iteration times less work.
    if (estimate) {
      benchmark::DoNotOptimize(segment_chords(
          c.log_probs, spec.values, spec.frames, estimate->primary,
          static_cast<double>(x.size()) / 22050.0, NoteActivity{c.activity, c.activity_frames}));
    }
  }
}
void BM_AubioTempo(benchmark::State& state) {
  const std::string command = "aubio tempo -i '" + clip().wav.string() + "' > /dev/null 2>&1";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("aubio tempo is not installed or failed");
      // `SkipWithError` does not leave a range-based loop by itself.
      break;
    }
  }
}

BENCHMARK(BM_MonoMixdown)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Resample)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OnsetEnvelope)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TempoAndBeatGrid)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TempoWholeClip)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Spectrogram)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpectrogramLongBands)->Unit(benchmark::kMillisecond)->DenseRange(0, 2);
BENCHMARK(BM_KeyAndConfidence)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChordSegmentation)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeSignalPath)->Unit(benchmark::kMillisecond);
// The work happens in a child process, which this process's CPU time would miss, hence real time.
BENCHMARK(BM_AubioTempo)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace zib
