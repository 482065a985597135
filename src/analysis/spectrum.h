// The semitone spectrogram: one magnitude per semitone (MIDI 24-107) and frame
// of 22,050-Hz mono audio, frames 512 samples apart. Low notes are read from
// long transforms and high notes from short ones so that every semitone is
// resolved. It feeds the chord model and the chroma of the key estimate.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace zib {

inline constexpr int kLowestSemitone = 24;  // MIDI note of row 0
inline constexpr std::size_t kSemitoneRows = 84;
inline constexpr std::size_t kSpectrogramHopSamples = 512;
inline constexpr double kSpectrogramFrameSeconds = 512.0 / 22050.0;

struct SemitoneSpectrogram {
  std::vector<float> values;  // kSemitoneRows x frames, row-major: values[r * frames + t]
  std::size_t frames = 0;     // floor(n / 512) + 1; frame t is centred on sample 512 t

  float at(std::size_t row, std::size_t frame) const { return values[row * frames + frame]; }
};

// One band of notes read from one transform size.
struct SemitoneBand {
  int first_note;
  int last_note;
  std::size_t fft_size;
};
inline constexpr SemitoneBand kSemitoneBands[] = {{24, 47, 16384}, {48, 71, 8192}, {72, 107, 4096}};

// The half-open FFT bin range [lo, hi) read for MIDI note `note` at transform size N.
struct BinRange {
  std::size_t lo;
  std::size_t hi;
};
BinRange semitone_bins(int note, std::size_t fft_size);

SemitoneSpectrogram semitone_spectrogram(std::span<const float> samples);

}  // namespace zib
