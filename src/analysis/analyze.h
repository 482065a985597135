// The analysis of one whole clip: key and alternative key, tempo with its beat
// grid and bar phase (and an alternative grid), and chords, all in clip seconds.
// A plain function of the clip's record and its master file; it runs in the
// "--analyze" helper or, without one, on the analysis thread.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "analysis/chords.h"
#include "analysis/model_runs.h"
#include "analysis/records.h"
#include "analysis/tempo.h"
#include "model/recording.h"

namespace zib {

// None when the master cannot be opened or read. Uses analysis_threads(thread_share)
// threads (model_runs.h).
std::optional<Analysis> analyze_clip(const Recording& rec, const std::filesystem::path& master,
                                     const ModelSource& models = {}, unsigned thread_share = 0);

// The BPM label of an imported clip as a tempo hint (labels outside 40-300 BPM
// are ignored: they would make the beat grid unbounded).
std::optional<TempoHint> clip_tempo_hint(const Recording& rec);

// A key label of an imported clip, and the key it stands for in the ranking:
// the labelled key (or with `either_mode` the better-ranked mode of its tonic)
// when it scores within 0.5 of the best; none for a label no key text matches.
struct KeyLabel {
  std::string text;
  bool either_mode = false;
};
std::optional<KeyLabel> clip_key_label(const Recording& rec);
std::optional<KeyScore> label_key(std::span<const KeyScore> ranking, const KeyLabel& label);

// The framing of the analysed audio inside the clip, for the bar check.
struct ClipFrame {
  double duration = 0.0;       // D, seconds
  double silence_start = 0.0;  // fractions of D
  double silence_end = 0.0;
  double window_start = 0.0;  // W, master seconds
  double crop_start = 0.0;    // master seconds
};
// The bar phase after checking that the sounding part measures whole bars from
// the beat just after the leading silence; `grid.bar_phase` when it does not.
unsigned checked_bar_phase(const BeatGrid& grid, const ClipFrame& frame);

// The tempo from how often the chords change, for clips whose onsets gave none;
// its first beat is in seconds of `audio` (22,050 Hz).
std::optional<BeatGrid> harmonic_tempo(std::span<const float> log_probs, std::size_t frames,
                                       std::span<const float> audio, bool framed_by_silence);

}  // namespace zib
