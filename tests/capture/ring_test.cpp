/*
 * Checks the single-writer, single-reader sample ring and the stereo resampler with plain
 * in-memory data. The ring tests hold both ends and count samples in and out; one moves the writer
 * to a second thread while the reader drains on the first. The resampler tests are pure calls,
 * judged by length, by equality or by fitting a sine to the output.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <thread>

#include "capture/resample.h"
#include "capture/sample_ring.h"

namespace zib {
namespace {

TEST(SampleRing, FullAndEmptyAreToldApartAndTheLastSlotTakesNoFrame) {
  auto [writer, reader] = make_sample_ring(8);
  EXPECT_EQ(writer.free_slots(), 8u);
  for (int i = 0; i < 7; ++i) writer.put(float(i));
  EXPECT_EQ(writer.free_slots(), 1u);
  EXPECT_FALSE(writer.put_frame(1, 2));  // one free slot: no half frame
  EXPECT_EQ(writer.free_slots(), 1u);
  writer.put(7);
  EXPECT_EQ(writer.free_slots(), 0u);
  std::vector<float> out;
  EXPECT_EQ(reader.take_all(out), 8u);
  EXPECT_EQ(out, (std::vector<float>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(writer.free_slots(), 8u);
}

// Rounds put in and take out 4 samples of a 6-slot ring, so the second read starts at slot 4 and
// continues at slot 0. Forty samples pass in total, against 2N = 12.
TEST(SampleRing, ReadAcrossTheWrapCopiesBothSpansInOrder) {
  auto [writer, reader] = make_sample_ring(6);
  std::vector<float> out;
  float next = 0;
  // Walk the positions past 2N several times.
  for (int round = 0; round < 10; ++round) {
    for (int i = 0; i < 2; ++i) {
      EXPECT_TRUE(writer.put_frame(next, next + 1));
      next += 2;
    }
    out.clear();
    ASSERT_EQ(reader.take_all(out), 4u);
    EXPECT_EQ(out, (std::vector<float>{next - 4, next - 3, next - 2, next - 1}));
  }
}

TEST(SampleRing, ReaderNeverTakesHalfAFrame) {
  auto [writer, reader] = make_sample_ring(16);
  std::vector<float> out;
  writer.put(1.0f);
  EXPECT_EQ(reader.take_all(out), 0u);
  writer.put(2.0f);
  EXPECT_EQ(reader.take_all(out), 2u);
  EXPECT_EQ(out, (std::vector<float>{1, 2}));
}

TEST(SampleRing, ProducerAndConsumerKeepOrderAndChannelParity) {
  auto [writer, reader] = make_sample_ring(1024);
  // Below 2^24, so each index is exact as a float and == is a valid comparison.
  constexpr std::uint32_t frames = 2'000'000;
  std::thread producer([w = std::move(writer)]() mutable {
    for (std::uint32_t i = 0; i < frames;) {
      // A full ring refuses the frame; i then stays put and the same frame is tried again.
      if (w.put_frame(float(i), -float(i))) ++i;
    }
  });
  std::vector<float> got;
  std::uint32_t expect = 0;
  bool ok = true;
  while (expect < frames) {
    got.clear();
    reader.take_all(got);
    // Reading k + 1 is in bounds because take_all hands over an even number of samples.
    for (std::size_t k = 0; k < got.size(); k += 2) {
      ok = ok && got[k] == float(expect) && got[k + 1] == -float(expect);
      ++expect;
    }
  }
  producer.join();
  EXPECT_TRUE(ok);
}

TEST(ResampleStereo, CloseRatesCopyEvenAnOddLastSample) {
  std::vector<float> in{1, 2, 3, 4, 5};
  EXPECT_EQ(resample_stereo(in, 44100, 44100.4), in);
}

TEST(ResampleStereo, FrameCountFollowsTheRatio) {
  // 705600 frames are 16 s at 44100 Hz, hence 16 * 48000 = 768000 out. The 100 frames below give
  // 91.875, which comes out as 92.
  std::vector<float> in(705600 * 2 + 1, 0.0f);  // the odd sample is ignored
  EXPECT_EQ(resample_stereo(in, 44100, 48000).size(), 768000u * 2);
  std::vector<float> small(100 * 2, 0.0f);
  EXPECT_EQ(resample_stereo(small, 48000, 44100).size(), 92u * 2);
}

TEST(ResampleStereo, KeepsASineAndAConstant) {
  const int frames = 44100;
  std::vector<float> sine(frames * 2), ones(frames * 2, 1.0f);
  for (int i = 0; i < frames; ++i)
    sine[2 * i] = sine[2 * i + 1] =
        0.5f * float(std::sin(2 * std::numbers::pi * 1000 * i / 44100.0));
  auto out = resample_stereo(sine, 44100, 48000);
  // Fit amplitude away from the ends, and the residual after removing the sine.
  double ss = 0, sc = 0, n = 0;
  for (int j = 1000; j < 47000; ++j) {
    double ph = 2 * std::numbers::pi * 1000 * j / 48000.0;
    ss += out[2 * j] * std::sin(ph);
    sc += out[2 * j] * std::cos(ph);
    ++n;
  }
  // Correlating with a sine of amplitude A averages A / 2, hence the doubling; hypot makes the
  // result independent of phase.
  double amp = 2 * std::hypot(ss, sc) / n;
  EXPECT_NEAR(20 * std::log10(amp / 0.5), 0.0, 0.05);
  double a = 2 * ss / n, b = 2 * sc / n, resid = 0;
  for (int j = 1000; j < 47000; ++j) {
    double ph = 2 * std::numbers::pi * 1000 * j / 48000.0;
    double e = out[2 * j] - (a * std::sin(ph) + b * std::cos(ph));
    resid += e * e;
  }
  // 0.125 is the mean power of a sine of amplitude 0.5 (0.5² / 2), so the residual is measured
  // relative to the signal.
  EXPECT_LT(10 * std::log10(resid / n / (0.125)), -55.0);
  auto flat = resample_stereo(ones, 44100, 48000);
  EXPECT_NEAR(flat[2 * 24000], 1.0f, 1e-3);
  EXPECT_NEAR(flat[2 * 24000 + 1], 1.0f, 1e-3);
}

}  // namespace
}  // namespace zib
