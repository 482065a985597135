/*
 * Checks the semitone spectrogram's shape, its zero for silence and the row and level that pure
 * sines produce, then runs RealFft on many threads at once. The sines have known frequencies, so
 * the expected row and magnitude follow from arithmetic. The thread test compares against results
 * computed beforehand on one thread.
 */
#include "analysis/spectrum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "analysis/fft.h"
#include "analysis/signals.h"

namespace zib {
namespace {

TEST(SemitoneSpectrogram, FramesAndBins) {
  EXPECT_EQ(semitone_spectrogram(std::vector<float>(22051, 0.0f)).frames, 44u);
  // Even an empty input yields one frame.
  EXPECT_EQ(semitone_spectrogram({}).frames, 1u);
  // Bins of the 16,384-point transform are about 1.35 Hz wide, so note 24 at 32.7 Hz falls in bin
  // 24. The range excludes its upper end.
  BinRange c1 = semitone_bins(24, 16384);
  EXPECT_EQ(c1.lo, 24u);
  EXPECT_EQ(c1.hi, 25u);
  for (const SemitoneBand& band : kSemitoneBands) {
    for (int note = band.first_note; note <= band.last_note; ++note) {
      BinRange r = semitone_bins(note, band.fft_size);
      // Each note needs at least one bin, or its row would stay empty, and must end within the
      // size / 2 + 1 bins of a real transform.
      EXPECT_LT(r.lo, r.hi);
      EXPECT_LE(r.hi, band.fft_size / 2 + 1);
    }
  }
}

TEST(SemitoneSpectrogram, SilenceIsZero) {
  SemitoneSpectrogram s = semitone_spectrogram(std::vector<float>(30000, 0.0f));
  // Exactly zero, with no small floor added.
  EXPECT_TRUE(std::all_of(s.values.begin(), s.values.end(), [](float v) { return v == 0.0f; }));
}

TEST(SemitoneSpectrogram, SinesLandInTheirRows) {
  SemitoneSpectrogram a = semitone_spectrogram(testing::sine(22050.0, 440.0, 3.0));
  ASSERT_EQ(a.values.size(), kSemitoneRows * a.frames);
  // The first and last 20 frames are left out, where the window can reach past the sine.
  for (std::size_t t = 20; t + 20 < a.frames; ++t) {
    std::size_t best = 0;
    for (std::size_t r = 1; r < kSemitoneRows; ++r) {
      if (a.at(r, t) > a.at(best, t)) best = r;
    }
    // 440 Hz is note 69 and row 0 is note 24, hence row 45.
    ASSERT_EQ(best, 45u) << "frame " << t;
  }
  // A unit sine on bin 163 of the 4,096-point band (note 81) reads 0.5: the
  // magnitude is divided by the window's sum.
  SemitoneSpectrogram b =
      semitone_spectrogram(testing::sine(22050.0, 163.0 * 22050.0 / 4096.0, 3.0));
  EXPECT_NEAR(b.at(81 - kLowestSemitone, b.frames / 2), 0.5f, 1e-3);
  // The same for a low note read from the 16,384-point band (bin 49, note 36).
  SemitoneSpectrogram c =
      semitone_spectrogram(testing::sine(22050.0, 49.0 * 22050.0 / 16384.0, 3.0));
  EXPECT_NEAR(c.at(36 - kLowestSemitone, c.frames / 2), 0.5f, 1e-3);
}

TEST(RealFft, ThreadsPlanAndRunAtOnce) {
  const std::size_t sizes[] = {1024, 4096, 8192, 16384};
  // Each call builds its own RealFft, so threads share no transform object and also plan at the
  // same time.
  auto transform = [](std::size_t size) {
    RealFft fft(size);
    std::span<float> in = fft.input();
    for (std::size_t i = 0; i < size; ++i) in[i] = float((i * 31) % 17) - 8.0f;
    fft.run();
    std::vector<float> m(size / 2 + 1);
    fft.magnitudes(m);
    return m;
  };
  std::vector<std::vector<float>> expected;
  for (std::size_t size : sizes) expected.push_back(transform(size));
  // Bin 0 is the plain sum of the input, which shows that these magnitudes are not scaled.
  EXPECT_NEAR(expected[0][0], std::abs([&] {
                double s = 0;
                for (std::size_t i = 0; i < 1024; ++i) s += double((i * 31) % 17) - 8.0;
                return s;
              }()),
              1e-2);

  std::vector<std::thread> threads;
  // One counter per thread, so no lock is needed; they are read only after the joins.
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        // Each thread moves through the four sizes from its own offset, so different sizes and
        // equal ones (threads 0 and 4) can run side by side.
        const std::size_t which = static_cast<std::size_t>((t + round) % 4);
        if (transform(sizes[which]) != expected[which]) ++mismatches[static_cast<std::size_t>(t)];
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

}  // namespace
}  // namespace zib
