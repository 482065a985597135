// Shared pieces of the pipeline tests: a model set of the real structure with
// random weights (the spectrum and chord models of the engine's fixtures, the
// embedded note model), and small audio helpers.
#pragma once

#include <string>
#include <vector>

#include "analysis/model_runs.h"

namespace zib::test {

// Built once per test binary.
const ModelSet& random_models();
ModelSource random_model_source();
ModelSource failing_model_source(std::string text);

std::string fixture_file(const std::string& relative);

}  // namespace zib::test

#include <filesystem>

#include "model/recording.h"

namespace zib::test {

// A folder removed at the end of the test.
struct TempDir {
  TempDir();
  ~TempDir();
  std::filesystem::path path;
};

// Interleaved stereo: a kick on every beat at `bpm`, a hat between, and a
// sustained triad, after `lead` seconds of silence and before `tail` seconds.
std::vector<float> beat_song(double rate, double bpm, double seconds, double lead = 0.0,
                             double tail = 0.0);
// Writes a master and returns a clip record for it (silence fractions as given).
Recording write_clip(const std::filesystem::path& master, std::span<const float> stereo,
                     double rate, double silence_start = 0.0, double silence_end = 0.0);

}  // namespace zib::test
