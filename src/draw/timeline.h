// The selected clip's waveform area: the current and hovered chord bands
// behind the waveform, then the waveform under its appear animation.
#pragma once

#include <optional>
#include <span>

#include "draw/chord_lane.h"
#include "draw/frame_view.h"
#include "model/recording.h"
#include "render/display_list.h"

namespace zib {

// Returns where the playhead goes.
std::optional<Rect> draw_timeline(DisplayList& list, const std::optional<ChordLaneLayout>& lane,
                                  const PaneLayout& layout, const Recording& clip,
                                  const FrameView& view, std::span<const ChordSpan> chords,
                                  std::span<const float> peaks);

}  // namespace zib
