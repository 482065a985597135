#include "analysis/resample.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>
#include <system_error>
#include <thread>

#include "base/numeric.h"

namespace zib {
namespace {

constexpr std::uint64_t kTargetRate = 22050;
constexpr double kKaiserBeta = 7.4;
// Below this many outputs a helper thread costs more than it saves.
constexpr std::size_t kSplitOutputs = 1 << 16;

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

// The most frames a window of `longest_seconds` takes.
std::uint64_t longest_frames(double rate, double longest_seconds) {
  return sat_cast<std::uint64_t>(std::floor(longest_seconds * rate));
}

}  // namespace

MonoWindow mono_window(std::span<const float> stereo, double rate, double start_fraction,
                       double end_fraction, double longest_seconds) {
  const std::uint64_t frames = stereo.size() / 2;
  const double f = static_cast<double>(frames);
  const auto a = sat_cast<std::uint64_t>(std::floor(std::clamp(start_fraction, 0.0, 1.0) * f));
  const auto b = sat_cast<std::uint64_t>(std::ceil(std::clamp(end_fraction, 0.0, 1.0) * f));
  std::uint64_t n = b > a ? b - a : 0;
  n = std::min(n, longest_frames(rate, longest_seconds));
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

void shorten_window(MonoWindow& window, double rate, double longest_seconds) {
  const std::uint64_t n =
      std::min<std::uint64_t>(window.samples.size(), longest_frames(rate, longest_seconds));
  window.samples.resize(static_cast<std::size_t>(n));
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

std::vector<float> resample_to_22050(std::span<const float> mono, double rate, unsigned threads) {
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

  // The outputs that share a phase are computed together: output j0 + tL
  // reads input q0 + tM - T + k, which is element t of one of M interleaved
  // streams (x[nM + r] for each r). Laid out that way, eight outputs read eight
  // consecutive stream values per tap, while each sum is still accumulated in
  // tap order. The streams carry zeros past both ends, the silence outside
  // the input.
  const std::uint64_t step = g.step;
  const auto pad = static_cast<std::int64_t>(g.reach / step + 2);
  const auto stream_len = static_cast<std::int64_t>(mono.size() / step + 1) + 2 * pad;
  std::vector<float> streams(static_cast<std::size_t>(stream_len) * step, 0.0f);
  // Stream by stream: sample i = q * step + r is element q of stream r (no division
  // per sample).
  for (std::size_t r = 0; r < step; ++r) {
    float* stream = streams.data() + r * static_cast<std::size_t>(stream_len) + pad;
    for (std::size_t q = 0, i = r; i < mono.size(); ++q, i += step) stream[q] = mono[i];
  }
  auto floor_div = [](std::int64_t a, std::int64_t b) {
    return a >= 0 ? a / b : -((-a + b - 1) / b);
  };

  std::vector<float> y(out_len);
  const auto m = static_cast<std::int64_t>(step);
  const std::size_t phases = static_cast<std::size_t>(std::min<std::uint64_t>(g.phases, out_len));
  // Outputs t_begin .. t_end - 1 of phase j0.
  auto run_phase = [&](std::size_t j0, std::size_t t_begin, std::size_t t_end,
                       std::vector<const float*>& tap_input) {
    const u128 jm = static_cast<u128>(j0) * step;
    const auto q0 = static_cast<std::int64_t>(jm / g.phases);
    const auto p = static_cast<std::size_t>(jm - static_cast<u128>(q0) * g.phases);
    const float* row = bank.data() + p * taps;
    for (std::size_t k = 0; k < taps; ++k) {
      const std::int64_t offset = q0 - reach + static_cast<std::int64_t>(k);
      const std::int64_t base = floor_div(offset, m);
      const std::int64_t r = offset - base * m;
      tap_input[k] = streams.data() + r * stream_len + pad + base;
    }
    std::size_t t = t_begin;
    constexpr std::size_t kBlock = 8;
    for (; t + kBlock <= t_end; t += kBlock) {
      float acc[kBlock] = {};
      for (std::size_t k = 0; k < taps; ++k) {
        const float* in = tap_input[k] + t;
        const float tap = row[k];
        for (std::size_t i = 0; i < kBlock; ++i) acc[i] += in[i] * tap;
      }
      for (std::size_t i = 0; i < kBlock; ++i) y[j0 + (t + i) * g.phases] = acc[i];
    }
    for (; t < t_end; ++t) {
      float acc = 0.0f;
      for (std::size_t k = 0; k < taps; ++k) acc += tap_input[k][t] * row[k];
      y[j0 + t * g.phases] = acc;
    }
  };
  auto count_of = [&](std::size_t j0) { return (out_len - j0 + g.phases - 1) / g.phases; };
  // Part `part` of `parts`: a share of the phases where there are several, else a
  // share of the one phase's outputs, cut at whole blocks. Every output is the
  // same sum whichever part computes it.
  auto run_part = [&](unsigned part, unsigned parts) {
    std::vector<const float*> tap_input(taps);
    if (phases > 1) {
      for (std::size_t j0 = part; j0 < phases; j0 += parts)
        run_phase(j0, 0, count_of(j0), tap_input);
    } else {
      const std::size_t count = count_of(0), blocks = (count + 7) / 8;
      run_phase(0, std::min(count, blocks * part / parts * 8),
                std::min(count, blocks * (part + 1) / parts * 8), tap_input);
    }
  };
  const unsigned parts = out_len >= kSplitOutputs ? std::max(threads, 1u) : 1u;
  std::vector<std::thread> helpers;
  for (unsigned part = 1; part < parts; ++part) {
    try {
      helpers.emplace_back(run_part, part, parts);
    } catch (const std::system_error&) {
      run_part(part, parts);  // no thread to be had: this one does that part too
    }
  }
  run_part(0, parts);
  for (auto& h : helpers) h.join();
  return y;
}

}  // namespace zib
