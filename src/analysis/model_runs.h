// The analysis's two model runs. run_chord_model turns a semitone spectrogram
// into per-frame chord log-probabilities (the spectrum model in chunks of 512
// frames with 8 frames of context, then the chord model over the whole
// sequence, then a log-softmax). note_activity runs the note model over
// overlapping windows of 22,050-Hz audio, spread over a few threads, and stitches
// the windows' middles into one map of the 88 piano keys.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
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

struct NoteActivityMap {
  std::vector<float> values;  // frames x 88, frame-major, key j = MIDI 21 + j
  std::size_t frames = 0;
};

// The models `models` gives, or the process's own when it is empty (loaded once).
Result<const ModelSet*> get_models(const ModelSource& models);

// One window (index `window` of the batch input) through the note plan.
Result<std::vector<float>> run_note_model_chunk(std::span<const float> batch_input,
                                                const ModelSet& models, std::size_t window);

// How many threads one clip's analysis uses: the cores this process may run on, at
// most kMostAnalysisThreads (each note window holds some tens of megabytes while
// it runs), and at most `share` when one is given.
inline constexpr unsigned kMostAnalysisThreads = 4;
unsigned analysis_threads(unsigned share = 0);

// The note activity of `audio`, worked out by `threads` threads in all; none when
// the model could not be run (logged).
std::optional<NoteActivityMap> note_activity(std::span<const float> audio,
                                             const ModelSource& models = {},
                                             unsigned threads = analysis_threads());

// The note activity started on threads of its own while the caller does other
// work: `helpers` threads take windows one after the other from the start, and
// finish() has the calling thread take the windows left before it stitches the
// map. Dropping the run unfinished stops it after the windows under way. `audio`
// must outlive the run.
class NoteActivityRun {
 public:
  NoteActivityRun(std::span<const float> audio, ModelSource models, unsigned helpers);
  ~NoteActivityRun();
  NoteActivityRun(const NoteActivityRun&) = delete;
  NoteActivityRun& operator=(const NoteActivityRun&) = delete;

  // Call at most once.
  std::optional<NoteActivityMap> finish();

 private:
  void work();
  std::span<const float> audio_;
  ModelSource models_;
  std::vector<std::size_t> offsets_;  // each window's position in `audio`, lead included
  std::vector<float> kept_;           // per window, the rows the map takes from it
  std::atomic<std::size_t> next_{0};  // the next window to take
  std::atomic<bool> stop_{false};
  std::mutex error_lock_;
  std::string error_;  // the first failure
  std::vector<std::thread> helpers_;
};

}  // namespace zib
