// `zib --analyze` on a 3-minute song (wall time, the helper's peak memory)
// against essentia.js's key and rhythm extractors on the same audio, in the
// same run. essentia.js needs `npm ci --ignore-scripts` in tools/pipeline;
// without it (or without FluidSynth) the comparison is skipped.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>

#include "analysis/analyze.h"
#include "analysis/records.h"
#include "caf/caf.h"
#include "json/json.h"
#include "nn/models.h"
#include "platform/child_process.h"
#include "song_render.h"

namespace zib {
namespace {

using namespace std::chrono_literals;

// Inputs shared by the benchmarks below: the job text goes to the helper and the in-process
// analysis, the mono file to essentia.js. When error is set, the setup stopped early and the other
// fields may be unfilled, so each benchmark checks it before using them.
struct Fixture {
  std::filesystem::path dir;
  std::string job;
  std::filesystem::path mono;  // raw f32 for essentia.js
  std::string error;
};

// The song is rendered once, on the first call, and kept for the whole run. A failure is kept too,
// so later benchmarks skip with the same message instead of trying again.
const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture f;
    f.dir = std::filesystem::temp_directory_path() / "zib-pipeline-bench";
    std::filesystem::create_directories(f.dir);
    if (!test::have_fluidsynth()) {
      f.error = "FluidSynth is not installed";
      return f;
    }
    test::Song song{"bench", 9, true, 112, {0, 8, 3, 10, 0, 5, 7, 0}, 180};
    auto mid = f.dir / "song.mid", wav = f.dir / "song.wav";
    std::ofstream(mid, std::ios::binary) << test::midi_file(song);
    if (auto p =
            platform::ChildProcess::start(test::kFluidSynth, test::fluidsynth_args(mid, wav))) {
      std::string ignored;
      // The child gets no input. Its output is read until it closes or the 300 s deadline passes,
      // and wait comes before the WAV is read, because the file is complete only once the renderer
      // has ended.
      p->close_input();
      p->read_to_end(ignored, std::chrono::steady_clock::now() + 300s);
      p->wait();
    }
    auto stereo = test::read_wav(wav);
    // Cuts what sounds on after the last bar: 180 s is 7,938,000 frames, or 15,876,000 interleaved
    // samples. The min keeps a shorter render at its own length instead of padding it with
    // silence.
    stereo.resize(std::min(stereo.size(), std::size_t(180 * 44100) * 2));
    auto master = f.dir / "song.caf";
    // The folder has a fixed name, so a master from an earlier run may still be there.
    std::filesystem::remove(master);
    auto w = create_caf_writer(master, 44100.0);
    // The order matters: the writer is tested before it is dereferenced, and finishing comes last
    // because it takes the writer over.
    if (!w || !write_caf_frames(*w, stereo) || !finish_caf_writer(std::move(*w))) {
      f.error = "cannot write the master";
      return f;
    }
    Recording rec;
    rec.id = "bench";
    rec.title = "Bench";
    rec.created_at = "2026-01-01T00:00:00Z";
    // Taken from the samples really written, two per frame, not from the nominal 180 s.
    rec.duration = double(stereo.size() / 2) / 44100.0;
    rec.master_file = "song.caf";
    f.job = write_job_json(rec, master).value_or("");
    // The same job on disk, for running the helper by hand under a profiler.
    std::ofstream(f.dir / "job.json", std::ios::binary) << f.job;
    std::vector<float> mono(stereo.size() / 2);
    // The average of left and right, so 0.4 and 0.2 give 0.3, and the result stays within the
    // range of the two channels.
    for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = (stereo[2 * i] + stereo[2 * i + 1]) / 2;
    f.mono = f.dir / "song.f32";
    // Bare 4-byte floats with no header, so the file itself carries neither sample rate nor
    // channel count.
    std::ofstream(f.mono, std::ios::binary)
        .write(reinterpret_cast<const char*>(mono.data()), std::streamsize(mono.size() * 4));
    return f;
  }();
  return f;
}

// Runs a child to its end and returns what it printed.
std::string run(const std::filesystem::path& exe, const std::vector<std::string>& args,
                std::string_view input,
                const std::optional<std::filesystem::path>& error_file = {}) {
  // If the child can't be started the result is an empty string, which callers meet as a reply
  // they can't read. Writing and reading share one deadline of 600 s, not 600 s each.
  auto child = platform::ChildProcess::start(exe, args, error_file);
  if (!child) return {};
  auto deadline = std::chrono::steady_clock::now() + 600s;
  child->write_all(std::as_bytes(std::span(input)), deadline);
  child->close_input();
  std::string out;
  child->read_to_end(out, deadline);
  child->wait();
  return out;
}

