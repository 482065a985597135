// Shared pieces of the export tests: synthetic masters, a render through the
// thread body with an in-memory master, and the samples a render must contain.
#pragma once

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "export/export_source.h"
#include "export/gain.h"
#include "export/render.h"
#include "model/recording.h"
#include "support/run_tool.h"

namespace zib::test {

// Interleaved stereo sine: left at `freq`, right at 1.5 x `freq`.
inline std::shared_ptr<std::vector<float>> sine_master(double rate, double seconds,
                                                       float amplitude = 0.5f,
                                                       double freq = 440.0) {
  const auto frames = static_cast<std::size_t>(rate * seconds);
  auto out = std::make_shared<std::vector<float>>(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    (*out)[2 * i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * freq * t));
    (*out)[2 * i + 1] =
        amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * 1.5 * freq * t + 0.3));
  }
  return out;
}

inline MasterSamples master_of(std::shared_ptr<std::vector<float>> samples, double rate) {
  MasterSamples m;
  m.samples = *samples;
  m.sample_rate = rate;
  m.owner = samples;
  return m;
}

inline Recording test_clip(double duration, std::string title = "Song") {
  Recording rec;
  rec.id = "00000000-0000-4000-8000-000000000001";
  rec.title = std::move(title);
  rec.duration = duration;
  rec.master_file = "m.caf";
  return rec;
}

struct RenderRun {
  ExportResult result;
  std::uint32_t progress = 0;
  std::uint32_t in_flight = 0;
};

inline RenderRun render_clip(const Recording& rec, ExportFormat format, bool studio,
                             const MasterSamples& master, const std::filesystem::path& folder,
                             bool cancel_first = false, bool normalize = false) {
  std::atomic<std::uint32_t> progress{0};
  std::atomic<bool> cancel{cancel_first};
  std::atomic<std::uint32_t> running{1};
  RenderRun run;
  ExportJob job;
  job.request = {rec, format, studio, normalize, folder, &progress, &cancel};
  job.open_master = [&](const Recording&) -> Result<MasterSamples> { return master; };
  job.renders_in_flight = &running;
  job.deliver = [&](ExportResult r) { run.result = std::move(r); };
  run_export_job(std::move(job));
  run.progress = progress.load();
  run.in_flight = running.load();
  return run;
}

// The floats the render hands its writer for this clip and master.
inline std::vector<float> expected_stream(const Recording& rec, ExportFormat format, bool studio,
                                          const MasterSamples& master, bool normalize = false) {
  const FrameRange range = export_frame_range(rec, master.samples.size(), master.sample_rate);
  const OutputQuality q = output_quality(format, studio, master.sample_rate);
  ExportSource source = make_export_source(
      master.samples.subspan(2 * range.start, 2 * (range.end - range.start)), master.sample_rate,
      q.rate, playback_gain(rec, normalize), nullptr, nullptr);
  std::vector<float> out(2 * source.output_frames);
  next_export_block(source, out);
  return out;
}

// Decoded interleaved integer samples (s16le or s32le, the 24-bit case shifted
// down by 8) as FFmpeg's command line reads the file.
inline std::vector<std::int32_t> decode_pcm(const std::filesystem::path& file, int bits) {
  auto raw = run_tool(
      {"ffmpeg", "-v", "error", "-i", file.string(), "-f", bits == 24 ? "s32le" : "s16le", "-"});
  std::vector<std::int32_t> out;
  if (!raw) return out;
  const std::size_t width = bits == 24 ? 4 : 2;
  for (std::size_t at = 0; at + width <= raw->size(); at += width) {
    if (width == 2) {
      std::int16_t v;
      std::memcpy(&v, raw->data() + at, 2);
      out.push_back(v);
    } else {
      std::int32_t v;
      std::memcpy(&v, raw->data() + at, 4);
      out.push_back(v >> 8);
    }
  }
  return out;
}

// "key=value" lines of ffprobe for the first audio stream and the container.
inline std::string probe(const std::filesystem::path& file) {
  return run_tool({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                   "stream=codec_name,sample_rate,channels,duration_ts,bits_per_raw_sample,"
                   "bits_per_sample:format=format_name",
                   "-of", "default=nw=1", file.string()})
      .value_or("");
}

}  // namespace zib::test
