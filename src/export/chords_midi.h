// A clip's chords as a Standard MIDI File (format 0, one track, 480 ticks per
// quarter note) that a music program lays next to the exported audio: the
// clip's tempo, 4/4, its key signature, one marker and one set of notes per
// chord, measured from the trim start and snapped to the clip's beat grid.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/recording.h"

namespace zib {

inline constexpr int kMidiTicksPerQuarter = 480;

// One chord ready for MIDI, in ticks from the trim start.
struct MidiSpan {
  std::string name;
  std::optional<std::vector<int>> voicing;  // note numbers 0..127
  std::int64_t start_tick = 0;
  std::int64_t end_tick = 0;
};

struct MidiEvent {
  std::int64_t tick = 0;
  int order = 0;                    // 0 meta, 1 note off, 2 note on: the order at one tick
  std::vector<std::uint8_t> bytes;  // status onwards
};

struct ClipTempo {
  bool valid = false;
  double bpm = 0.0;
};
// The analysed tempo when the clip has one, else its bpm; valid when > 0.
ClipTempo clip_tempo(const Recording& rec);

// The clip's chords snapped to whole beats; empty without a tempo, a first beat
// or chords. Touching chords of one name become one span.
std::vector<MidiSpan> chord_spans(const Recording& rec);

void midi_meta_event(std::vector<MidiEvent>& events, std::int64_t tick, std::uint8_t type,
                     std::vector<std::uint8_t> data);

// The file's bytes, or none when the clip has no usable tempo or chords.
std::optional<std::vector<std::uint8_t>> write_chords_midi(const Recording& rec);

}  // namespace zib
