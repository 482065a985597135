// The clip list: the search field, one 48-px row per clip (number, title, key,
// length) with the rename field in place of a title being edited, the red
// recording pill while a take runs, and the first-run card of an empty
// library. Docked beside the clip pane, or as a floating card in narrow windows.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "draw/pending_painters.h"

namespace zib {

inline constexpr Rgba ROW_HOVER = {0x23 / 255.0f, 0x23 / 255.0f, 0x23 / 255.0f, 1};

// What the painter needs of a text field this frame.
struct TextFieldView {
  std::string_view text;
  std::optional<std::string_view> preedit;
  std::size_t cursor = 0, anchor = 0;
  bool focused = false;
  bool caret_hidden = false;
};

// m:ss of a whole number of seconds ("0:05", "12:40").
std::string list_length_text(std::uint64_t seconds);
// A row's length label: the trimmed length, whole seconds.
std::string clip_length_label(const Recording& clip);
// The recording pill's time: "0:07", or "0:07 of 0:16" for the demo song.
std::string recording_pill_time(double elapsed_s, bool demo_song);

void draw_text_field(DisplayList& list, TextEngine& text, const TextFieldView& field, double x,
                     double y, const TextStyle& style, Rgba color, double max_width,
                     bool window_focused);

}  // namespace zib
