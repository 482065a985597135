#include "analysis/chords.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "analysis/spectrum.h"
#include "music/names.h"

namespace zib {
namespace {

constexpr double kFrame = 512.0 / 22050.0;

// Synthetic chord-model output: every class at a floor probability, some raised.
struct LogProbs {
  std::size_t frames;
  std::vector<float> values;
  explicit LogProbs(std::size_t t, float floor = 1e-4f)
      : frames(t), values(t * 84, std::log(floor)) {}
  void set(std::size_t from, std::size_t to, const std::map<int, float>& probs) {
    for (std::size_t t = from; t < std::min(to, frames); ++t) {
      for (auto [c, p] : probs) values[t * 84 + static_cast<std::size_t>(c)] = std::log(p);
    }
  }
  std::size_t frame_at(double seconds) const {
    return static_cast<std::size_t>(std::ceil(seconds / kFrame));
  }
  void set_seconds(double from, double to, const std::map<int, float>& probs) {
    set(frame_at(from), frame_at(to), probs);
  }
};

// A spectrogram with the same value in every frame of the given rows.
std::vector<float> flat_spectrogram(std::size_t frames, const std::map<std::size_t, float>& rows) {
  std::vector<float> values(kSemitoneRows * frames, 0.0f);
  for (auto [r, v] : rows)
    std::fill_n(values.begin() + static_cast<std::ptrdiff_t>(r * frames), frames, v);
  return values;
}

const int C = chord_class(ChordQuality::major, 0);
const int F = chord_class(ChordQuality::major, 5);
const int G = chord_class(ChordQuality::major, 7);
const int Am = chord_class(ChordQuality::minor, 9);

TEST(EstimateKey, NothingWithoutEnergy) {
  LogProbs lp(10);
  EXPECT_FALSE(estimate_key(lp.values, flat_spectrogram(10, {}), 10));
  EXPECT_FALSE(estimate_key({}, {}, 0));
  // Inputs shorter than the frame count are refused, not read past.
  EXPECT_FALSE(estimate_key(lp.values, flat_spectrogram(10, {{40, 1.0f}}), 11));
  EXPECT_FALSE(chords_confident(lp.values, flat_spectrogram(10, {{40, 1.0f}}), 11));
  EXPECT_TRUE(segment_chords(lp.values, flat_spectrogram(10, {{40, 1.0f}}), 11,
                             BeatGrid{120, 120.0, 0.0, 0}, 1.0)
                  .empty());
}

TEST(EstimateKey, ChordsAndChromaOfCMajor) {
  const std::size_t t = 50;
  LogProbs lp(t, 1e-6f);
  lp.set(0, t, {{C, 0.9f}});
  // Chroma that follows the major key profile rotated to C.
  const float major[] = {1.64f,  -0.85f, 0.37f,  -0.98f, 1.03f,  -0.31f,
                         -0.86f, 1.19f,  -0.92f, 0.23f,  -0.94f, 0.40f};
  std::map<std::size_t, float> rows;
  for (std::size_t r = 0; r < kSemitoneRows; ++r) rows[r] = std::exp(major[r % 12]);
  auto ranking = estimate_key(lp.values, flat_spectrogram(t, rows), t);
  ASSERT_TRUE(ranking);
  ASSERT_EQ(ranking->size(), 24u);
  EXPECT_EQ((*ranking)[0].tonic, 0);
  EXPECT_FALSE((*ranking)[0].minor);
  EXPECT_GT((*ranking)[0].score, 1.5f);
  for (std::size_t i = 1; i < 24; ++i) EXPECT_GE((*ranking)[i - 1].score, (*ranking)[i].score);
}

TEST(EstimateKey, TiesKeepMajorsFirstAndTonicOrder) {
  // Every class equally likely and no energy above the lowest two octaves:
  // both terms are 0 for every key.
  LogProbs lp(1, 1.0f);
  std::map<std::size_t, float> low;
  for (std::size_t r = 0; r < 24; ++r) low[r] = 1.0f;
  auto ranking = estimate_key(lp.values, flat_spectrogram(1, low), 1);
  ASSERT_TRUE(ranking);
  for (std::size_t i = 0; i < 24; ++i) {
    EXPECT_EQ((*ranking)[i].score, 0.0f);
    EXPECT_EQ((*ranking)[i].tonic, static_cast<int>(i % 12));
    EXPECT_EQ((*ranking)[i].minor, i >= 12);
  }
}

TEST(ChordsConfident, FourSecondsOfLoudConfidentFrames) {
  struct Case {
    std::size_t confident, unsure, silent;
    bool expected;
  };
  const Case cases[] = {
      {172, 0, 0, false},   {173, 0, 0, true},
      {173, 0, 2000, true},  // a silent tail does not count
      {173, 173, 0, true},  {173, 174, 0, false},
      {0, 0, 0, false},
  };
  for (const Case& c : cases) {
    const std::size_t t = c.confident + c.unsure + c.silent;
    LogProbs lp(std::max<std::size_t>(t, 1));
    lp.set(0, c.confident, {{C, 0.45f}});
    lp.set(c.confident, c.confident + c.unsure, {{C, 0.44f}});
    std::vector<float> spec(kSemitoneRows * t, 0.0f);
    for (std::size_t f = 0; f < c.confident + c.unsure; ++f) spec[40 * t + f] = 1.0f;
    for (std::size_t f = c.confident + c.unsure; f < t; ++f)
      spec[40 * t + f] = 0.05f;  // at 5 %: ignored
    EXPECT_EQ(chords_confident(lp.values, spec, t), c.expected)
        << c.confident << " confident, " << c.unsure << " unsure, " << c.silent << " quiet";
  }
}

struct Song {
  std::size_t frames;
  LogProbs lp;
  std::vector<float> spec;
  explicit Song(double seconds)
      : frames(static_cast<std::size_t>(seconds / kFrame) + 1),
        lp(frames),
        spec(kSemitoneRows * frames, 0.0f) {}
};

TEST(SegmentChords, CellsStartAtTheFirstDownbeat) {
  Song song(10.0);
  // First beat 0.4 s, bar phase 1, 120 BPM: the first downbeat is 0.9 s and the
  // cells are 0-0.9, 0.9-1.9, 1.9-2.9, ...; alternate chords cell by cell.
  for (int cell = 0; cell < 11; ++cell) {
    const double from = cell == 0 ? 0.0 : 0.9 + (cell - 1);
    const double to = 0.9 + cell;
    song.lp.set_seconds(from, to, {{cell % 2 == 0 ? C : F, 0.9f}});
  }
  const BeatGrid grid{120, 120.0, 0.4, 1};
  auto segments = segment_chords(song.lp.values, song.spec, song.frames, grid, 10.0);
  ASSERT_EQ(segments.size(), 11u);
  EXPECT_EQ(segments[0].start, 0.0);
  EXPECT_NEAR(segments[0].end, 0.9, 1e-9);
  EXPECT_NEAR(segments[1].start, 0.9, 1e-9);
  EXPECT_NEAR(segments[2].start, 1.9, 1e-9);
  EXPECT_NEAR(segments[10].start, 9.9, 1e-9);
  EXPECT_EQ(segments[10].end, 10.0);
  EXPECT_EQ(segments[0].chord_class, C);
  EXPECT_EQ(segments[1].chord_class, F);

  // The same chord throughout merges into one span.
  Song steady(10.0);
  steady.lp.set(0, steady.frames, {{G, 0.9f}});
  auto one = segment_chords(steady.lp.values, steady.spec, steady.frames, grid, 10.0);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].start, 0.0);
  EXPECT_EQ(one[0].end, 10.0);
  EXPECT_FALSE(one[0].slash);
  EXPECT_FALSE(one[0].voicing);
}

