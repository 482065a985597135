// The export render: the trimmed range of one clip's master, converted to the
// output rate and quality, faded at its edges and scaled by the playback gain,
// written by one of the four writers (WAV, AIFF, MP3, M4A) into a folder of its
// own. A failed or cancelled render removes that folder, so no part of a file
// is ever left behind; a cancel always reports "stopped".
//
// The master is reached through `MasterOpener`, so the render works on any
// interleaved stereo f32 source (the library's mapped master, or memory in tests).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>

#include "base/error.h"
#include "export/export_format.h"
#include "model/recording.h"

namespace zib {

// Interleaved stereo f32 samples of a whole master and their rate; `owner`
// keeps the storage (a mapping) alive while the render reads it.
struct MasterSamples {
  std::span<const float> samples;
  double sample_rate = 0.0;
  std::shared_ptr<const void> owner;
};
using MasterOpener = std::function<Result<MasterSamples>(const Recording&)>;

// Opens the clip's master file in the Recordings folder.
Result<MasterSamples> open_clip_master(const Recording& rec);

struct ExportRequest {
  Recording clip;
  ExportFormat format = ExportFormat::Wav;
  bool studio = false;
  bool normalize = false;  // the process-wide "normalize volume" setting
  std::filesystem::path folder;
  std::atomic<std::uint32_t>* progress = nullptr;  // ten-thousandths, 0..10000
  const std::atomic<bool>* cancel = nullptr;
};

// The output rate and sample width of a render from a master at `master_rate`.
struct OutputQuality {
  double rate = 48'000.0;
  int bits = 16;
};
OutputQuality output_quality(ExportFormat format, bool studio, double master_rate);

// The frames of the export range after a pending crop: [start, end) of `samples`.
struct FrameRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};
FrameRange export_frame_range(const Recording& rec, std::uint64_t sample_count, double rate);

// The render itself: the finished file's path, or why there is none.
Result<std::filesystem::path> export_audio(const ExportRequest& request,
                                           const MasterSamples& master);

// What the "export" thread runs: opens the master, renders, removes the output
// folder after a failure or cancel, sets progress to 10000 on success, and
// hands the result to `deliver` (which posts it to the UI thread).
struct ExportJob {
  ExportRequest request;
  MasterOpener open_master = open_clip_master;
  std::atomic<std::uint32_t>* renders_in_flight = nullptr;  // decremented before delivery
  std::function<void(ExportResult)> deliver;
};
void run_export_job(ExportJob job);

}  // namespace zib
