// Export of a 10-minute 48 kHz clip to each format, against FFmpeg's command
// line encoding the same samples to MP3 (libmp3lame, 320 kbit/s CBR, quality 2)
// and to AAC M4A (192 kbit/s) in the same run. WAV and AIFF are bound by the disk.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "export/render.h"

namespace {

namespace fs = std::filesystem;

constexpr double kRate = 48'000;
constexpr double kSeconds = 600;

// Music-like material: two detuned tones with a slow swell and a little noise.
const std::vector<float>& clip_samples() {
  static const std::vector<float> samples = [] {
    const auto frames = static_cast<std::size_t>(kRate * kSeconds);
    std::vector<float> s(2 * frames);
    std::uint32_t noise = 1;
    for (std::size_t i = 0; i < frames; ++i) {
      const double t = static_cast<double>(i) / kRate;
      const double swell = 0.3 + 0.2 * std::sin(2 * std::numbers::pi * 0.25 * t);
      noise = noise * 1664525u + 1013904223u;
      const double n = (static_cast<double>(noise >> 8) / 16777216.0 - 0.5) * 0.02;
      s[2 * i] = static_cast<float>(swell * std::sin(2 * std::numbers::pi * 220 * t) + n);
      s[2 * i + 1] = static_cast<float>(swell * std::sin(2 * std::numbers::pi * 330.5 * t) - n);
    }
    return s;
  }();
  return samples;
}

const fs::path& work_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / "zib-export-bench";
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

void render(benchmark::State& state, zib::ExportFormat format) {
  zib::Recording rec;
  rec.title = "Bench";
  rec.duration = kSeconds;
  rec.bpm = 120;
  rec.key = "A minor";
  zib::MasterSamples master{clip_samples(), kRate, nullptr};
  std::atomic<bool> cancel{false};
  std::atomic<std::uint32_t> progress{0};
  for (auto _ : state) {
    const fs::path folder = work_dir() / "ours";
    auto r = zib::export_audio(
        {.clip = rec, .format = format, .folder = folder, .progress = &progress, .cancel = &cancel},
        master);
    if (!r) state.SkipWithError(r.error().text.c_str());
    state.PauseTiming();
    fs::remove_all(folder);
    state.ResumeTiming();
  }
}

double children_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// FFmpeg's command line on the same samples, read from a raw float file.
void ffmpeg_cli(benchmark::State& state, const char* codec_args, const char* out_name) {
  const fs::path raw = work_dir() / "clip.f32";
  if (!fs::exists(raw)) {
    std::ofstream(raw, std::ios::binary)
        .write(reinterpret_cast<const char*>(clip_samples().data()),
               static_cast<std::streamsize>(clip_samples().size() * sizeof(float)));
  }
  const std::string command = "ffmpeg -v error -y -f f32le -ar 48000 -ac 2 -i '" + raw.string() +
                              "' " + codec_args + " '" + (work_dir() / out_name).string() + "'";
  // The child's processor time, comparable with our CPU column on a busy machine.
  const double before = children_cpu_seconds();
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("ffmpeg failed");
  }
  state.counters["child_cpu_ms"] = benchmark::Counter((children_cpu_seconds() - before) * 1e3 /
                                                      static_cast<double>(state.iterations()));
}

void BM_ExportWav(benchmark::State& s) {
  render(s, zib::ExportFormat::Wav);
}
void BM_ExportAiff(benchmark::State& s) {
  render(s, zib::ExportFormat::Aiff);
}
void BM_ExportMp3(benchmark::State& s) {
  render(s, zib::ExportFormat::Mp3);
}
void BM_ExportM4a(benchmark::State& s) {
  render(s, zib::ExportFormat::M4a);
}
void BM_FfmpegCliMp3(benchmark::State& s) {
  ffmpeg_cli(s, "-c:a libmp3lame -b:a 320k -compression_level 2 -joint_stereo 1", "ref.mp3");
}
void BM_FfmpegCliM4a(benchmark::State& s) {
  ffmpeg_cli(s, "-c:a aac -b:a 192k", "ref.m4a");
}

#define EXPORT_BENCH(fn) BENCHMARK(fn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)
EXPORT_BENCH(BM_ExportWav);
EXPORT_BENCH(BM_ExportAiff);
EXPORT_BENCH(BM_ExportMp3);
EXPORT_BENCH(BM_FfmpegCliMp3);
EXPORT_BENCH(BM_ExportM4a);
EXPORT_BENCH(BM_FfmpegCliM4a);

}  // namespace