TEST(SegmentChords, SnapsToTriadsAndCarriesThePreviousChord) {
  const BeatGrid grid{120, 120.0, 0.0, 0};  // cells of 1 s from 0
  Song song(8.0);
  const int Cmaj7 = chord_class(ChordQuality::major7, 0);
  const int Adim = chord_class(ChordQuality::diminished, 9);
  const int Am7 = chord_class(ChordQuality::minor7, 9);
  song.lp.set_seconds(0, 1, {{Cmaj7, 0.5f}, {C, 0.45f}});  // within 0.15 of its triad: C
  song.lp.set_seconds(1, 2, {{Cmaj7, 0.6f}, {C, 0.3f}});   // clearly maj7
  song.lp.set_seconds(2, 3, {{Adim, 0.45f}, {Am, 0.4f}});  // snaps to Am
  song.lp.set_seconds(3, 4, {{C, 0.9f}});
  song.lp.set_seconds(4, 5, {{Am, 0.3f}, {C, 0.1f}});               // unsure, weak family: keeps C
  song.lp.set_seconds(5, 6, {{Am, 0.3f}, {Am7, 0.1f}, {C, 0.1f}});  // family 0.4: Am
  song.lp.set_seconds(6, 7, {{F, 0.3f}, {C, 0.05f}});               // previous (Am) too weak: F
  song.lp.set_seconds(7, 8, {{F, 0.9f}});
  auto segments = segment_chords(song.lp.values, song.spec, song.frames, grid, 8.0);
  std::vector<int> classes;
  for (const ChordSegment& s : segments) classes.push_back(s.chord_class);
  EXPECT_EQ(classes, (std::vector<int>{C, Cmaj7, Am, C, Am, F}));
  ASSERT_EQ(segments.size(), 6u);
  EXPECT_EQ(segments[3].start, 3.0);
  EXPECT_EQ(segments[3].end, 5.0);
}

