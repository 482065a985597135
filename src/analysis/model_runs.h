// The analysis's two model runs. run_chord_model turns a semitone spectrogram
// into per-frame chord log-probabilities (the spectrum model in chunks of 512
// frames with 8 frames of context, then the chord model over the whole
// sequence, then a log-softmax). note_activity runs the note model over
// overlapping windows of 22,050-Hz audio, half of every batch on a worker
// thread, and stitches the windows' middles into one map of the 88 piano keys.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "nn/models.h"

namespace zib {

// Where a run gets its models: the process's set unless a test gives another.
using ModelSource = std::function<Result<const ModelSet*>()>;
ModelSource process_models();

inline constexpr std::size_t kChordChunkFrames = 512;
inline constexpr std::size_t kChordContextFrames = 8;
inline constexpr std::size_t kSpectrumFeatures = 128;

// T x 84 log-probabilities (frame-major) of the 84 x T spectrogram, or the failure.
Result<std::vector<float>> run_chord_model(std::span<const float> spectrogram, std::size_t frames,
                                           const ModelSource& models = {});

inline constexpr std::size_t kNoteWindowSamples = 43844;
inline constexpr std::size_t kNoteHopSamples = 36164;
inline constexpr std::size_t kNoteLeadSamples = 3840;
inline constexpr std::size_t kNoteRows = 172;
inline constexpr std::size_t kNoteWindowOutput = kNoteRows * 88;
inline constexpr std::size_t kNoteBatch = 16;

struct NoteActivityMap {
  std::vector<float> values;  // frames x 88, frame-major, key j = MIDI 21 + j
  std::size_t frames = 0;
};

// One window (index `window` of the batch input) through the note plan.
Result<std::vector<float>> run_note_model_chunk(std::span<const float> batch_input,
                                                const ModelSet& models, std::size_t window);
// Windows first_window, first_window + 1, ... into consecutive pieces of `out`.
Result<void> run_note_model(std::span<float> out, std::size_t first_window,
                            std::span<const float> batch_input, const ModelSet& models);
// None when the model could not be run (logged).
std::optional<NoteActivityMap> note_activity(std::span<const float> audio,
                                             const ModelSource& models = {});

}  // namespace zib
