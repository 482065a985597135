/*
 * Tests the stage that turns a range of the master into the stream of floats an export writes. A
 * source is made from interleaved stereo samples, then pulled block by block until a block of zero
 * frames comes back; edge fades, resampling, gain, progress and cancel are checked on that stream.
 * The last test covers the two decisions taken beforehand, which master frames to use and which
 * rate and bit depth to write. Counts are in frames, while buffers hold two floats per frame.
 */
#include "export/export_source.h"

#include <gtest/gtest.h>

#include <vector>

#include "export/render.h"

namespace zib {
namespace {

std::vector<float> constant(std::size_t frames, float left, float right) {
  std::vector<float> s(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) {
    s[2 * i] = left;
    s[2 * i + 1] = right;
  }
  return s;
}

// Drains the source in blocks of 1,000 frames, with at counting floats. The final resize makes a
// source that stops early show up as a shorter result, which the callers' size check relies on.
std::vector<float> pull_all(ExportSource& source) {
  std::vector<float> out(2 * source.output_frames), block(2 * 1000);
  std::size_t at = 0;
  while (std::size_t n = next_export_block(source, block)) {
    std::copy_n(block.begin(), 2 * n, out.begin() + static_cast<std::ptrdiff_t>(at));
    at += 2 * n;
  }
  out.resize(at);
  return out;
}

TEST(ExportSource, FadesOnlyAtLoudEdges) {
  struct Case {
    std::size_t frames;
    float left, right;
    double rate;
    std::uint64_t fade;
    bool faded;
  };
  // The fade length is computed even when the edges are too quiet to need one. For 200 frames the
  // usual 144 would overlap in the middle, so it is held to 200 / 2 = 100.
  const Case cases[] = {
      {48'000, 0.5f, 0.0f, 48'000, 144, true},            // loud left edge: 3 ms at 48 kHz
      {48'000, 0.0f, 0.5f, 48'000, 144, true},            // the right channel counts too
      {48'000, 0.00005f, -0.00009f, 48'000, 144, false},  // below 0.0001: no fade
      {200, 0.5f, 0.5f, 48'000, 100, true},               // short: half the frames
      {96'000, 0.5f, 0.5f, 96'000, 288, true},
      {44'100, 0.5f, 0.5f, 44'100, 132, true},  // 132.3 truncated
  };
  for (const auto& c : cases) {
    const auto samples = constant(c.frames, c.left, c.right);
    ExportSource source = make_export_source(samples, c.rate, c.rate, 1.0f, nullptr, nullptr);
    EXPECT_EQ(source.fade_frames, c.fade) << c.frames;
    EXPECT_EQ(source.fade_in, c.faded);
    EXPECT_EQ(source.fade_out, c.faded);
    const auto out = pull_all(source);
    ASSERT_EQ(out.size(), 2 * c.frames);
    if (c.faded) {
      EXPECT_EQ(out[0], 0.0f);
      EXPECT_EQ(out[1], 0.0f);
      EXPECT_EQ(out[out.size() - 2], 0.0f);  // the last frame is exactly zero
      // Halfway through the fade the gain is one half: at frame 72 of 144, 0.5 becomes 0.25.
      EXPECT_FLOAT_EQ(out[2 * (c.fade / 2)], c.left * 0.5f);
      // With 200 frames and a fade of 100, the first frame after the fade-in already belongs to
      // the fade-out, so full level is checked on longer clips alone.
      if (c.frames > 2 * c.fade) {
        EXPECT_EQ(out[2 * c.fade], c.left);
      }
    } else {
      EXPECT_EQ(out[0], c.left);
      EXPECT_EQ(out.back(), c.right);
    }
  }
}

TEST(ExportSource, ResamplesWithCatmullRomAndClampsOnlyWithGain) {
  // A straight line survives cubic interpolation exactly (away from the edges).
  std::vector<float> ramp(2 * 44'100);
  for (std::size_t i = 0; i < 44'100; ++i)
    ramp[2 * i] = ramp[2 * i + 1] = static_cast<float>(i) / 44'100;
  ExportSource source = make_export_source(ramp, 44'100, 48'000, 1.0f, nullptr, nullptr);
  EXPECT_FALSE(source.same_rate);
  EXPECT_EQ(source.output_frames, 48'000u);
  // Each output frame steps 44,100 / 48,000 = 0.91875 source frames, so frame 24,000 reads
  // position 22,050, where the ramp is 0.5.
  EXPECT_NEAR(source_sample(source, 24'000, 0), 0.5f, 1e-6);
  EXPECT_NEAR(source_sample(source, 1'000, 1), 1'000 * 0.91875f / 44'100, 1e-6);
  // 48000.3 Hz counts as the same rate.
  EXPECT_TRUE(make_export_source(ramp, 48'000.3, 48'000, 1.0f, nullptr, nullptr).same_rate);

  const auto loud = constant(1'000, 0.9f, -0.9f);
  ExportSource gained = make_export_source(loud, 48'000, 48'000, 2.0f, nullptr, nullptr);
  const auto out = pull_all(gained);
  // 0.9 * 2 = 1.8 is held at full scale. Frame 500 is used because it lies clear of the 144-frame
  // fades at both ends.
  EXPECT_EQ(out[2 * 500], 1.0f);
  EXPECT_EQ(out[2 * 500 + 1], -1.0f);
  const auto hot = constant(1'000, 1.5f, 1.5f);
  ExportSource unity = make_export_source(hot, 48'000, 48'000, 1.0f, nullptr, nullptr);
  EXPECT_EQ(pull_all(unity)[2 * 500], 1.5f);  // the writers clamp when they quantise
}

TEST(ExportSource, ProgressAtEveryBlockAndCancelWithinOne) {
  const auto samples = constant(4'000, 0.1f, 0.1f);
  std::atomic<std::uint32_t> progress{0};
  std::atomic<bool> cancel{false};
  // The source keeps pointers to both atomics, so they have to outlive it.
  ExportSource source = make_export_source(samples, 48'000, 48'000, 1.0f, &progress, &cancel);
  std::vector<float> block(2 * 1'000);
  EXPECT_EQ(next_export_block(source, block), 1'000u);
  // Progress counts to 10,000 and is stored before a block is made: the first call reports 0, the
  // second 1,000 / 4,000, which is 2,500.
  EXPECT_EQ(progress.load(), 0u);
  EXPECT_EQ(next_export_block(source, block), 1'000u);
  EXPECT_EQ(progress.load(), 2'500u);
  cancel = true;
  // A cancel returns 0 just as the end does, so a caller has to look at the flag to tell them
  // apart. The position doesn't move.
  EXPECT_EQ(next_export_block(source, block), 0u);
  EXPECT_EQ(source.position, 2'000u);
}

TEST(ExportRange, TrimCropAndQuality) {
  Recording rec;
  rec.duration = 10.0;
  rec.in_f = 0.25;
  rec.out_f = 0.5;
  // The second argument counts floats, so 480,000 frames of 10 s are passed doubled. The trim
  // gives 0.25 * 480,000 = 120,000 and 0.5 * 480,000 = 240,000.
  const FrameRange r = export_frame_range(rec, 2 * 480'000, 48'000);
  EXPECT_EQ(r.start, 120'000u);
  EXPECT_EQ(r.end, 240'000u);
  rec.crop_start = 1.0;  // a pending crop skips its first second
  // This master is 11 s long. The trim fractions still refer to the 10 s duration, and the cropped
  // 48,000 frames are added to both ends.
  const FrameRange cropped = export_frame_range(rec, 2 * 528'000, 48'000);
  EXPECT_EQ(cropped.start, 48'000u + 120'000u);
  EXPECT_EQ(cropped.end, 48'000u + 240'000u);
  rec.crop_start = -3.0;  // negative counts as none
  EXPECT_EQ(export_frame_range(rec, 2 * 480'000, 48'000).start, 120'000u);
  rec.out_f = 0.1;  // an end before the start gives nothing
  const FrameRange empty = export_frame_range(rec, 2 * 480'000, 48'000);
  EXPECT_EQ(empty.start, empty.end);

  // Studio quality keeps the master's rate up to 96 kHz for WAV, while MP3 is held to 48 kHz and
  // M4A to 16 bits even in studio quality.
  EXPECT_EQ(output_quality(ExportFormat::Wav, true, 192'000).rate, 96'000);
  EXPECT_EQ(output_quality(ExportFormat::Aiff, true, 44'100).bits, 24);
  EXPECT_EQ(output_quality(ExportFormat::Mp3, true, 96'000).rate, 48'000);
  EXPECT_EQ(output_quality(ExportFormat::M4a, true, 96'000).bits, 16);
  EXPECT_EQ(output_quality(ExportFormat::Wav, false, 96'000).rate, 48'000);
}

}  // namespace
}  // namespace zib
