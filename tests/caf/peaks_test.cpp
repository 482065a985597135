/*
 * Checks how stereo audio is reduced to peaks, 200 a second, each the largest absolute sample in
 * its bucket. Computing from a whole take and streaming it in pieces must agree exactly. The rest
 * covers storing peaks in files and turning a time range into a range of peak indexes.
 */
#include "caf/peaks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "support/temp_env.h"

namespace zib {
namespace {

// Stereo frames whose peak is the frame's index (left) so a bucket's value is
// the index of its last frame: the bucket ends can be read off the values.
std::vector<float> indexed_frames(std::size_t frames) {
  // The right side is -0.5, so frame 0 has a peak of 0.5 instead of 0; that is where the 0.5 in
  // the last bucket case comes from.
  std::vector<float> s(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    s[2 * i] = static_cast<float>(i);
    s[2 * i + 1] = -0.5f;
  }
  return s;
}

TEST(Peaks, BucketEnds) {
  // At 44100 Hz a bucket is 220.5 frames long. Its ends fall at 220.5, 441, 661.5 and so on,
  // rounded up to whole frames, so the last indexes are 220, 440, 661. Leftover frames form a
  // shorter bucket: 241 frames at 48000 Hz give 240 + 1.
  struct Case {
    double rate;
    std::size_t frames;
    std::vector<float> want;  // the last frame index of each bucket
  } cases[] = {
      {44100, 1103, {220, 440, 661, 881, 1102}},
      {48000, 240, {239}},
      {48000, 100, {99}},
      {48000, 241, {239, 240}},
      {100, 3, {0.5f, 1, 2}},  // rates below 200 count as 200: one frame a bucket
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compute_peaks(indexed_frames(c.frames), c.rate), c.want) << c.rate << " " << c.frames;
  }
  EXPECT_EQ(compute_peaks(std::vector<float>(96000, 0.1f), 48000).size(), 200u);
  EXPECT_TRUE(compute_peaks({}, 48000).empty());
}

TEST(Peaks, StreamingInAnyPiecesGivesTheSameValues) {
  auto frames = indexed_frames(44100 * 2 + 77);
  auto whole = compute_peaks(frames, 44100);
  PeakAccumulator acc(44100);
  // The step counts frames (1, 4, 13, 40, 121, 364, 93, ...), so pieces cut buckets at changing
  // places but never split a frame.
  for (std::size_t at = 0, step = 1; at < frames.size();
       at += step * 2, step = step * 3 % 1000 + 1) {
    acc.add(std::span(frames).subspan(at, std::min(step * 2, frames.size() - at)));
  }
  EXPECT_EQ(std::move(acc).finish(), whole);

  // Long enough that the whole-master path splits the work between threads.
  std::vector<float> long_take(9'000'001 * 2);
  for (std::size_t i = 0; i < long_take.size(); ++i)
    long_take[i] = static_cast<float>(i % 9973) - 5000.0f;
  // One rate has fractional buckets and the other whole ones of 240 frames; a thread boundary
  // inside a bucket would change a value in either.
  for (double rate : {44100.0, 48000.0}) {
    PeakAccumulator streamed(rate);
    for (std::size_t at = 0; at < long_take.size(); at += 960) {
      streamed.add(
          std::span(long_take).subspan(at, std::min<std::size_t>(960, long_take.size() - at)));
    }
    EXPECT_EQ(compute_peaks(long_take, rate), std::move(streamed).finish()) << rate;
  }
}

TEST(Peaks, ValueRules) {
  const float nan = std::nanf("");
  // Four frames, all within one bucket. NaN is skipped per sample, so the 0.1 beside one still
  // counts, and -2 gives 2.
  std::vector<float> s = {0.25f, -0.5f, nan, 0.1f, nan, nan, -2.0f, 0.0f};
  EXPECT_EQ(compute_peaks(std::span(s).first(2), 48000), std::vector<float>{0.5f});
  EXPECT_EQ(compute_peaks(s, 48000), std::vector<float>{2.0f});  // NaN skipped, not clamped
  std::vector<float> only_nan(20, nan);
  EXPECT_EQ(compute_peaks(only_nan, 48000), std::vector<float>{0.0f});
}

TEST(Peaks, FilesAndSpans) {
  test::TempEnv dir;
  auto p = dir.root() / "Peaks" / "a.peaks";
  ASSERT_TRUE(write_peaks_file(p, {}));
  EXPECT_EQ(std::filesystem::file_size(p), 0u);
  // An empty file is a valid list of no peaks, unlike a missing one.
  EXPECT_EQ(read_peaks_file(p), std::vector<float>{});
  std::vector<float> v = {0.5f, 1.0f, 0.25f};
  ASSERT_TRUE(write_peaks_file(p, v));
  EXPECT_EQ(std::filesystem::file_size(p), 12u);
  EXPECT_EQ(read_peaks_file(p), v);
  EXPECT_FALSE(std::filesystem::exists(dir.root() / "Peaks" / "a.peaks.tmp"));
  // Six bytes are not a whole number of 4-byte floats.
  std::ofstream(p, std::ios::binary).write("123456", 6);
  EXPECT_FALSE(read_peaks_file(p));
  EXPECT_FALSE(read_peaks_file(dir.root() / "none.peaks"));

  // Seconds times 200 give the indexes: 2 s is 400 and 6 s is 1200. Both are then limited to the
  // number of peaks, and reversed or NaN times must yield an empty span.
  auto span = peaks_span(2000, 2.0, 6.0);
  EXPECT_EQ(span.first, 400u);
  EXPECT_EQ(span.last, 1200u);
  span = peaks_span(1000, 2.0, 6.0);
  EXPECT_EQ(span.last, 1000u);
  span = peaks_span(100, 2.0, 6.0);
  EXPECT_EQ(span.first, 100u);
  EXPECT_EQ(span.last, 100u);
  span = peaks_span(2000, 6.0, 2.0);
  EXPECT_EQ(span.last, span.first);
  span = peaks_span(2000, std::nan(""), -1);
  EXPECT_EQ(span.first, 0u);
  EXPECT_EQ(span.last, 0u);
}

}  // namespace
}  // namespace zib
