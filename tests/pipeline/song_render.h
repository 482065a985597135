// Songs for the analysis tests and benchmark: a MIDI file of drums, bass and
// chords in a known key and tempo, rendered with FluidSynth, read back as floats.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zib::test {

struct Song {
  const char* name;
  int tonic;  // pitch class
  bool minor;
  double bpm;
  std::vector<int> progression;  // chord roots as semitones above the tonic, one per bar
  double seconds;
  double lead = 0.0, tail = 0.0;  // silence around the music
  double crop = 0.0;              // seconds of the master before the clip
};

std::string midi_file(const Song& s);
// Interleaved stereo floats of a 16-bit or float WAV file.
std::vector<float> read_wav(const std::filesystem::path& path);

inline constexpr const char* kFluidSynth = "/usr/bin/fluidsynth";
inline constexpr const char* kSoundFont = "/usr/share/sounds/sf2/FluidR3_GM.sf2";
bool have_fluidsynth();
// The arguments that render `mid` into `wav` at 44,100 Hz.
std::vector<std::string> fluidsynth_args(const std::filesystem::path& mid,
                                         const std::filesystem::path& wav);

}  // namespace zib::test
