// Reading and pretty-writing a library of 5,000 analysed clips (about 5 MB of JSON).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "model/clip_id.h"
#include "model/recording.h"

namespace {

using namespace zib;

// The id, title, duration and two file names differ from clip to clip; the other fields repeat.
// The .caf and .peaks names are only text here, since no such files are made.
std::vector<Recording> make_library(int count) {
  std::vector<Recording> records;
  for (int i = 0; i < count; ++i) {
    Recording r;
    r.id = new_clip_id();
    r.title = "Clip " + std::to_string(i + 1);
    r.created_at = "2024-03-05T10:20:30Z";
    r.duration = 183.27 + i;
    r.source_name = "Music Player";
    r.source_bundle_id = "/usr/bin/music-player";
    r.silence_start = 0.0123;
    r.silence_end = 0.0456;
    r.in_f = 0.01;
    r.out_f = 0.98;
    r.key = "A minor";
    r.key_alt = "C major";
    r.bpm = 128;
    r.bpm_alt = 64;
    r.analyzed = true;
    r.master_file = r.id + ".caf";
    r.peaks_file = r.id + ".peaks";
    r.master_peak = 0.8731;
    std::vector<VoicedChordSpan> chords;
    // About 1 kB of JSON a clip: 5,000 clips make a library of about 5 MB.
    for (int c = 0; c < 5; ++c) {
      // Spans touch end to start: F covers 0 to 1.875 s, Am 1.875 to 3.75 s, and the fifth ends at
      // 9.375 s. At 128 BPM, 1.875 s is four beats.
      chords.push_back({ChordSpan{c % 2 ? "Am" : "F", c * 1.875, (c + 1) * 1.875}, std::nullopt});
    }
    r.chords = std::move(chords);
    r.tempo_bpm = 128.0021;
    r.first_beat_s = 0.0931;
    r.bar_phase_beats = 1;
    r.analysis_version = 26;
    records.push_back(std::move(r));
  }
  return records;
}

// The hint only sets how much room is reserved up front. With the default of 0 the text is the
// same, but the string grows as it is written.
std::string write_pretty(const std::vector<Recording>& records, std::size_t size_hint = 0) {
  std::string out;
  out.reserve(size_hint);
  json::Writer w(out, json::Writer::Style::pretty);
  w.begin_array();
  for (const auto& r : records) write_recording(r, w);
  w.end_array();
  return out;
}

void BM_WriteLibraryPretty(benchmark::State& state) {
  auto records = make_library(5000);
  // A save reserves about the size of the previous file, as the library's writer does.
  std::size_t bytes = write_pretty(records).size();
  for (auto _ : state) {
    // An eighth of headroom: a 4,800,000-byte text reserves 5,400,000, so the string need not grow
    // while being timed.
    std::string text = write_pretty(records, bytes + bytes / 8);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
  // Each pass writes the same records, so the last size times the number of passes is the total.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteLibraryPretty)->Unit(benchmark::kMillisecond);

void BM_ParseLibrary(benchmark::State& state) {
  std::string text = write_pretty(make_library(5000));
  // The same text for another parser to read (json_parse_v8.js).
  if (const char* path = std::getenv("ZIB_LIBRARY_JSON_OUT")) std::ofstream(path) << text;
  std::vector<Recording> records;
  for (auto _ : state) {
    state.PauseTiming();
    records.clear();  // dropping the previous list is not part of reading
    // Reserved while the clock is stopped, so growing the list is not counted as parsing.
    records.reserve(5000);
    state.ResumeTiming();
    // A new reader for each pass, because the previous one has already moved through the text.
    json::Reader r(text);
    if (!r.begin_array("a sequence")) state.SkipWithError("not an array");
    while (true) {
      auto more = r.next_element();
      if (!more || !*more) break;
      auto rec = parse_recording(r);
      if (!rec) {
        // The break leaves only the element loop, not the benchmark's own.
        state.SkipWithError(rec.error().text.c_str());
        break;
      }
      records.push_back(std::move(*rec));
    }
    benchmark::DoNotOptimize(records.data());
  }
  state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseLibrary)->Unit(benchmark::kMillisecond);

}  // namespace
