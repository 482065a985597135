// The engine against onnxruntime on the shapes the analysis runs: one note-model
// window (one run, and two runs at once on two threads as the note activity does),
// the spectrum structure on 528 frames (and on 1,000 for its multiply-add rate) and the
// chord structure on 10,000 frames
// (random weights in the exact layer structure while the trained models are absent).
//
// onnxruntime is measured by tools/models/ort_bench.js (its Node.js package) at the
// start of the same run, on the same processors (run both under one `taskset`); each
// entry carries our median and minimum milliseconds per run (per window with two
// threads), onnxruntime's, and the ratios ours / onnxruntime as "vs_ort" (medians)
// and "vs_ort_min" (minimums), and of the processor time per run as "vs_ort_cpu".
// The first lines name the processor and the vector path the kernels take;
// `--path=avx2` (or `plain`) caps it for the whole run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <thread>

#include <benchmark/benchmark.h>

#include "json/json.h"
#include "nn/models.h"
#include "nn/plan.h"
#include "nn/vector_path.h"
#include "platform/files.h"

namespace {

using namespace zib;

struct Case {
  std::string name, file, input;
  nn::Shape shape;
  nn::InputFact fact;
};

const std::string kRoot = ZIB_SOURCE_DIR;
const nn::InputFact kSpectrumFact{nn::DType::f32, {1, 84, nn::InputFact::kSymbolic}};
const nn::InputFact kChordFact{nn::DType::f32, {1, nn::InputFact::kSymbolic, 128}};

std::vector<Case> cases() {
  return {{"note_window",
           "assets/models/note_model.onnx",
           "serving_default_input_2:0",
           {1, 43844, 1},
           {nn::DType::f32, {1, 43844, 1}}},
          {"spectrum_528",
           "tests/fixtures/nn/structure/spectrum_random_weights.onnx",
           "spectrum",
           {1, 84, 528},
           kSpectrumFact},
          {"spectrum_1000",
           "tests/fixtures/nn/structure/spectrum_random_weights.onnx",
           "spectrum",
           {1, 84, 1000},
           kSpectrumFact},
          {"chord_10000",
           "tests/fixtures/nn/structure/chord_random_weights.onnx",
           "features",
           {1, 10000, 128},
           kChordFact}};
}

// Milliseconds per run measured by onnxruntime, keyed "<case>/<threads>".
std::map<std::string, double>& ort_times() {
  static std::map<std::string, double> times;
  return times;
}

void measure_ort() {
  std::string cmd = "node " + kRoot + "/tools/models/ort_bench.js " + kRoot;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return;
  std::string out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  auto v = json::parse(out);
  if (!v || !v->is_object()) {
    std::fprintf(stderr, "onnxruntime figures unavailable (run tools/models/setup)\n");
    return;
  }
  for (const auto& [k, t] : v->as_object()) ort_times()[k] = t.as_double();
}

// Processor time of the whole process, which a loaded machine disturbs far less than
// the wall clock.
double process_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return 1e3 * static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_nsec);
}

nn::Tensor random_input(const nn::Shape& shape) {
  std::mt19937 gen(1);
  std::uniform_real_distribution<float> d(-0.5f, 0.5f);
  nn::Tensor t = nn::Tensor::empty(nn::DType::f32, shape);
  for (std::int64_t i = 0; i < t.size(); ++i) t.data<float>()[i] = d(gen);
  return t;
}

void run_ours(benchmark::State& state, const Case& c, int threads) {
  auto bytes = platform::read_file(kRoot + "/" + c.file);
  if (!bytes) return state.SkipWithError("model file missing");
  auto plan = nn::load_plan(*bytes, c.fact);
  if (!plan) return state.SkipWithError(plan.error().text.c_str());
  std::vector<nn::Tensor> in{random_input(c.shape)};
  std::vector<double> ms_each, cpu_ms_each;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    const double cpu0 = process_cpu_ms();
    // `threads` runs of the same plan at once, as the note activity does.
    std::vector<std::thread> others;
    for (int t = 1; t < threads; ++t)
      others.emplace_back([&] { benchmark::DoNotOptimize((*plan)->run(in)); });
    benchmark::DoNotOptimize((*plan)->run(in));
    for (auto& t : others) t.join();
    ms_each.push_back(1000.0 *
                      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() /
                      threads);
    cpu_ms_each.push_back((process_cpu_ms() - cpu0) / threads);
  }
  std::sort(ms_each.begin(), ms_each.end());
  std::sort(cpu_ms_each.begin(), cpu_ms_each.end());
  const double ms = ms_each[ms_each.size() / 2], ms_min = ms_each.front();
  const double cpu_ms = cpu_ms_each[cpu_ms_each.size() / 2];
  state.counters["ms_median"] = ms;
  state.counters["ms_min"] = ms_min;
  state.counters["cpu_ms_median"] = cpu_ms;
  // Multiply-adds per frame of the spectrum structure: six 3 x 3 convolutions and the
  // 320 x 128 projection.
  if (c.name.starts_with("spectrum"))
    state.counters["GMAC_per_s"] = 1214272.0 * static_cast<double>(c.shape[2]) / (ms * 1e6);
  const std::string key = c.name + "/" + std::to_string(threads);
  auto median = ort_times().find(key), least = ort_times().find(key + "/min"),
       cpu = ort_times().find(key + "/cpu");
  if (median != ort_times().end() && least != ort_times().end() && cpu != ort_times().end()) {
    state.counters["ort_ms_median"] = median->second;
    state.counters["ort_ms_min"] = least->second;
    state.counters["ort_cpu_ms_median"] = cpu->second;
    state.counters["vs_ort"] = ms / median->second;
    state.counters["vs_ort_min"] = ms_min / least->second;
    state.counters["vs_ort_cpu"] = cpu_ms / cpu->second;
  }
}

std::string processor_name() {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("model name"))
      if (auto colon = line.find(':'); colon != std::string::npos) return line.substr(colon + 2);
  return "unknown processor";
}

}  // namespace

int main(int argc, char** argv) {
  // --path=<avx512|avx2|plain> caps the vector path before anything runs.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    nn::VectorPath path;
    if (arg.starts_with("--path=")) {
      if (!nn::parse_vector_path(arg.substr(7), path)) {
        std::fprintf(stderr, "unknown path %s (avx512, avx2 or plain)\n", argv[i] + 7);
        return 2;
      }
      nn::cap_vector_path(path);
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  std::printf("processor: %s\nvector path: %s (best here: %s)\n", processor_name().c_str(),
              std::string(nn::vector_path_name(nn::vector_path())).c_str(),
              std::string(nn::vector_path_name(nn::best_vector_path())).c_str());
  measure_ort();
  for (const auto& c : cases())
    for (int threads : {1, 2}) {
      if (threads == 2 && c.name != "note_window") continue;
      std::string key = c.name + "/" + std::to_string(threads);
      benchmark::RegisterBenchmark(("ours/" + key).c_str(),
                                   [c, threads](benchmark::State& s) { run_ours(s, c, threads); })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->MinTime(1.0);
    }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
