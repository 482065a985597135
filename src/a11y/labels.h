// The words a screen reader speaks for the main window: each element's role,
// name, value and states, the spoken form of chords and keys, and the small
// time and channel texts they use.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "model/recording.h"
#include "platform/accessibility.h"
#include "state/app_state.h"
#include "ui/ui_element.h"

namespace zib {

struct AccessibleLabel {
  std::string label;  // no-break spaces already turned into spaces
  std::optional<std::string> value;
  bool disabled = false;
  bool adjustable = false;  // decrement and increment move it
  std::optional<bool> toggled, selected;
  platform::A11yRole role = platform::A11yRole::button;
};

// None: the element gets no accessibility node.
std::optional<AccessibleLabel> accessible_label(const AppState& app, const UiElement& element);

// "A♯, flat seven, bar 3": the name in sharps, its degree in the clip's key,
// and the bars it spans; none when the index is beyond the clip's chords.
std::optional<std::string> chord_spoken_name(const Recording& clip, std::size_t chord_index);

std::string key_alternative_hint(std::string_view key, std::string_view alternative);

std::string clip_length_text(double seconds);                       // "1:15"
std::string signed_time_text(double seconds);                       // "−0:03" below -0.5 s
std::string input_label(std::uint32_t first_channel, bool single);  // "Inputs 1–2"

// "C♯ minor" -> ("C♯", true); none without a final " minor" or " major".
std::optional<std::pair<std::string, bool>> split_key_text(std::string_view text);
std::optional<int> key_tonic_pitch_class(std::string_view tonic);

// Every U+00A0 as an ordinary space.
std::string plain_spaces(std::string_view text);

}  // namespace zib
