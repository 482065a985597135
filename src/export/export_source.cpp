/*
 * Delivers a range of interleaved stereo samples in blocks, with rate conversion, gain and short
 * edge fades applied on the way. make_export_source works out the lengths and fades once;
 * next_export_block is then called repeatedly and moves the source's position forward until it
 * returns 0. Both read through source_sample, so the edge test sees the same converted samples as
 * the output.
 */
#include "export/export_source.h"

#include <algorithm>
#include <cmath>

#include "base/numeric.h"

namespace zib {
namespace {

// About -80 dBFS, tested before gain is applied.
constexpr float kEdgeSilence = 0.0001f;

bool edge_is_loud(const ExportSource& source, std::uint64_t frame) {
  return std::fabs(source_sample(source, frame, 0)) >= kEdgeSilence ||
         std::fabs(source_sample(source, frame, 1)) >= kEdgeSilence;
}

}  // namespace

ExportSource make_export_source(std::span<const float> range, double master_rate,
                                double output_rate, float gain,
                                std::atomic<std::uint32_t>* progress,
                                const std::atomic<bool>* cancel) {
  ExportSource s;
  // Drops a trailing odd sample so that each frame has both channels.
  s.samples = range.first(range.size() / 2 * 2);
  s.ratio = master_rate / output_rate;
  s.same_rate = std::fabs(master_rate - output_rate) < 0.5;
  s.output_frames =
      s.same_rate
          ? s.range_frames()
          : sat_cast<std::uint64_t>(std::floor(static_cast<double>(s.range_frames()) / s.ratio));
  s.gain = gain;
  s.progress = progress;
  s.cancel = cancel;
  // Three milliseconds, 144 frames at 48 kHz, but at most half the output so the two fades can't
  // overlap.
  s.fade_frames = std::min(sat_cast<std::uint64_t>(output_rate * 0.003), s.output_frames / 2);
  // Needs the ratio, rate flag and output length set above, since source_sample uses them. With no
  // fade frames the edges aren't read, which also covers an empty range. A quiet edge gets no
  // fade.
  if (s.fade_frames > 0) {
    s.fade_in = edge_is_loud(s, 0);
    s.fade_out = edge_is_loud(s, s.output_frames - 1);
  }
  return s;
}

// Converted rates use a cubic curve through four neighbouring frames, repeating the first or last
// frame beyond the ends. With ratio 0.5, frame 3 falls at 1.5 and blends frames 0 to 3. The range
// must not be empty.
float source_sample(const ExportSource& source, std::uint64_t frame, int channel) {
  const auto ch = static_cast<std::size_t>(channel);
  if (source.same_rate) return source.samples[2 * frame + ch];
  const double pos = static_cast<double>(frame) * source.ratio;
  const std::int64_t i = sat_cast<std::int64_t>(std::floor(pos));
  const float t = static_cast<float>(pos - static_cast<double>(i));
  const std::int64_t last = static_cast<std::int64_t>(source.range_frames()) - 1;
  auto at = [&](std::int64_t f) {
    return source.samples[2 * static_cast<std::size_t>(std::clamp<std::int64_t>(f, 0, last)) + ch];
  };
  const float p0 = at(i - 1), p1 = at(i), p2 = at(i + 1), p3 = at(i + 2);
  return p1 + 0.5f * t *
                  ((p2 - p0) + t * ((2.0f * p0 - 5.0f * p1 + 4.0f * p2 - p3) +
                                    t * (3.0f * (p1 - p2) + p3 - p0)));
}

// Returns frames, not samples. Zero means either the end or a cancel, so the caller must check the
// flag to tell them apart.
std::size_t next_export_block(ExportSource& source, std::span<float> out) {
  if (source.cancel && source.cancel->load(std::memory_order_relaxed)) return 0;
  if (source.progress && source.output_frames != 0) {
    const double share = static_cast<double>(source.position) /
                         static_cast<double>(source.output_frames) * kProgressDone;
    source.progress->store(sat_cast<std::uint32_t>(share), std::memory_order_relaxed);
  }
  const std::uint64_t n =
      std::min<std::uint64_t>(out.size() / 2, source.output_frames - source.position);
  const auto length = static_cast<float>(source.fade_frames);
  const bool unity = source.gain == 1.0f;
  // At unity gain samples aren't clamped, so values beyond ±1 pass through unchanged.
  auto scaled = [&](float x, float u) {
    return unity ? x * u : std::clamp(x * u * source.gain, -1.0f, 1.0f);
  };
  // Frames away from both fades at the master's own rate are a plain copy
  // (or a scale); only the edges and converted rates need the general path.
  const std::uint64_t plain_from = source.fade_in ? source.fade_frames : 0;
  const std::uint64_t plain_to = source.fade_out && source.output_frames > source.fade_frames
                                     ? source.output_frames - source.fade_frames
                                     : source.output_frames;
  for (std::uint64_t k = 0; k < n;) {
    const std::uint64_t i = source.position + k;
    if (source.same_rate && i >= plain_from && i < plain_to) {
      // The run stops at the end of the block or where the fade-out begins, whichever is first.
      const std::uint64_t run = std::min(n - k, plain_to - i);
      const float* in = source.samples.data() + 2 * i;
      float* to = out.data() + 2 * k;
      for (std::uint64_t j = 0; j < 2 * run; ++j) to[j] = scaled(in[j], 1.0f);
      k += run;
      continue;
    }
    const std::uint64_t left = source.output_frames - 1 - i;
    float u = 1.0f;
    // Linear ramps that are exactly 0 on the first and last frame; with 144 fade frames, frame 72
    // gets 0.5.
    if (source.fade_in && i < source.fade_frames) u = static_cast<float>(i) / length;
    if (source.fade_out && left < source.fade_frames) u = static_cast<float>(left) / length;
    for (int c = 0; c < 2; ++c) {
      out[2 * k + static_cast<std::size_t>(c)] = scaled(source_sample(source, i, c), u);
    }
    ++k;
  }
  source.position += n;
  return static_cast<std::size_t>(n);
}

}  // namespace zib
