// The sample stream every export writer pulls from: the trimmed range of a
// clip's interleaved stereo f32 master, converted to the output rate (4-point
// Catmull-Rom when the rates differ), faded in and out over 3 ms where the edge
// is not silent, and scaled by the playback gain. Each block publishes progress
// (ten-thousandths) and checks the cancel flag, so a cancel ends the stream
// within one block.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

namespace zib {

inline constexpr std::uint32_t kProgressDone = 10'000;

struct ExportSource {
  std::span<const float> samples;  // the export range, interleaved left/right
  double ratio = 1.0;              // master rate / output rate
  bool same_rate = true;
  std::uint64_t output_frames = 0;
  std::uint64_t position = 0;  // next output frame
  std::uint64_t fade_frames = 0;
  float gain = 1.0f;
  bool fade_in = false;
  bool fade_out = false;
  std::atomic<std::uint32_t>* progress = nullptr;
  const std::atomic<bool>* cancel = nullptr;

  std::uint64_t range_frames() const { return samples.size() / 2; }
};

// A stream over `range` (whole frames, interleaved stereo) at `master_rate`,
// converted to `output_rate`, with the fades decided from its edge samples.
ExportSource make_export_source(std::span<const float> range, double master_rate,
                                double output_rate, float gain,
                                std::atomic<std::uint32_t>* progress,
                                const std::atomic<bool>* cancel);

// Output frame `frame`, channel 0 (left) or 1 (right), before fades and gain.
float source_sample(const ExportSource& source, std::uint64_t frame, int channel);

// Fills `out` (room for out.size() / 2 frames) with the next frames; the
// number of frames written, 0 at the end or after a cancel.
std::size_t next_export_block(ExportSource& source, std::span<float> out);

}  // namespace zib
