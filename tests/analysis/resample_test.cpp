/*
 * Checks how stereo clips are cut and mixed to mono, and how mono audio is brought to 22,050 Hz.
 * The window tests run at 10 frames per second, so frame numbers can be worked out by hand. The
 * resampler tests go from filter geometry and output lengths to frequency response and thread
 * counts. Results that must be identical are compared exactly or byte by byte; filtered levels get
 * a tolerance.
 */
#include "analysis/resample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "analysis/signals.h"

namespace zib {
namespace {

using testing::rms;
using testing::sine;

TEST(MonoWindow, CutsAndMixes) {
  // Ten frames: left = frame index, right = 10 x frame index.
  std::vector<float> stereo;
  // The mix is the mean of both channels, so frame i becomes 5.5 x i.
  for (int i = 0; i < 10; ++i) stereo.push_back(float(i)), stereo.push_back(float(10 * i));
  stereo.push_back(99.0f);  // a lone trailing sample is not a frame

  // Bounds outside 0..1 are held to the clip, so this takes all ten frames and starts at 0.
  MonoWindow all = mono_window(stereo, 10.0, -0.5, 1.5, 100.0);
  ASSERT_EQ(all.samples.size(), 10u);
  EXPECT_EQ(all.samples[3], 16.5f);
  EXPECT_EQ(all.start_seconds, 0.0);

  // floor(0.25 x 10) = 2 .. ceil(0.71 x 10) = 8, cut to 3 frames from its start.
  MonoWindow cut = mono_window(stereo, 10.0, 0.25, 0.71, 0.3);
  ASSERT_EQ(cut.samples.size(), 3u);
  // The kept frames are 2, 3 and 4, so the mix runs from 11 to 22.
  EXPECT_EQ(cut.samples[0], 11.0f);
  EXPECT_EQ(cut.samples[2], 22.0f);
  // The start is that of the first kept frame, 2 / 10 s, not the requested 0.25.
  EXPECT_DOUBLE_EQ(cut.start_seconds, 0.2);

  // An end before the start gives an empty window that still reports where it would have started.
  MonoWindow reversed = mono_window(stereo, 10.0, 0.6, 0.4, 100.0);
  EXPECT_TRUE(reversed.samples.empty());
  EXPECT_DOUBLE_EQ(reversed.start_seconds, 0.6);

  MonoWindow at_end = mono_window(stereo, 10.0, 1.0, 1.0, 100.0);
  EXPECT_TRUE(at_end.samples.empty());
  EXPECT_DOUBLE_EQ(at_end.start_seconds, 1.0);

  // A NaN start and a NaN length limit give an empty window instead of a wild index.
  EXPECT_TRUE(mono_window(stereo, 10.0, std::nan(""), 1.0, std::nan("")).samples.empty());
  EXPECT_TRUE(mono_window({}, 44100.0, 0.0, 1.0, 10.0).samples.empty());
}

TEST(MonoWindow, ShortenedEqualsCutShorter) {
  // Eleven frames with distinct mixes, so any shift or wrong count shows.
  std::vector<float> stereo;
  // The mixes are (i + 3 x i x i) / 2, so 0, 2, 7, 15 and rising, and no two frames look alike.
  for (int i = 0; i < 11; ++i) stereo.push_back(float(i)), stereo.push_back(float(3 * i * i));
  struct Case {
    double start, end, longer_s, shorter_s;
  } cases[] = {
      {0.0, 1.0, 100.0, 0.45},                                // the shorter length binds
      {0.2, 0.5, 100.0, 0.9},                                 // the end binds
      {0.7, 1.5, 100.0, 0.9},                                 // the clip's last frame binds
      {0.0, 1.0, 0.6, 0.6},                                   // the same length
      {0.0, 1.0, 0.6, 0.0},                                   // nothing left
      {0.3, 0.9, 0.8, std::nan("")}, {0.6, 0.4, 100.0, 0.3},  // an empty window stays empty
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.start << ".." << c.end << " " << c.longer_s << " -> " << c.shorter_s);
    MonoWindow shortened = mono_window(stereo, 10.0, c.start, c.end, c.longer_s);
    // Shortening an existing window must give exactly what a direct cut to the shorter length
    // gives, in samples and in start time.
    shorten_window(shortened, 10.0, c.shorter_s);
    const MonoWindow direct = mono_window(stereo, 10.0, c.start, c.end, c.shorter_s);
    EXPECT_EQ(shortened.samples, direct.samples);
    EXPECT_EQ(shortened.start_seconds, direct.start_seconds);
  }
}

TEST(Resample, GeometryFollowsTheRate) {
  struct Case {
    double rate;
    std::uint64_t phases, step;
    double cutoff;
    std::uint64_t reach;
    std::size_t taps;
  };
  const Case cases[] = {
      {44100, 1, 2, 0.45, 14, 29},           {48000, 147, 320, 0.4134375, 15, 31},
      {96000, 147, 640, 0.20671875, 30, 61}, {32000, 441, 640, 0.62015625, 10, 21},
      {16000, 441, 320, 0.9, 7, 15},         {22050.3, 1, 1, 0.9, 7, 15},
  };
  // In each row phases / step is 22,050 over the rounded rate in lowest terms, as 147 / 320 for
  // 48,000. The cutoff is 0.9 times that ratio, or 0.9 when the ratio is 1 or more, and the taps
  // are 2 x reach + 1.
  for (const Case& c : cases) {
    auto g = resampler_geometry(c.rate);
    ASSERT_TRUE(g) << c.rate;
    EXPECT_EQ(g->phases, c.phases) << c.rate;
    EXPECT_EQ(g->step, c.step) << c.rate;
    EXPECT_NEAR(g->cutoff, c.cutoff, 1e-12) << c.rate;
    EXPECT_EQ(g->reach, c.reach) << c.rate;
    EXPECT_EQ(g->taps(), c.taps) << c.rate;
  }
  // 0.4 rounds to a rate of zero, which has no ratio; NaN and negative rates are refused as well.
  EXPECT_FALSE(resampler_geometry(0.4));
  EXPECT_FALSE(resampler_geometry(std::nan("")));
  EXPECT_FALSE(resampler_geometry(-44100.0));
}

TEST(Resample, LengthsAndTheExactRate) {
  // An odd length shows that output lengths are rounded down: 10,001 samples at 44,100 Hz give
  // 5,000.
  std::vector<float> noise(10001);
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = float((i * 7919) % 101) / 50.0f - 1.0f;
  EXPECT_EQ(resample_to_22050(noise, 44100.0).size(), 5000u);
  EXPECT_EQ(resample_to_22050(noise, 48000.0).size(), 10001u * 147 / 320);
  EXPECT_EQ(resample_to_22050(noise, 8000.0).size(), 10001u * 22050 / 8000);

  // At exactly 22,050 Hz the samples come back unchanged, bit for bit.
  std::vector<float> same = resample_to_22050(noise, 22050.0);
  ASSERT_EQ(same.size(), noise.size());
  EXPECT_EQ(std::memcmp(same.data(), noise.data(), noise.size() * sizeof(float)), 0);

  // A rate that only rounds to 22,050 Hz is still low-pass filtered.
  std::vector<float> filtered = resample_to_22050(noise, 22050.3);
  ASSERT_EQ(filtered.size(), noise.size());
  EXPECT_NE(std::memcmp(filtered.data(), noise.data(), noise.size() * sizeof(float)), 0);

  EXPECT_TRUE(resample_to_22050({}, 44100.0).empty());
  // This rate rounds to zero, so the result is empty, as it is for NaN.
  EXPECT_TRUE(resample_to_22050(noise, 0.3).empty());
  EXPECT_TRUE(resample_to_22050(noise, std::nan("")).empty());
}

TEST(Resample, PassesTheBandAndStopsAliases) {
  for (double rate : {44100.0, 48000.0, 96000.0, 32000.0, 16000.0}) {
    std::vector<float> ones(testing::sample_count(rate, 1.0), 1.0f);
    std::vector<float> dc = resample_to_22050(ones, rate);
    // 100 samples are skipped at each end, where the filter reaches past the input.
    for (std::size_t i = 100; i + 100 < dc.size(); ++i)
      ASSERT_NEAR(dc[i], 1.0f, 1e-5) << rate << " at " << i;
    // No gain correction at the edges: the missing input counts as silence.
    EXPECT_LT(dc[0], 0.99f) << rate;
    // About half of the first output's filter lies before the input, so the value drops clearly
    // below 1 without vanishing.
    EXPECT_GT(dc[0], 0.25f) << rate;

    std::vector<float> tone = resample_to_22050(sine(rate, 1000.0, 1.0), rate);
    // A unit sine has an RMS of 1 / sqrt(2); the factor sqrt(2) makes unchanged level read 0 dB.
    // The edges are left out again.
    const double gain_db = 20.0 * std::log10(rms(tone, 500, tone.size() - 500) * std::sqrt(2.0));
    EXPECT_NEAR(gain_db, 0.0, 0.1) << rate;
  }
  // 15 kHz lies above the new limit of 11,025 Hz and would fold down to 7,050 Hz. At -60 dB less
  // than a thousandth of its amplitude is left.
  std::vector<float> alias = resample_to_22050(sine(48000.0, 15000.0, 1.0), 48000.0);
  const double stop_db = 20.0 * std::log10(rms(alias, 500, alias.size() - 500) * std::sqrt(2.0));
  EXPECT_LT(stop_db, -60.0);
}

TEST(Resample, ThreadsGiveTheSameSamples) {
  // Long enough to be split; lengths that leave a part of a block at the end.
  for (std::size_t n : {200003u, 262144u}) {
    std::vector<float> noise(n);
    for (std::size_t i = 0; i < n; ++i) noise[i] = float((i * 7919) % 1009) / 504.5f - 1.0f;
    for (double rate : {44100.0, 48000.0, 96000.0}) {
      // The single-threaded result is the reference.
      const std::vector<float> one = resample_to_22050(noise, rate, 1);
      for (unsigned threads : {2u, 3u}) {
        const std::vector<float> split = resample_to_22050(noise, rate, threads);
        ASSERT_EQ(split.size(), one.size()) << rate;
        // Compared byte by byte, so the thread count may not change even the last bit of a sample.
        EXPECT_EQ(std::memcmp(split.data(), one.data(), one.size() * sizeof(float)), 0)
            << n << " samples at " << rate << " Hz on " << threads << " threads";
      }
    }
  }
}

}  // namespace
}  // namespace zib
