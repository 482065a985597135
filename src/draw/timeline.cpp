/*
 * Lays translucent chord bands down first, so that the waveform is painted over them, then draws
 * the waveform with a temporary scale and fade. The bands keep their full height during that
 * animation because the transform is set only after them. The list's transform is restored before
 * returning, so later painters are unaffected.
 */
#include "draw/timeline.h"

#include <algorithm>
#include <cmath>

#include "base/numeric.h"
#include "draw/helpers.h"
#include "draw/palette.h"
#include "draw/timeline_geometry.h"
#include "draw/waveform.h"

namespace zib {

namespace {

const ChordChip* chip_of(const ChordLaneLayout& lane, std::size_t chord) {
  for (const ChordChip& chip : lane.chips)
    if (chip.index == chord) return &chip;
  return nullptr;
}

void draw_band(DisplayList& list, const TimelineGeometry& g, const ChordChip* chip, Rgba color) {
  // A chord without a chip in the lane has no band; callers pass chip_of's result unchecked.
  if (!chip) return;
  push_rect_fill(
      list, color,
      {g.left + chip->x0, 300, g.left + std::max(chip->x1, chip->x0 + 1), g.wave_bottom});
}

}  // namespace

std::optional<Rect> draw_timeline(DisplayList& list, const std::optional<ChordLaneLayout>& lane,
                                  const PaneLayout& layout, const Recording& clip,
                                  const FrameView& view, std::span<const ChordSpan> chords,
                                  std::span<const float> peaks) {
  const TimelineGeometry g = timeline_geometry(layout);
  if (lane) {
    if (view.current_chord) {
      // At full strength this comes to an alpha of 6 out of 255 (0.025 * 255 = 6.375), about half
      // the hover band's 13.
      const auto alpha =
          sat_cast<std::uint8_t>(std::round(std::clamp(view.chord_change, 0.0, 1.0) * 0.025 * 255));
      draw_band(list, g, chip_of(*lane, *view.current_chord), with_alpha8(TEXT, alpha));
    }
    const Rgba hover = with_alpha8(TEXT, 13);
    // Hovering a chord name in the row lights every chord of that name and takes precedence over a
    // single hovered chord.
    const std::optional<std::string> row_chord = hovered_row_chord_name(*lane, view);
    if (!row_chord) {
      if (view.hovered_chord) draw_band(list, g, chip_of(*lane, *view.hovered_chord), hover);
    } else {
      for (std::size_t i = 0; i < chords.size(); ++i)
        if (chords[i].name == *row_chord) draw_band(list, g, chip_of(*lane, i), hover);
    }
  }
  const double s = view.anim.waveform_scale, o = view.anim.waveform_opacity;
  const double yc = 300 + g.height / 2;
  const Affine previous = list.current;
  // Scales vertically about the waveform's middle. With a height of 272, yc is 436; at s = 0.5 the
  // offset is 218, so y = 300 moves to 368 while 436 stays in place.
  list.current = previous * Affine{1, 0, 0, s, 0, yc - s * yc};
  const bool fade = o < 0.999;
  if (fade) push_fade_layer(list, o);
  const std::optional<Rect> playhead = draw_waveform(list, layout, clip, peaks, view);
  // Must follow the same condition as the push, or the layers no longer pair up.
  if (fade) list.commands.emplace_back(PopLayer{});
  list.current = previous;
  return playhead;
}

}  // namespace zib
