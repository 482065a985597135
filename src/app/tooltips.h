// The main window's native tooltips, taken from a frame's hit regions.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/window.h"
#include "ui/ui_element.h"

namespace zib {

// An entry of the chord lane under the waveform: a chord, or a place where
// the lane lists other names it could be.
struct ChordLaneEntry {
  bool is_chord = true;
  std::vector<std::string> names;  // the other names, when it is no chord
};

// What the tooltip texts depend on besides the regions.
struct TooltipFacts {
  bool list_hidden = false;
  bool take_active = false;  // a take runs or is starting
  std::string export_key_label = "Ctrl+E";
  // Entry i of the chord lane, none when there is no entry i.
  std::function<std::optional<ChordLaneEntry>(std::size_t)> chord_lane_entry;
  // The accessible label of an element (KeyAlt, TempoAlt), none without one.
  std::function<std::optional<std::string>(const UiElement&)> accessible_label;
  // Whether Format(i) is the MP3 entry of the export formats.
  std::function<bool(std::size_t)> format_is_mp3;
};

// The tooltip of one element, none for elements without one.
std::optional<std::string> tooltip_text(const UiElement& element, const TooltipFacts& facts);

// The tooltips of a frame, topmost first. Regions under an open menu, the
// settings panel or a scrim get none, nor does what the list peek or the toast
// card covers; of two regions with the same rectangle the upper one's stays.
std::vector<platform::Tooltip> frame_tooltips(const std::vector<HitRegion>& regions,
                                              const TooltipFacts& facts);

}  // namespace zib
