// Songs for the analysis tests: Standard MIDI Files written by the tests and
// rendered to audio by FluidSynth with the General MIDI sound font.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zib::testing {

struct MidiNote {
  int channel = 0;  // 9 is the drum kit
  int key = 60;
  int velocity = 100;
  double start_beats = 0.0;
  double length_beats = 1.0;
};

struct MidiSong {
  double bpm = 120.0;                         // must make a whole number of microseconds per beat
  std::vector<std::pair<int, int>> programs;  // (channel, General MIDI program)
  std::vector<MidiNote> notes;
};

// The bytes of a format-0 Standard MIDI File at 480 ticks per beat.
std::string standard_midi_file(const MidiSong& song);

// True when fluidsynth and its sound font are installed.
bool can_render();

// Renders the song at `rate` into interleaved stereo floats; none when
// FluidSynth fails. The files go to `dir`, named after `name`.
std::optional<std::vector<float>> render(const MidiSong& song, double rate,
                                         const std::filesystem::path& dir, const std::string& name);

// A fresh folder for one test's files, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace zib::testing
