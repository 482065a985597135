/*
 * Turns a list of notes into the bytes of a MIDI file, has the fluidsynth command play it into a
 * raw file and reads that back as floats. Notes become on and off events, which are sorted by time
 * and written with the delay since the previous event. Callers ask can_render first and skip their
 * test when it is false. A ScratchDir owns the folder for the files and must outlive each render
 * into it.
 */
#include "analysis/songs.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

namespace zib::testing {
namespace {

// Used both to place notes and in the file header; the two must agree or the tempo would be wrong.
constexpr int kTicksPerBeat = 480;
const char* const kSoundFont = "/usr/share/sounds/sf2/FluidR3_GM.sf2";

// MIDI files store numbers with the highest byte first: 480 in two bytes is 01 E0.
void put_be(std::string& out, unsigned value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// Writes a variable-length number, seven bits to a byte. The groups are collected from the lowest
// and written in reverse, with the top bit set on all but the last: 480 becomes 83 60. Five bytes
// hold any 32-bit value.
void put_vlq(std::string& out, unsigned value) {
  char bytes[5];
  int n = 0;
  do {
    bytes[n++] = static_cast<char>(value & 0x7f);
    value >>= 7;
  } while (value != 0);
  while (n-- > 0) out.push_back(static_cast<char>(bytes[n] | (n > 0 ? 0x80 : 0)));
}

struct Event {
  unsigned tick;
  // Program changes have 0, so they come before the notes at tick 0.
  int order;  // note-offs before note-ons at the same tick
  std::string bytes;
};

}  // namespace

std::string standard_midi_file(const MidiSong& song) {
  std::vector<Event> events;
  for (auto [channel, program] : song.programs) {
    events.push_back({0, 0, {static_cast<char>(0xC0 | channel), static_cast<char>(program)}});
  }
  for (const MidiNote& n : song.notes) {
    const auto on = static_cast<unsigned>(std::lround(n.start_beats * kTicksPerBeat));
    // The end is rounded as a whole, not start and length apart, so a note ending where another
    // begins gets the same tick.
    const auto off =
        static_cast<unsigned>(std::lround((n.start_beats + n.length_beats) * kTicksPerBeat));
    events.push_back({on,
                      2,
                      {static_cast<char>(0x90 | n.channel), static_cast<char>(n.key),
                       static_cast<char>(n.velocity)}});
    events.push_back({off, 1, {static_cast<char>(0x80 | n.channel), static_cast<char>(n.key), 0}});
  }
  // Without the second key, a note repeated on the same key could be silenced by the previous
  // one's note-off at that tick. Events equal in both keep the order they were added in.
  std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
    return a.tick != b.tick ? a.tick < b.tick : a.order < b.order;
  });
  std::string track;
  put_vlq(track, 0);
  track += "\xff\x51\x03";
  // The tempo is stored as microseconds per beat in three bytes: 120 BPM is 500,000.
  put_be(track, static_cast<unsigned>(std::lround(60e6 / song.bpm)), 3);
  unsigned last = 0;
  for (const Event& e : events) {
    // Sorting guarantees that this difference is not negative, which the unsigned type needs.
    put_vlq(track, e.tick - last);
    track += e.bytes;
    last = e.tick;
  }
  put_vlq(track, 0);
  // The explicit length keeps the final zero byte, which would otherwise end the string early.
  track += std::string("\xff\x2f\x00", 3);

  std::string file = "MThd";
  put_be(file, 6, 4);
  put_be(file, 0, 2);
  put_be(file, 1, 2);
  put_be(file, kTicksPerBeat, 2);
  file += "MTrk";
  // The track's length precedes its data, so the track is built first.
  put_be(file, static_cast<unsigned>(track.size()), 4);
  return file + track;
}

bool can_render() {
  return std::filesystem::exists(kSoundFont) &&
         std::system("command -v fluidsynth > /dev/null 2>&1") == 0;
}

std::optional<std::vector<float>> render(const MidiSong& song, double rate,
                                         const std::filesystem::path& dir,
                                         const std::string& name) {
  const std::filesystem::path midi = dir / (name + ".mid");
  const std::filesystem::path raw = dir / (name + ".raw");
  {
    // The inner scope closes the file, so its bytes are written out before FluidSynth reads it.
    std::ofstream out(midi, std::ios::binary);
    out << standard_midi_file(song);
  }
  // No reverb or chorus: the onsets stay as the notes place them.
  const std::string command = "fluidsynth -ni -q -R 0 -C 0 -g 0.5 -r " +
                              std::to_string(static_cast<int>(rate)) + " -T raw -O float -F '" +
                              raw.string() + "' '" + kSoundFont + "' '" + midi.string() +
                              "' > /dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return std::nullopt;
  std::ifstream in(raw, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Rounds down to whole stereo frames: 20 bytes hold five floats, of which four are kept.
  std::vector<float> samples(bytes.size() / sizeof(float) / 2 * 2);
  std::copy_n(bytes.data(), samples.size() * sizeof(float),
              reinterpret_cast<char*>(samples.data()));
  return samples;
}

ScratchDir::ScratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zib-analysis-XXXXXX").string();
  // mkdtemp replaces the X's in place, so the pattern then holds the real path. If it fails the
  // path stays empty.
  if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // The error code form does not throw for file system errors, which matters in a destructor. An
  // empty path means no folder was made.
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

}  // namespace zib::testing
