// Tempo and key on real instruments: songs written as MIDI and rendered by
// FluidSynth. Each test renders its songs once, in parallel, into a scratch
// folder.
#include <gtest/gtest.h>

#include <cmath>
#include <future>

#include "analysis/chords.h"
#include "analysis/resample.h"
#include "analysis/songs.h"
#include "analysis/spectrum.h"
#include "analysis/tempo.h"
#include "music/names.h"

namespace zib {
namespace {

using testing::MidiNote;
using testing::MidiSong;

// These are MIDI channels, not instruments. The piano and bass channels get a General MIDI program
// in each song; channel 9 is the drum kit and needs none.
constexpr int kDrums = 9, kBass = 1, kPiano = 0;

// Chords as (root pitch class, minor) of one bar each.
struct Chord {
  // 0 is C and 11 is B; the octave shift in add_chord counts on this range.
  int root;
  bool minor;
};

// Adds a root-position triad as three piano notes with the same start and length, both in beats.
void add_chord(MidiSong& song, Chord chord, double start, double beats, int velocity = 70) {
  // Roots above 6 drop an octave, so the base key stays within 55..66 and neighbouring chords lie
  // close together: root 6 gives 66, root 7 gives 55. The note rule test below repeats this
  // formula and must change with it.
  const int base = 60 + chord.root - (chord.root > 6 ? 12 : 0);
  // The third is 3 semitones up in minor and 4 in major, the fifth 7. A minor (root 9) has base 57
  // and so keys 57, 60 and 64.
  for (int interval : {0, chord.minor ? 3 : 4, 7})
    song.notes.push_back({kPiano, base + interval, velocity, start, beats});
}

// Drums (kick on 1 and 3, snare on 2 and 4, eighth-note hi-hat), a bass on
// every beat and a I-V-vi-IV progression of piano triads, after `lead` seconds.
MidiSong band_song(double bpm, double lead, double seconds) {
  MidiSong song;
  song.bpm = bpm;
  song.programs = {{kPiano, 0}, {kBass, 33}};
  // Notes are placed in beats, so the lead is converted: 0.37 s at 80 BPM is about 0.493 beats.
  const double start = lead * bpm / 60.0;
  // A bar of four beats lasts 240 / bpm seconds. The division is cut to whole bars: 20 s at 80 BPM
  // is 6.67, so 6 bars.
  const int bars = static_cast<int>(seconds * bpm / 240.0);
  // C, G, A minor and F: I-V-vi-IV in C major.
  const Chord progression[] = {{0, false}, {7, false}, {9, true}, {5, false}};
  for (int bar = 0; bar < bars; ++bar) {
    const double b0 = start + 4.0 * bar;
    const Chord chord = progression[bar % 4];
    // The chord is struck twice a bar, together with the kick, so the harmony marks beats 1 and 3
    // as well.
    add_chord(song, chord, b0, 2.0);
    add_chord(song, chord, b0 + 2.0, 2.0);
    for (int beat = 0; beat < 4; ++beat) {
      song.notes.push_back({kDrums, beat % 2 == 0 ? 36 : 38, 110, b0 + beat, 0.25});
      song.notes.push_back({kDrums, 42, 80, b0 + beat, 0.25});
      // The hi-hat between beats is softer than the one on the beat (60 against 80), which keeps
      // the beat stronger than the eighth notes.
      song.notes.push_back({kDrums, 42, 60, b0 + beat + 0.5, 0.25});
      // The bass is not shifted by octaves: root 9 plays key 45. A length of 0.9 beats ends each
      // note before the next one starts.
      song.notes.push_back({kBass, 36 + chord.root, 100, b0 + beat, 0.9});
    }
  }
  return song;
}

// Distance between two phases of a repeating grid, taken the shorter way round: 0.01 and 0.46 with
// a period of 0.47 are 0.02 apart, not 0.45.
double circular_distance(double a, double b, double period) {
  const double d = std::fmod(std::abs(a - b), period);
  return std::min(d, period - d);
}

TEST(RenderedSongs, TempoAndFirstBeat) {
  if (!testing::can_render()) GTEST_SKIP() << "fluidsynth with the GM sound font is not installed";
  testing::ScratchDir dir;
  struct Case {
    double bpm;
    double rate;
  };
  std::vector<Case> cases;
  for (double rate : {44100.0, 48000.0}) {
    for (double bpm : {80.0, 100.0, 128.0, 150.0}) cases.push_back({bpm, rate});
  }
  // Shorter than one beat even at 150 BPM (0.4 s), so the lead is itself the phase of the beat
  // grid.
  const double lead = 0.37;
  std::vector<std::future<std::optional<std::vector<float>>>> renders;
  for (const Case& c : cases) {
    // The folder is captured by reference. The futures are declared after it and so are destroyed
    // first, and a future from std::async waits for its task; a failed assertion therefore cannot
    // remove the folder under a running render.
    renders.push_back(std::async(std::launch::async, [&dir, c, lead] {
      // Tempo and rate together name the files, as in 80-44100, so parallel renders do not write
      // to the same ones.
      return testing::render(band_song(c.bpm, lead, 20.0), c.rate, dir.path(),
                             std::to_string(int(c.bpm)) + "-" + std::to_string(int(c.rate)));
    }));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    auto stereo = renders[i].get();
    ASSERT_TRUE(stereo) << "fluidsynth failed";
    // Takes the whole clip: the 120 s limit is far above the 20 s song.
    const MonoWindow mono = mono_window(*stereo, c.rate, 0.0, 1.0, 120.0);
    auto estimate = estimate_tempo(mono.samples, c.rate);
    ASSERT_TRUE(estimate) << c.bpm << " BPM at " << c.rate;
    // The primary tempo, or its half or double with the true tempo offered.
    const BeatGrid* match = nullptr;
    if (std::abs(estimate->primary.tempo - c.bpm) <= 0.5) {
      match = &estimate->primary;
    } else if (estimate->alternative && std::abs(estimate->alternative->tempo - c.bpm) <= 0.5) {
      // A match by the alternative counts only if the primary is twice or half the true tempo.
      // Both tolerances are one percent of their ratio.
      const double ratio = estimate->primary.tempo / c.bpm;
      EXPECT_TRUE(std::abs(ratio - 2.0) < 0.02 || std::abs(ratio - 0.5) < 0.005) << ratio;
      match = &*estimate->alternative;
    }
    ASSERT_NE(match, nullptr) << c.bpm << " BPM at " << c.rate << ": primary "
                              << estimate->primary.tempo
                              << (estimate->alternative
                                      ? ", alternative " +
                                            std::to_string(estimate->alternative->tempo)
                                      : "");
    // Compared modulo one beat, so a first beat reported a whole beat later passes too; the phase
    // may be off by less than 30 ms.
    EXPECT_LT(circular_distance(match->first_beat, lead, 60.0 / match->tempo), 0.03)
        << c.bpm << " BPM at " << c.rate << ": first beat " << match->first_beat;
  }
}

// I-IV-V-I in major keys, i-iv-V-i in minor keys, one bar of 2 s each.
std::vector<Chord> cadence(int tonic, bool minor) {
  // The fifth degree stays major in minor keys, which brings in the leading tone: A minor (9)
  // gives A minor, D minor (14 % 12 = 2), E major (4), A minor.
  return {{tonic, minor}, {(tonic + 5) % 12, minor}, {(tonic + 7) % 12, false}, {tonic, minor}};
}

TEST(RenderedSongs, KeysOfCadencesInAll24Keys) {
  if (!testing::can_render()) GTEST_SKIP() << "fluidsynth with the GM sound font is not installed";
  testing::ScratchDir dir;
  // A segment is four bars of 2 s, which holds only at the song's default tempo of 120 BPM.
  constexpr double kRate = 44100.0, kSegment = 8.0, kGap = 1.0, kBar = 2.0;
  // Times the four files this must give 24, or some keys are left out.
  constexpr int kKeysPerFile = 6;
  // Four files of six keys each, rendered side by side.
  std::vector<std::future<std::optional<std::vector<float>>>> renders;
  for (int file = 0; file < 4; ++file) {
    MidiSong song;
    song.programs = {{kPiano, 0}, {kBass, 33}};
    for (int i = 0; i < kKeysPerFile; ++i) {
      // Keys 0..11 are major and 12..23 minor, so the first two files hold the major keys.
      const int key = file * kKeysPerFile + i;
      // Key 1 of a file starts at 9 s, which is beat 18. The one-second gap leaves the last chord
      // room to fade before the next key.
      const double start = i * (kSegment + kGap) * 2.0;  // beats at 120 BPM
      int bar = 0;
      for (Chord chord : cadence(key % 12, key >= 12)) {
        add_chord(song, chord, start + 4.0 * bar, 4.0, 80);
        song.notes.push_back({kBass, 36 + chord.root, 90, start + 4.0 * bar, 4.0});
        ++bar;
      }
    }
    renders.push_back(std::async(std::launch::async, [&dir, song, file] {
      return testing::render(song, kRate, dir.path(), "keys-" + std::to_string(file));
    }));
  }

  for (int file = 0; file < 4; ++file) {
    auto stereo = renders[static_cast<std::size_t>(file)].get();
    ASSERT_TRUE(stereo) << "fluidsynth failed";
    // The huge limit cuts nothing, so sample positions still match the start times used when the
    // song was written.
    const std::vector<float> mono = mono_window(*stereo, kRate, 0.0, 1.0, 1e9).samples;
    for (int i = 0; i < kKeysPerFile; ++i) {
      const int key = file * kKeysPerFile + i;
      const int tonic = key % 12;
      const bool minor = key >= 12;
      const std::string expected = key_text(tonic, minor);
      // For i = 1 this is sample 396,900, and the segment is 352,800 samples long. The end is held
      // to the clip's length in case the render stops early.
      const auto from = static_cast<std::size_t>(i * (kSegment + kGap) * kRate);
      const auto to = std::min(mono.size(), from + static_cast<std::size_t>(kSegment * kRate));
      ASSERT_LT(from, to);
      const std::vector<float> x =
          resample_to_22050(std::span(mono).subspan(from, to - from), kRate);
      const SemitoneSpectrogram spec = semitone_spectrogram(x);
      const std::vector<Chord> chords = cadence(tonic, minor);

      // The chord rule, with a chord model that hears the cadence.
      std::vector<float> log_probs(spec.frames * 84, std::log(0.4f / 83.0f));
      // Each frame is mapped to its bar by time; frames at or past 8 s count as the last bar.
      for (std::size_t t = 0; t < spec.frames; ++t) {
        const auto bar =
            std::min<std::size_t>(3, static_cast<std::size_t>(t * kSpectrogramFrameSeconds / kBar));
        const Chord c = chords[bar];
        // The sounding chord gets 0.6 and the other 83 classes share 0.4, so each frame's
        // probabilities sum to 1.
        log_probs[t * 84 + static_cast<std::size_t>(chord_class(
                               c.minor ? ChordQuality::minor : ChordQuality::major, c.root))] =
            std::log(0.6f);
      }
      // The chord probabilities are made up here, but the spectrogram comes from the rendered
      // audio.
      auto ranking = estimate_key(log_probs, spec.values, spec.frames);
      ASSERT_TRUE(ranking) << expected;
      EXPECT_EQ(choose_key_by_chords(*ranking).key, expected);

      // The note rule, with note activity that follows the played notes.
      const auto frames = static_cast<std::size_t>(kSegment * kNoteActivityFramesPerSecond);
      std::vector<float> activity(frames * kPianoKeys, 0.02f);
      for (std::size_t f = 0; f < frames; ++f) {
        const auto bar = std::min<std::size_t>(
            3, static_cast<std::size_t>(f / kNoteActivityFramesPerSecond / kBar));
        const Chord c = chords[bar];
        const int base = 60 + c.root - (c.root > 6 ? 12 : 0);
        // The same four notes the song plays: the bass root and the triad. Column 0 is MIDI note
        // 21, the lowest piano key, so bass note 36 lands in column 15.
        for (int note : {36 + c.root, base, base + (c.minor ? 3 : 4), base + 7}) {
          activity[f * kPianoKeys + static_cast<std::size_t>(note - 21)] = 0.9f;
        }
      }
      // No rendered audio enters here; the result depends on the activity table alone.
      auto note_key = note_based_key(NoteActivity{activity, frames});
      ASSERT_TRUE(note_key) << expected;
      EXPECT_EQ(key_text(note_key->tonic, note_key->minor), expected);
    }
  }
}

}  // namespace
}  // namespace zib
