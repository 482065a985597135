#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "caf/sound_span.h"

namespace zib {
namespace {

// Stereo frames: `level` on both sides for frames [from, to), silence elsewhere.
std::vector<float> burst(std::size_t frames, std::size_t from, std::size_t to, float level) {
  std::vector<float> s(2 * frames, 0.0f);
  for (std::size_t i = from; i < to; ++i) s[2 * i] = s[2 * i + 1] = level;
  return s;
}

SoundSpan track(const std::vector<float>& samples, double rate, std::size_t block = 1000) {
  SoundSpanTracker t(rate);
  for (std::size_t at = 0; at < samples.size(); at += 2 * block) {
    const std::size_t n = std::min(2 * block, samples.size() - at);
    t.add(std::span<const float>(samples).subspan(at, n));
  }
  return t.finish();
}

TEST(SoundSpan, SilenceEverywhereCountsAsAllSound) {
  EXPECT_EQ(track(burst(48'000, 0, 0, 0.0f), 48'000), (SoundSpan{0, 0}));
  // Just below the threshold (mean square 1e-5) is still silence.
  EXPECT_EQ(track(burst(48'000, 0, 48'000, 0.00316f), 48'000), (SoundSpan{0, 0}));
  EXPECT_EQ(SoundSpanTracker(48'000).finish(), (SoundSpan{0, 0}));
}

TEST(SoundSpan, LeadAndTailAroundTheSound) {
  // 10 s at 48 kHz, sound from 2 s to 5 s: lead 2 - 0.03, end 5 + 0.06.
  const SoundSpan span = track(burst(480'000, 96'000, 240'000, 0.5f), 48'000);
  EXPECT_NEAR(span.start, 1.97 / 10, 1e-12);
  EXPECT_NEAR(span.end, (10 - 5.06) / 10, 1e-12);
  // The same with blocks that cut windows anywhere.
  const SoundSpan odd = track(burst(480'000, 96'000, 240'000, 0.5f), 48'000, 777);
  EXPECT_NEAR(odd.start, span.start, 1e-12);
  EXPECT_NEAR(odd.end, span.end, 1e-12);
}

TEST(SoundSpan, ShortSoundIsWidenedToEightPercent) {
  // 10 s with sound only in the first 20-ms window.
  const SoundSpan first = track(burst(441'000, 0, 882, 0.5f), 44'100);
  EXPECT_NEAR(first.start, 0.0, 1e-12);
  EXPECT_NEAR(first.end, 0.92, 1e-12);
  // A short burst in the middle is widened about its centre.
  const SoundSpan middle = track(burst(441'000, 220'500, 220'600, 0.5f), 44'100);
  EXPECT_NEAR(1 - middle.start - middle.end, 0.08, 1e-12);
  EXPECT_GT(middle.start, 0.4);
}

TEST(SoundSpan, UnfinishedLastWindowCounts) {
  // 1005 frames at 1000 Hz (W = 20): sound in the first window and in the last,
  // which has only 5 frames.
  std::vector<float> s = burst(1005, 0, 20, 0.5f);
  for (std::size_t i = 1000; i < 1005; ++i) s[2 * i] = s[2 * i + 1] = 0.5f;
  EXPECT_EQ(track(s, 1000), (SoundSpan{0, 0}));
  // A NaN makes its window silent rather than poisoning the clip.
  s[2 * 1002] = std::numeric_limits<float>::quiet_NaN();
  const SoundSpan span = track(s, 1000);
  EXPECT_NEAR(span.start, 0.0, 1e-12);
  EXPECT_NEAR(span.end, 0.92, 1e-12);
}

TEST(SoundSpan, WindowLengthAtLeastOneFrame) {
  // At 20 Hz a 20-ms window rounds to 0 frames: each frame is its own window.
  const SoundSpan span = track(burst(200, 100, 150, 0.5f), 20, 3);
  EXPECT_NEAR(span.start, (5.0 - 0.03) / 10, 1e-12);
  EXPECT_NEAR(span.end, (10 - 7.56) / 10, 1e-12);
}

TEST(SoundSpan, BlocksOfAnySizeGiveTheSameEndsAsTheWholeTake) {
  constexpr double rate = 44100;
  std::vector<float> s(static_cast<std::size_t>(3 * rate) * 2, 0.0f);
  for (std::size_t f = 0; f < s.size() / 2; ++f) {
    if (f / rate >= 0.7 && f / rate < 2.1) s[2 * f] = s[2 * f + 1] = 0.3f;
  }
  SoundSpan whole = track(s, rate, s.size());
  for (std::size_t block : {2u, 882u, 1001u * 2, 100000u}) {
    SoundSpanTracker windows(rate);
    for (std::size_t at = 0; at < s.size(); at += block) {
      windows.add(std::span<const float>(s).subspan(at, std::min(block, s.size() - at)));
    }
    SoundSpan parts = windows.finish();
    EXPECT_EQ(parts.start, whole.start) << block;
    EXPECT_EQ(parts.end, whole.end) << block;
  }
  EXPECT_GT(whole.start, 0.2);
}

TEST(SoundSpan, TheKeptPartIsPaddedAndNeverBelowEightPercent) {
  constexpr double rate = 48000;
  auto take = [&](double from, double to) {
    std::vector<float> s(static_cast<std::size_t>(10 * rate) * 2, 0.0f);
    for (std::size_t f = 0; f < s.size() / 2; ++f) {
      if (f / rate >= from && f / rate < to) s[2 * f] = s[2 * f + 1] = 0.5f;
    }
    return track(s, rate);
  };
  SoundSpan a = take(1.0, 9.0);
  EXPECT_NEAR(a.start, 0.097, 1e-9);
  EXPECT_NEAR(a.end, 0.094, 1e-9);
  SoundSpan b = take(5.0, 5.02);
  EXPECT_NEAR(b.start, 0.4625, 1e-9);
  EXPECT_NEAR(b.end, 0.4575, 1e-9);
  SoundSpan c = take(0, 0);
  EXPECT_EQ(c.start, 0);
  EXPECT_EQ(c.end, 0);
}

}  // namespace
}  // namespace zib
