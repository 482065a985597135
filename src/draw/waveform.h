// The selected clip's waveform: one 1-px column every 5 px over beat ticks,
// between the trim lines with their flags, the played part bright and the
// rest dim, with the hand-out and copy sweeps over it.
#pragma once

#include <optional>
#include <span>

#include "draw/frame_view.h"
#include "draw/timeline_geometry.h"
#include "model/recording.h"
#include "render/display_list.h"

namespace zib {

// The display gain of Normalize volume: -1 dBFS over the clip's peak, at most +24 dB.
double display_gain(bool normalize_on, std::optional<double> master_peak);

// The level (0..1) of column k of n from the peaks; columns span 1/X of the clip from V0.
double peaks_column_level(std::span<const float> peaks, std::uint64_t k, const ClipViewMapping& m,
                          double gain);

// A made-up, beat-locked level for clips with a "mockSeed" (no real peaks).
std::optional<double> mock_seed(const Recording& clip);
double mock_column_level(const Recording& clip, double seed, std::uint64_t k,
                         const ClipViewMapping& m);

// Draws the waveform; returns the playhead rectangle when a position is known and visible.
std::optional<Rect> draw_waveform(DisplayList& list, const PaneLayout& layout,
                                  const Recording& clip, std::span<const float> peaks,
                                  const FrameView& view);

}  // namespace zib
