#include "analysis/tempo.h"

#include <gtest/gtest.h>

#include <cmath>

#include "analysis/signals.h"

namespace zib {
namespace {

using testing::add_burst;
using testing::click_track;

// Distance of two times on a circle of one beat period.
double beat_distance(double a, double b, double period) {
  double d = std::fmod(std::abs(a - b), period);
  return std::min(d, period - d);
}

TEST(OnsetEnvelope, NeedsTwoSecondsOfOnsets) {
  EXPECT_FALSE(onset_envelope(click_track(44100.0, 120.0, 1.99), 44100.0));
  auto env = onset_envelope(click_track(44100.0, 120.0, 2.0), 44100.0);
  ASSERT_TRUE(env);
  EXPECT_DOUBLE_EQ(env->frame_seconds, 512.0 / 44100.0);
  EXPECT_EQ(env->acf[0], 1.0);
  EXPECT_EQ(env->acf.size(), env->max_lag + 1);
  EXPECT_EQ(env->spectrum_rows(), (88200u - 1024u) / 256u + 1u);
  EXPECT_FALSE(onset_envelope(std::vector<float>(44100 * 5, 0.0f), 44100.0));
  EXPECT_FALSE(onset_envelope(std::vector<float>(100, 0.5f), 10.0));  // 10 s but 8 frames or fewer
  for (double bad : {0.0, 0.5, -44100.0, std::nan("")}) {
    EXPECT_FALSE(onset_envelope(click_track(44100.0, 120.0, 3.0), bad)) << bad;
  }
}

TEST(OnsetEnvelope, CentredConvolutionLeavesOutsideTermsOut) {
  const std::vector<double> x = {1, 2, 3, 4};
  const std::vector<double> k = {1, 10, 100};
  // y[i] = k0 x[i+1] + k1 x[i] + k2 x[i-1]
  EXPECT_EQ(centred_convolution(x, k), (std::vector<double>{12, 123, 234, 340}));
  const std::vector<double> even = {1, 10, 100, 1000};
  EXPECT_EQ(centred_convolution(x, even), (std::vector<double>{12, 123, 1234, 2340}));
}

TEST(Tempo, PriorAndCandidateRanking) {
  EXPECT_DOUBLE_EQ(tempo_prior(120.0), 0.987);
  EXPECT_DOUBLE_EQ(tempo_prior(60.0), 0.053);
  EXPECT_DOUBLE_EQ(tempo_prior(200.0), 0.007);
  EXPECT_DOUBLE_EQ(tempo_prior(300.0), 0.007);
  EXPECT_DOUBLE_EQ(tempo_prior(10.0), 0.001);
  EXPECT_NEAR(tempo_prior(122.5), (0.987 + 1.0) / 2, 1e-12);

  TempoChoice kept = rank_tempo_candidates({{120, 0.9}, {60, 1.0}}, 120);
  EXPECT_EQ(kept.primary, 60);
  EXPECT_EQ(kept.alternative, 120);  // exactly 0.9 of the top weight is kept
  TempoChoice dropped = rank_tempo_candidates({{120, 0.8999}, {60, 1.0}}, 120);
  EXPECT_FALSE(dropped.alternative);
  TempoChoice tie = rank_tempo_candidates({{100, 0.5}, {50, 0.2}, {200, 0.5}}, 100);
  EXPECT_EQ(tie.primary, 100);  // equal weights keep B before 2B
  EXPECT_EQ(tie.alternative, 200);
  EXPECT_EQ(rank_tempo_candidates({}, 123.4).primary, 123.4);
}

TEST(Tempo, ClickTracksAtBothRates) {
  for (double rate : {44100.0, 48000.0, 22050.0}) {
    auto estimate = estimate_tempo(click_track(rate, 120.0, 30.0, 0.25), rate);
    ASSERT_TRUE(estimate) << rate;
    EXPECT_EQ(estimate->primary.bpm, 120) << rate;
    EXPECT_NEAR(estimate->primary.tempo, 120.0, 0.3) << rate;
    EXPECT_NEAR(estimate->primary.first_beat, 0.25, 0.02) << rate;
    EXPECT_GE(estimate->primary.first_beat, -0.02);
    EXPECT_LT(estimate->primary.first_beat, 60.0 / estimate->primary.tempo - 0.02);
  }
  // A first beat 10 ms before the end of its period is given as -0.01 s.
  auto early = estimate_tempo(click_track(44100.0, 120.0, 30.0, 0.49), 44100.0);
  ASSERT_TRUE(early);
  EXPECT_NEAR(early->primary.first_beat, -0.01, 0.01);
  auto slow = estimate_tempo(click_track(44100.0, 90.0, 30.0, 0.1), 44100.0);
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->primary.bpm, 90);
  EXPECT_NEAR(slow->primary.first_beat, 0.1, 0.02);
}

TEST(Tempo, NoTempoInNoise) {
  std::vector<float> noise(44100 * 10);
  unsigned state = 1;
  for (float& v : noise)
    state = state * 1664525u + 1013904223u, v = float(state >> 8) / 8388608.0f - 1.0f;
  EXPECT_FALSE(estimate_tempo(noise, 44100.0));
  // An accepted label gives a tempo all the same (16 s are 8 bars at 120 BPM).
  auto labelled = estimate_tempo(noise, 44100.0, TempoHint{120, 16.0, true});
  ASSERT_TRUE(labelled);
  EXPECT_EQ(labelled->primary.tempo, 120.0);
  EXPECT_FALSE(labelled->alternative);
}

TEST(Tempo, Hints) {
  const double rate = 44100.0;
  const std::vector<float> clicks = click_track(rate, 100.0, 20.0, 0.3);
  auto plain = estimate_tempo(clicks, rate);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->primary.bpm, 100);

