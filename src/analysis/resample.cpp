#include "analysis/resample.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

#include "base/numeric.h"

namespace zib {
namespace {

constexpr std::uint64_t kTargetRate = 22050;
constexpr double kKaiserBeta = 7.4;

// The zeroth-order modified Bessel function from its power series.
double bessel_i0(double x) {
  double sum = 1.0;
  double term = 1.0;
  for (double k = 1.0; term > sum * 1e-12; k += 1.0) {
    double q = x / (2.0 * k);
    term *= q * q;
    sum += term;
  }
  return sum;
}

// L rows of 2T + 1 taps, each row normalised to unit gain at DC.
std::vector<float> filter_bank(const ResamplerGeometry& g) {
  const std::size_t taps = g.taps();
  const double i0_beta = bessel_i0(kKaiserBeta);
  const double h = g.cutoff;
  const double width = g.half_width;
  const auto reach = static_cast<std::int64_t>(g.reach);
  std::vector<float> bank(static_cast<std::size_t>(g.phases) * taps);
  std::vector<double> row(taps);
  for (std::uint64_t p = 0; p < g.phases; ++p) {
    double sum = 0.0;
    for (std::int64_t w = -reach; w <= reach; ++w) {
      double d = static_cast<double>(w) - static_cast<double>(p) / static_cast<double>(g.phases);
      double tap = 0.0;
      if (std::abs(d) < width) {
        double x = std::numbers::pi * h * d;
        double sinc = h * d == 0.0 ? h : h * std::sin(x) / x;
        double r = d / width;
        tap = sinc * bessel_i0(kKaiserBeta * std::sqrt(1.0 - r * r)) / i0_beta;
      }
      row[static_cast<std::size_t>(w + reach)] = tap;
      sum += tap;
    }
    float* out = bank.data() + p * taps;
    for (std::size_t k = 0; k < taps; ++k) out[k] = static_cast<float>(row[k] / sum);
  }
  return bank;
}

}  // namespace

MonoWindow mono_window(std::span<const float> stereo, double rate, double start_fraction,
                       double end_fraction, double longest_seconds) {
  const std::uint64_t frames = stereo.size() / 2;
  const double f = static_cast<double>(frames);
  const auto a = sat_cast<std::uint64_t>(std::floor(std::clamp(start_fraction, 0.0, 1.0) * f));
  const auto b = sat_cast<std::uint64_t>(std::ceil(std::clamp(end_fraction, 0.0, 1.0) * f));
  std::uint64_t n = b > a ? b - a : 0;
  n = std::min(n, sat_cast<std::uint64_t>(std::floor(longest_seconds * rate)));
  n = std::min(n, a > frames ? 0 : frames - a);
  MonoWindow out;
  out.start_seconds = static_cast<double>(a) / rate;
  out.samples.resize(static_cast<std::size_t>(n));
  const float* frame = stereo.data() + 2 * a;
  for (std::size_t i = 0; i < out.samples.size(); ++i, frame += 2) {
    out.samples[i] = (frame[0] + frame[1]) * 0.5f;
  }
  return out;
}

std::optional<ResamplerGeometry> resampler_geometry(double rate) {
  const auto r = sat_round<std::uint64_t>(rate);
  if (r < 1) return std::nullopt;
  const std::uint64_t g = std::gcd(r, kTargetRate);
  ResamplerGeometry geo;
  geo.rate = r;
  geo.phases = kTargetRate / g;
  geo.step = r / g;
  const double lower = static_cast<double>(std::min(r, kTargetRate));
  geo.cutoff = (lower / static_cast<double>(r)) * 0.45 * 2;
  geo.half_width = 6.0 / geo.cutoff;
  geo.reach = sat_cast<std::uint64_t>(std::ceil(geo.half_width));
  return geo;
}

std::vector<float> resample_to_22050(std::span<const float> mono, double rate) {
  if (mono.empty()) return {};
  if (rate == kAnalysisRate) return {mono.begin(), mono.end()};
  const auto geometry = resampler_geometry(rate);
  if (!geometry) return {};
  const ResamplerGeometry& g = *geometry;
  using u128 = unsigned __int128;
  const u128 n = mono.size();
  const auto out_len = static_cast<std::size_t>(n * kTargetRate / g.rate);
  const std::vector<float> bank = filter_bank(g);
  const std::size_t taps = g.taps();
  const auto reach = static_cast<std::int64_t>(g.reach);
  const auto in_len = static_cast<std::int64_t>(mono.size());
  const float* x = mono.data();

  // Input position of the first tap and the phase row of output j.
  auto locate = [&](std::size_t j, std::int64_t& first, const float*& row) {
    const u128 jm = static_cast<u128>(j) * g.step;
    const u128 q = jm / g.phases;
    const auto p = static_cast<std::size_t>(jm - q * g.phases);
    first = static_cast<std::int64_t>(q) - reach;
    row = bank.data() + p * taps;
  };

  std::vector<float> y(out_len);
  // Outputs are computed a block at a time so that their sums, each still
  // accumulated in tap order, run side by side.
  constexpr std::size_t kBlock = 8;
  std::size_t j = 0;
  while (j < out_len) {
    std::int64_t first[kBlock];
    const float* row[kBlock];
    const std::size_t count = std::min(kBlock, out_len - j);
    bool inside = count == kBlock;
    for (std::size_t i = 0; i < count; ++i) {
      locate(j + i, first[i], row[i]);
      inside = inside && first[i] >= 0 && first[i] + static_cast<std::int64_t>(taps) <= in_len;
    }
    if (inside) {
      float acc[kBlock] = {};
      for (std::size_t k = 0; k < taps; ++k) {
        for (std::size_t i = 0; i < kBlock; ++i)
          acc[i] += x[first[i] + static_cast<std::int64_t>(k)] * row[i][k];
      }
      std::copy_n(acc, kBlock, y.begin() + static_cast<std::ptrdiff_t>(j));
    } else {
      // Near the ends: input positions outside the signal are silence.
      for (std::size_t i = 0; i < count; ++i) {
        float acc = 0.0f;
        for (std::size_t k = 0; k < taps; ++k) {
          const std::int64_t at = first[i] + static_cast<std::int64_t>(k);
          if (at >= 0 && at < in_len) acc += x[at] * row[i][k];
        }
        y[j + i] = acc;
      }
    }
    j += count;
  }
  return y;
}

}  // namespace zib
