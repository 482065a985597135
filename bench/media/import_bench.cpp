// Import of a 3-minute 44.1-kHz MP3 (decode, master, peaks and sound span, the
// peaks file) against FFmpeg's command line decoding the same file to raw
// floats on disk (`ffmpeg -i x.mp3 -f f32le x.f32`) in the same run.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "caf/peaks.h"
#include "media/import_decode.h"
#include "platform/folders.h"

namespace {

namespace fs = std::filesystem;

constexpr double kRate = 44'100;
constexpr double kSeconds = 180;

const fs::path& work_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / "zib-import-bench";
    fs::create_directories(d);
    // The Importing and Peaks folders of this run live here too.
    ::setenv("APPDATA", (d / "data").c_str(), 1);
    return d;
  }();
  return dir;
}

// Music-like material (two detuned tones with a slow swell and a little noise),
// encoded once by LAME at 192 kbit/s.
const fs::path& mp3_file() {
  static const fs::path mp3 = [] {
    const fs::path out = work_dir() / "clip.mp3";
    if (fs::exists(out)) return out;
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
    const fs::path raw = work_dir() / "clip.f32";
    std::ofstream(raw, std::ios::binary)
        .write(reinterpret_cast<const char*>(s.data()),
               static_cast<std::streamsize>(s.size() * sizeof(float)));
    const std::string command = "ffmpeg -v error -y -f f32le -ar 44100 -ac 2 -i '" + raw.string() +
                                "' -c:a libmp3lame -b:a 192k '" + out.string() + "'";
    if (std::system(command.c_str()) != 0) return fs::path();
    fs::remove(raw);
    return out;
  }();
  return mp3;
}

void BM_ImportMp3(benchmark::State& state) {
  if (mp3_file().empty()) return state.SkipWithError("ffmpeg could not make the MP3");
  std::uint64_t frames = 0;
  for (auto _ : state) {
    zib::ImportJob job;
    job.path = mp3_file();
    job.clip_id = "00000000-0000-4000-8000-000000000001";
    zib::ImportResult r = zib::import_audio_file(job);
    if (!r.master) return state.SkipWithError(r.detail.c_str());
    const fs::path peaks = zib::peaks_dir() / (job.clip_id + ".peaks");
    if (!zib::write_peaks_file(peaks, r.peaks)) return state.SkipWithError("peaks file");
    frames = r.frames;
    state.PauseTiming();
    fs::remove(*r.master);
    fs::remove(peaks);
    state.ResumeTiming();
  }
  state.counters["frames"] = static_cast<double>(frames);
}

double children_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void BM_FfmpegCliMp3ToF32(benchmark::State& state) {
  if (mp3_file().empty()) return state.SkipWithError("ffmpeg could not make the MP3");
  const fs::path out = work_dir() / "cli.f32";
  const std::string command =
      "ffmpeg -v error -y -i '" + mp3_file().string() + "' -f f32le '" + out.string() + "'";
  // The child's processor time, comparable with our CPU column on a busy machine.
  const double before = children_cpu_seconds();
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) return state.SkipWithError("ffmpeg failed");
    state.PauseTiming();
    fs::remove(out);
    state.ResumeTiming();
  }
  state.counters["child_cpu_ms"] = benchmark::Counter((children_cpu_seconds() - before) * 1e3 /
                                                      static_cast<double>(state.iterations()));
}

#define IMPORT_BENCH(fn) BENCHMARK(fn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5)
IMPORT_BENCH(BM_ImportMp3);
IMPORT_BENCH(BM_FfmpegCliMp3ToF32);

}  // namespace