  // 15 s at 128 BPM are 8 whole bars: accepted whatever its score, and not refined.
  auto firm = estimate_tempo(clicks, rate, TempoHint{128, 15.0, true});
  ASSERT_TRUE(firm);
  EXPECT_EQ(firm->primary.tempo, 128.0);
  EXPECT_EQ(firm->primary.bpm, 128);
  ASSERT_TRUE(firm->alternative);  // the onset tempo is offered beside the label
  EXPECT_EQ(firm->alternative->bpm, 100);

  // A guess that neither fills whole bars nor scores is ignored.
  auto guess = estimate_tempo(clicks, rate, TempoHint{73, 15.1, false});
  ASSERT_TRUE(guess);
  EXPECT_EQ(guess->primary.bpm, 100);

  // Labels outside 40-300 BPM are ignored as if absent.
  for (std::int64_t bad :
       {std::int64_t{0}, std::int64_t{-120}, std::int64_t{1000000000}, std::int64_t{39}}) {
    auto result = estimate_tempo(clicks, rate, TempoHint{bad, 15.0, true});
    ASSERT_TRUE(result) << bad;
    EXPECT_EQ(result->primary.tempo, plain->primary.tempo) << bad;
  }

  // A label a hair off the onset tempo replaces it, and the near value is not
  // offered as the alternative.
  const std::vector<float> near = click_track(rate, 127.9, 20.0, 0.3);
  auto near_plain = estimate_tempo(near, rate);
  ASSERT_TRUE(near_plain);
  EXPECT_NEAR(near_plain->primary.tempo, 127.9, 0.3);
  auto labelled = estimate_tempo(near, rate, TempoHint{128, 13.3, true});
  ASSERT_TRUE(labelled);
  EXPECT_EQ(labelled->primary.tempo, 128.0);
  if (labelled->alternative) {
    EXPECT_GT(std::abs(labelled->alternative->tempo - 128.0), 1.5);
  }
}

// Clicks on every beat, a low kick on beats 2, 6, 10, ... and a held tone
// that changes pitch there too.
std::vector<float> bars_starting_at_beat_two(double rate, double seconds) {
  const double bpm = 120.0, first = 0.25, beat = 60.0 / bpm;
  std::vector<float> out = click_track(rate, bpm, seconds, first);
  int index = 0;
  const double tones[] = {261.63, 349.23, 392.0, 220.0};
  for (double t = first; t < seconds; t += beat, ++index) {
    if (index % 4 == 2) add_burst(out, rate, t, 55.0, 1.0, 0.08);
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    const double bar = std::floor((t - first - 2 * beat) / (4 * beat));
    const double hz = tones[static_cast<std::size_t>(static_cast<long long>(bar + 1000) % 4)];
    out[i] += static_cast<float>(0.2 * std::sin(2.0 * std::numbers::pi * hz * t));
  }
  return out;
}

TEST(BeatGrid, DownbeatFromKicksAndChordChanges) {
  const double rate = 44100.0;
  auto estimate = estimate_tempo(bars_starting_at_beat_two(rate, 20.0), rate);
  ASSERT_TRUE(estimate);
  EXPECT_EQ(estimate->primary.bpm, 120);
  EXPECT_EQ(estimate->primary.bar_phase, 2u);

  // 3.6 s holds 7 beats from 0.25 s: too few for a bar phase.
  const std::vector<float> short_clip = bars_starting_at_beat_two(rate, 3.6);
  auto env = onset_envelope(short_clip, rate);
  ASSERT_TRUE(env);
  auto grid = beat_phase(*env, short_clip, rate, 120.0, std::nullopt);
  ASSERT_TRUE(grid);
  EXPECT_EQ(grid->bar_phase, 0u);
}

TEST(BeatGrid, AcceptedHintIsNotRefinedAndBadTemposGiveNoGrid) {
  const double rate = 44100.0;
  const std::vector<float> clicks = click_track(rate, 120.0, 10.0, 0.25);
  auto env = onset_envelope(clicks, rate);
  ASSERT_TRUE(env);
  auto fixed = beat_phase(*env, clicks, rate, 120.0, 120);
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->tempo, 120.0);
  EXPECT_EQ(fixed->bpm, 120);
  EXPECT_LT(beat_distance(fixed->first_beat, 0.25, 0.5), 0.02);
  for (double bad : {0.0, -120.0, std::nan(""), double(INFINITY)}) {
    EXPECT_FALSE(beat_phase(*env, clicks, rate, bad, std::nullopt)) << bad;
  }
  EXPECT_EQ(tempo_score(*env, -120.0), 0.0);
  EXPECT_EQ(tempo_score(*env, 0.0), 0.0);
}

TEST(BeatGrid, PhaseMean) {
  const std::vector<double> v = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(phase_mean(v, 0), 5.0);  // 1, 5, 9
  EXPECT_EQ(phase_mean(v, 3), 6.0);  // 4, 8
  EXPECT_EQ(phase_mean(v, 9), 0.0);
}

}  // namespace
}  // namespace zib