void BM_ZibAnalyze3MinuteSong(benchmark::State& state) {
  const Fixture& f = fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  std::string reply;
  auto log = f.dir / "helper.log";
  // Every pass starts a new helper process, so its start-up is part of the time. Only the last
  // reply is kept for the counters.
  for (auto _ : state) reply = run(ZIB_EXE, {"--analyze"}, f.job, log);
  // The helper's own measure, from its last log line.
  double peak_mb = 0;
  std::ifstream in(log);
  const std::string mark = "[helper] peak footprint ";
  // Each match overwrites the one before, so the last one counts. atof stops at the first
  // character that isn't part of the number, and the figure stays 0 if no line matches.
  for (std::string line; std::getline(in, line);) {
    if (auto at = line.find(mark); at != std::string::npos)
      peak_mb = std::atof(line.c_str() + at + mark.size());
  }
  auto a = read_analysis_reply(reply);
  // Two separate failures: the reply could not be read, or it was read but holds no analysis.
  if (!a || !*a) return state.SkipWithError("the helper gave no analysis");
  state.counters["bpm"] = double((*a)->bpm.value_or(0));
  state.counters["chords"] = double((*a)->chords.size());
  state.counters["peak_MB"] = peak_mb;
  state.SetLabel((*a)->key.value_or("no key"));
}
BENCHMARK(BM_ZibAnalyze3MinuteSong)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The stream-buffer iterators copy raw bytes without skipping whitespace, which a binary model
// needs. A file that can't be opened gives an empty string.
std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The same analysis in this process with models of the trained models' exact
// structure but random weights: what the chord and note models cost before the
// trained files are part of the build (the music they find means nothing).
void BM_AnalyzeClipWithStructureModels3MinuteSong(benchmark::State& state) {
  const Fixture& f = fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  std::filesystem::path fixtures =
      std::filesystem::path(ZIB_SOURCE_DIR) / "tests/fixtures/nn/structure";
  // The bytes and the model set are static, so they are loaded once even if the library calls this
  // function again, and the bytes stay alive as long as the set.
  static const std::string spectrum = file_bytes(fixtures / "spectrum_random_weights.onnx");
  static const std::string chord = file_bytes(fixtures / "chord_random_weights.onnx");
  static auto set = init_models({spectrum, chord, embedded_models().note});
  if (!set) return state.SkipWithError(set.error().text.c_str());
  // Hands out a pointer to the set already loaded, which keeps model loading out of the measured
  // time.
  ModelSource models = [&]() -> Result<const ModelSet*> { return &*set; };
  auto job = read_job_json(f.job);
  if (!job) return state.SkipWithError("no job");
  std::optional<Analysis> a;
  for (auto _ : state) a = analyze_clip(job->recording, job->master, models);
  state.counters["chords"] = a ? double(a->chords.size()) : 0.0;
  // The peak of this whole process, including what the fixture and earlier benchmarks used. Its
  // name therefore differs from the helper's peak_MB, and the two can't be compared directly.
  state.counters["peak_MB_process"] = double(platform::peak_memory_bytes().value_or(0)) / 1048576.0;
}
BENCHMARK(BM_AnalyzeClipWithStructureModels3MinuteSong)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

void BM_EssentiaJsKeyAndRhythm3MinuteSong(benchmark::State& state) {
  const Fixture& f = fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  std::filesystem::path tools = std::filesystem::path(ZIB_SOURCE_DIR) / "tools/pipeline";
  if (!std::filesystem::exists(tools / "node_modules/essentia.js")) {
    return state.SkipWithError("run `npm ci --ignore-scripts` in tools/pipeline");
  }
  std::string out;
  for (auto _ : state) {
    // The measured time includes starting Node; the script's own figure is shown apart as
    // extractors_s.
    out = run("/usr/bin/node", {(tools / "essentia_key_tempo.js").string(), f.mono.string()}, {});
  }
  auto v = json::parse(out);
  if (!v || !v->is_object()) return state.SkipWithError("essentia.js gave no answer");
  if (auto* bpm = v->find("bpm")) state.counters["bpm"] = bpm->as_double();
  if (auto* mb = v->find("peakMB")) state.counters["peak_MB"] = mb->as_double();
  if (auto* s = v->find("seconds")) state.counters["extractors_s"] = s->as_double();
  if (auto* key = v->find("key"); key && key->is_string()) state.SetLabel(key->as_string());
}
BENCHMARK(BM_EssentiaJsKeyAndRhythm3MinuteSong)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace
}  // namespace zib