TEST(SegmentChords, RejectsTooLittleConfidentMaterial) {
  const BeatGrid grid{120, 120.0, 0.0, 0};
  // 1.9 bars confident (3.8 s at 2 s a bar) over a 3.8-s clip: nothing.
  Song short_song(3.8);
  short_song.lp.set(0, short_song.frames, {{C, 0.9f}});
  EXPECT_TRUE(
      segment_chords(short_song.lp.values, short_song.spec, short_song.frames, grid, 3.8).empty());
  Song enough(4.0);
  enough.lp.set(0, enough.frames, {{C, 0.9f}});
  EXPECT_EQ(segment_chords(enough.lp.values, enough.spec, enough.frames, grid, 4.0).size(), 1u);
  // 4 confident seconds out of 10: fewer than half the cells.
  Song sparse(10.0);
  sparse.lp.set_seconds(0, 4, {{C, 0.9f}});
  EXPECT_TRUE(segment_chords(sparse.lp.values, sparse.spec, sparse.frames, grid, 10.0).empty());
  // Grids that are not a tempo give nothing and end.
  for (double bad : {0.0, -120.0, std::nan(""), 1e300}) {
    EXPECT_TRUE(
        segment_chords(enough.lp.values, enough.spec, enough.frames, BeatGrid{0, bad, 0.0, 0}, 4.0)
            .empty())
        << bad;
  }
  // A first beat far past its period is folded back at once, not beat by beat.
  auto far = segment_chords(enough.lp.values, enough.spec, enough.frames,
                            BeatGrid{120, 120.0, 1e300, 0}, 4.0);
  for (const ChordSegment& s : far) EXPECT_GE(s.start, 0.0);
}

TEST(SegmentChords, BassFromTheLowOctaves) {
  const BeatGrid grid{120, 120.0, 0.0, 0};
  Song song(8.0);
  song.lp.set(0, song.frames, {{C, 0.9f}});
  // Rows 4 and 16 are E1 and E2; row 0 is C1.
  auto with_bass = [&](float e, float c) {
    std::fill(song.spec.begin(), song.spec.end(), 0.0f);
    std::fill_n(song.spec.begin() + static_cast<std::ptrdiff_t>(4 * song.frames), song.frames, e);
    std::fill_n(song.spec.begin() + static_cast<std::ptrdiff_t>(0 * song.frames), song.frames, c);
    return segment_chords(song.lp.values, song.spec, song.frames, grid, 8.0).at(0);
  };
  ChordSegment over_e = with_bass(1.5f, 1.0f);
  EXPECT_TRUE(over_e.slash);
  EXPECT_EQ(over_e.bass, 4);
  EXPECT_FALSE(with_bass(1.4f, 1.0f).slash);
  // D is no chord tone of C.
  std::fill(song.spec.begin(), song.spec.end(), 0.0f);
  std::fill_n(song.spec.begin() + static_cast<std::ptrdiff_t>(2 * song.frames), song.frames, 5.0f);
  EXPECT_FALSE(segment_chords(song.lp.values, song.spec, song.frames, grid, 8.0).at(0).slash);
}

// Note activity with the given mean activity per MIDI note, constant over time.
std::vector<float> activity_of(std::size_t frames, const std::map<int, float>& notes) {
  std::vector<float> values(frames * kPianoKeys, 0.0f);
  for (std::size_t f = 0; f < frames; ++f) {
    for (auto [midi, v] : notes) values[f * kPianoKeys + static_cast<std::size_t>(midi - 21)] = v;
  }
  return values;
}

