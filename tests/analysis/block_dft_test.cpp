#include "analysis/block_dft.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include "analysis/fft.h"
#include "analysis/signals.h"

namespace zib {
namespace {

struct Frame {
  std::vector<double> exact;  // the bins first .. end - 1 summed directly in 64 bits
  std::vector<float> fft;     // the same bins from the single-precision FFT
  float loudest = 0.0f;       // the FFT's largest bin, which its rounding scales with
};

// Frame t the plain ways: the Hann-windowed frame through one real FFT, and each bin's
// sum taken directly in 64 bits.
Frame reference(const std::vector<float>& x, std::size_t size, std::size_t t, std::size_t first,
                std::size_t end) {
  std::vector<float> window(size);
  periodic_hann(window);
  RealFft fft(size);
  const std::int64_t start =
      static_cast<std::int64_t>(t * kDftBlockSamples) - static_cast<std::int64_t>(size / 2);
  for (std::size_t j = 0; j < size; ++j) {
    const std::int64_t at = start + static_cast<std::int64_t>(j);
    fft.input()[j] = at >= 0 && at < static_cast<std::int64_t>(x.size())
                         ? x[static_cast<std::size_t>(at)] * window[j]
                         : 0.0f;
  }
  fft.run();
  Frame f;
  for (std::complex<float> bin : fft.bins()) f.loudest = std::max(f.loudest, bin_magnitude(bin));
  const double turn = 2.0 * std::numbers::pi / static_cast<double>(size);
  std::vector<std::complex<double>> unit(size);
  for (std::size_t m = 0; m < size; ++m) unit[m] = std::polar(1.0, -turn * static_cast<double>(m));
  for (std::size_t k = first; k < end; ++k) {
    f.fft.push_back(bin_magnitude(fft.bins()[k]));
    std::complex<double> sum = 0.0;
    for (std::size_t j = 0; j < size; ++j) {
      const std::int64_t at = start + static_cast<std::int64_t>(j);
      if (at < 0 || at >= static_cast<std::int64_t>(x.size())) continue;
      const double w = 0.5 - 0.5 * unit[j].real();
      sum += w * x[static_cast<std::size_t>(at)] * unit[j * k % size];
    }
    f.exact.push_back(std::abs(sum));
  }
  return f;
}

std::vector<float> noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> x(n);
  for (float& v : x) v = d(rng);
  return x;
}

// Every frame of each signal, on every vector path: within single-precision rounding of
// each bin's exact value, and within the FFT's own rounding (which scales with the
// frame's loudest bin) of what the FFT gives. The signals end inside a block, are
// shorter than one frame, or are quiet beside a loud tone, where the window's
// three-term sum cancels most.
TEST(BlockDft, FramesMatchTheWindowedFft) {
  std::vector<float> tone_over_hum = testing::sine(22050.0, 98.0, 0.7, 1e-3);
  const std::vector<float> loud = testing::sine(22050.0, 440.0, 0.7);
  for (std::size_t i = 0; i < tone_over_hum.size(); ++i) tone_over_hum[i] += loud[i];
  struct Case {
    const char* name;
    std::vector<float> x;
  };
  const Case cases[] = {
      {"noise ending inside a block", noise(12000 + 77, 1)},
      {"shorter than one frame", noise(3000, 2)},
      {"quiet hum under a loud tone", tone_over_hum},
      {"silence", std::vector<float>(9000, 0.0f)},
  };
  struct Band {
    std::size_t size, first, end;
  };
  const Band bands[] = {{16384, 24, 94}, {8192, 48, 188}, {1024, 1, 40}};
  const nn::VectorPath paths[] = {nn::VectorPath::plain, nn::VectorPath::avx2,
                                  nn::VectorPath::avx512};
  for (const Case& c : cases)
    for (const Band& band : bands) {
      const BlockDft dft(band.size, band.first, band.end);
      const std::size_t frames = c.x.size() / kDftBlockSamples + 1;
      std::vector<Frame> expected;
      for (std::size_t t = 0; t < frames; ++t)
        expected.push_back(reference(c.x, band.size, t, band.first, band.end));
      for (nn::VectorPath path : paths) {
        if (path > nn::best_vector_path()) {
          std::printf("[ SKIPPED  ] %s path: not on this processor\n",
                      std::string(nn::vector_path_name(path)).c_str());
          continue;
        }
        // Two passes over different frame ranges give the same frames.
        std::vector<float> got(frames * dft.bins());
        const std::size_t split = frames / 3;
        dft.magnitudes(c.x, 0, split, std::span(got).first(split * dft.bins()), path);
        dft.magnitudes(c.x, split, frames, std::span(got).subspan(split * dft.bins()), path);
        for (std::size_t t = 0; t < frames; ++t)
          for (std::size_t k = 0; k < dft.bins(); ++k) {
            const Frame& e = expected[t];
            const float v = got[t * dft.bins() + k];
            ASSERT_NEAR(v, e.exact[k], 2e-7 * e.exact[k] + 1e-9 * e.loudest + 1e-30)
                << c.name << ", " << band.size << " points, " << nn::vector_path_name(path)
                << ", frame " << t << ", bin " << band.first + k;
            ASSERT_NEAR(v, e.fft[k], 4e-6 * e.loudest + 1e-30);
          }
      }
    }
}

}  // namespace
}  // namespace zib
