// A 10-minute stereo take at 48 kHz: written through CafWriter in take-writer
// sized blocks (10 ms) with its peaks, the peaks alone, and the mapped read back.
// The files go to /dev/shm (tmpfs) when it exists, so the disk does not set the pace.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>

#include "caf/caf.h"
#include "caf/peaks.h"

namespace {

namespace fs = std::filesystem;
constexpr double rate = 48000;
constexpr std::size_t frames = 10 * 60 * 48000;
constexpr std::size_t block_frames = 480;

const std::vector<float>& take() {
  static const std::vector<float> samples = [] {
    std::vector<float> s(frames * 2);
    for (std::size_t i = 0; i < s.size(); ++i)
      s[i] = 0.5f * std::sin(static_cast<float>(i) * 0.001f);
    return s;
  }();
  return samples;
}

fs::path bench_path(const char* name) {
  fs::path dir = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  return dir / (std::string("zib-bench-") + std::to_string(::getpid()) + "-" + name);
}

// state.range(0): 1 computes the peaks alongside, as the take writer does.
void BM_WriteMaster(benchmark::State& state) {
  const auto& s = take();
  fs::path p = bench_path("write.caf");
  for (auto _ : state) {
    fs::remove(p);
    auto w = zib::create_caf_writer(p, rate);
    zib::PeakAccumulator peaks(rate);
    for (std::size_t at = 0; at < s.size(); at += block_frames * 2) {
      auto block = std::span(s).subspan(at, std::min(block_frames * 2, s.size() - at));
      if (!zib::write_caf_frames(*w, block)) state.SkipWithError("write failed");
      if (state.range(0)) peaks.add(block);
    }
    benchmark::DoNotOptimize(std::move(peaks).finish());
    if (!zib::finish_caf_writer(std::move(*w))) state.SkipWithError("finish failed");
  }
  fs::remove(p);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size() * sizeof(float)));
}
BENCHMARK(BM_WriteMaster)
    ->ArgName("with_peaks")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_PeaksOfTenMinutes(benchmark::State& state) {
  const auto& s = take();
  for (auto _ : state) benchmark::DoNotOptimize(zib::compute_peaks(s, rate));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size() * sizeof(float)));
}
BENCHMARK(BM_PeaksOfTenMinutes)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadMasterMapped(benchmark::State& state) {
  const auto& s = take();
  fs::path p = bench_path("read.caf");
  fs::remove(p);
  auto w = zib::create_caf_writer(p, rate);
  (void)zib::write_caf_frames(*w, s);
  (void)zib::finish_caf_writer(std::move(*w));
  for (auto _ : state) {
    auto audio = zib::open_master_mapped(p);
    if (!audio || !audio->is_mapped()) state.SkipWithError("not mapped");
    // Touch every sample, as playback or analysis would.
    auto samples = audio->samples();
    float sums[8] = {};
    for (std::size_t i = 0; i + 8 <= samples.size(); i += 8) {
      for (int k = 0; k < 8; ++k) sums[k] += samples[i + k];
    }
    benchmark::DoNotOptimize(sums);
  }
  fs::remove(p);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size() * sizeof(float)));
}
BENCHMARK(BM_ReadMasterMapped)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