TEST(SegmentChords, BassAndVoicingFromNoteActivity) {
  const BeatGrid grid{120, 120.0, 0.0, 0};
  Song song(8.0);
  song.lp.set(0, song.frames, {{C, 0.9f}});
  const std::size_t frames = static_cast<std::size_t>(8.0 * kNoteActivityFramesPerSecond);
  auto segment_with = [&](const std::map<int, float>& notes) {
    const std::vector<float> act = activity_of(frames, notes);
    return segment_chords(song.lp.values, song.spec, song.frames, grid, 8.0,
                          NoteActivity{act, frames})
        .at(0);
  };
  // E3 at 0.5 over C3 at 0.2: C over E, voiced from E.
  ChordSegment slash = segment_with({{48, 0.2f}, {52, 0.5f}, {55, 0.5f}, {60, 0.5f}});
  EXPECT_TRUE(slash.slash);
  EXPECT_EQ(slash.bass, 4);
  EXPECT_EQ(slash.voicing, (std::vector<std::int64_t>{52, 55, 60}));
  EXPECT_EQ(name_chord_spans(std::span(&slash, 1), "C major", 0.0)[0].span.name, "C/E");

  // With the C at 0.3 it stays C, the voicing led by the C below the lowest note.
  ChordSegment plain = segment_with({{48, 0.3f}, {52, 0.5f}, {55, 0.5f}, {60, 0.5f}});
  EXPECT_FALSE(plain.slash);
  EXPECT_EQ(plain.voicing, (std::vector<std::int64_t>{48, 52, 55, 60}));

  // Low notes below MIDI 36 count for the bass, not the voicing.
  ChordSegment low = segment_with({{28, 0.9f}, {48, 0.5f}, {52, 0.5f}, {55, 0.5f}});
  EXPECT_TRUE(low.slash);
  EXPECT_EQ(low.voicing, (std::vector<std::int64_t>{40, 48, 52, 55}));

  // Seven notes, or two pitch classes of a triad, give no voicing.
  EXPECT_FALSE(
      segment_with(
          {{48, 0.5f}, {52, 0.5f}, {55, 0.5f}, {60, 0.5f}, {64, 0.5f}, {67, 0.5f}, {72, 0.5f}})
          .voicing);
  EXPECT_FALSE(segment_with({{48, 0.5f}, {55, 0.5f}, {60, 0.5f}}).voicing);
  // A first strong tone under 0.4 leaves the root as the bass.
  EXPECT_FALSE(segment_with({{52, 0.35f}, {55, 0.5f}, {60, 0.5f}}).slash);
}

TEST(NameChordSpans, SpellsInTheKeyAndShiftsTimes) {
  std::vector<ChordSegment> segments(2);
  segments[0] = {true, 8, std::nullopt, chord_class(ChordQuality::major, 4), 0.0, 2.0};
  segments[1] = {
      false, 0,  std::vector<std::int64_t>{44, 56, 59}, chord_class(ChordQuality::diminished, 8),
      2.0,   3.5};
  auto spans = name_chord_spans(segments, "A minor", 12.5);
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].span.name, "E/G♯");
  EXPECT_EQ(spans[0].span.start, 12.5);
  EXPECT_EQ(spans[1].span.name, "G♯°");
  EXPECT_EQ(spans[1].span.end, 16.0);
  EXPECT_EQ(spans[1].voicing, segments[1].voicing);
  EXPECT_EQ(name_chord_spans(segments, "", 0.0)[1].span.name, "A♭°");
}

TEST(KeyRules, ChordRuleOffersCloseSeconds) {
  const KeyScore ranking[] = {{0, false, 1.0f}, {9, true, 0.96f}, {7, false, 0.5f}};
  KeyChoice close = choose_key_by_chords(ranking);
  EXPECT_EQ(close.key, "C major");
  EXPECT_EQ(close.alternative, "A minor");
  const KeyScore apart[] = {{0, false, 1.0f}, {9, true, 0.95f}};
  EXPECT_FALSE(choose_key_by_chords(apart).alternative);
  KeyChoice labelled = choose_key_by_chords(ranking, KeyScore{7, false, 0.5f});
  EXPECT_EQ(labelled.key, "G major");
  EXPECT_EQ(labelled.alternative, "C major");
}

TEST(KeyRules, NoteBasedKey) {
  const std::size_t frames = 100;
  // D major scale tones sounding, the tonic triad strongest.
  const std::vector<float> act = activity_of(frames, {{62, 0.9f},
                                                      {66, 0.8f},
                                                      {69, 0.8f},
                                                      {64, 0.4f},
                                                      {67, 0.5f},
                                                      {71, 0.4f},
                                                      {73, 0.4f},
                                                      {50, 0.9f}});
  auto key = note_based_key(NoteActivity{act, frames});
  ASSERT_TRUE(key);
  EXPECT_EQ(key->tonic, 2);
  EXPECT_FALSE(key->minor);

  // Too few active frames (no value above 0.5 in 81 of 100).
  std::vector<float> sparse = act;
  for (std::size_t f = 19; f < frames; ++f) {
    for (std::size_t k = 0; k < kPianoKeys; ++k)
      sparse[f * kPianoKeys + k] = std::min(sparse[f * kPianoKeys + k], 0.5f);
  }
  EXPECT_FALSE(note_based_key(NoteActivity{sparse, frames}));
  // A chromatic cluster fits no key.
  std::map<int, float> all;
  for (int m = 60; m < 72; ++m) all[m] = 0.9f;
  const std::vector<float> cluster = activity_of(frames, all);
  EXPECT_FALSE(note_based_key(NoteActivity{cluster, frames}));
  EXPECT_FALSE(note_based_key(NoteActivity{{}, 0}));
}

}  // namespace
}  // namespace zib
