// The chord lane over the waveform: one chip per chord span with its name and
// Roman numeral when they fit, or, when the chips are too narrow for their
// names, a summary row of the chord loop (or the distinct chords) in at most
// six even slots.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "draw/frame_view.h"
#include "model/recording.h"
#include "render/display_list.h"
#include "text/text.h"
#include "ui/ui_element.h"

namespace zib {

struct ChordChip {
  std::string name, roman, label, shown_roman;
  std::size_t index = 0;  // in the clip's chord list
  double x0 = 0, x1 = 0;  // from the timeline's left edge
  bool in_trim = false;
};

struct ChordSummaryEntry {
  std::optional<std::size_t> occurrence;  // none for the overflow entry
  std::string name, roman;
  std::vector<std::size_t> occurrences;
  std::vector<std::string> hidden_names;
  std::string label, shown_roman;
  double x = 0, width = 0;
  bool in_trim = false;
};

struct ChordLaneLayout {
  std::vector<ChordChip> chips;
  std::vector<ChordSummaryEntry> summary;
  bool all_fit = true;
  bool looped = false;
};

// The short form of a chord for a narrow summary slot: the sharp-spelt root,
// then "°" for diminished qualities or "m" for minor ones; the bass is dropped.
std::string short_chord_label(std::string_view name);

// The lane of a clip (none without chords or a positive duration).
std::optional<ChordLaneLayout> layout_chord_lane(TextEngine& text, double width, double pane_left,
                                                 const Recording& clip,
                                                 std::span<const ChordSpan> chords, bool auto_trim);

// The chord name of the hovered summary slot (or the frame's hovered row
// chord when the frame carries one).
std::optional<std::string> hovered_row_chord_name(const ChordLaneLayout& lane,
                                                  const FrameView& view);

// One flag per chip (all fit) or per summary entry.
std::vector<bool> chord_lane_highlight(const ChordLaneLayout& lane, const FrameView& view,
                                       std::span<const ChordSpan> chords);

// Draws the lane and pushes its Chord or ChordRow regions; faded under a layer
// when the opacity is below 0.999.
void draw_chord_chips(DisplayList& list, TextEngine& text, std::vector<HitRegion>& regions,
                      double pane_left, const ChordLaneLayout& lane, const FrameView& view,
                      std::span<const ChordSpan> chords, double opacity = 1);

}  // namespace zib
