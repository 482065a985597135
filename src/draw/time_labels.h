// The counter band's labels: the large time counter, the live key and tempo
// line of a running take with its beat light, and a clip's key and tempo line
// with the alternatives that can be clicked to adopt them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "draw/frame_view.h"
#include "render/display_list.h"
#include "text/text.h"
#include "ui/ui_element.h"

namespace zib {

// The counter's two runs: "−m:ss" and ".d" (tenths rounded before splitting).
struct TimeTexts {
  std::string main, tenths;
};
TimeTexts time_texts(double seconds);

// Draws the time at (x, 114) in the counter style; the tenths in their own colour.
void draw_time(DisplayList& list, TextEngine& text, double x, double seconds, Rgba color,
               Rgba tenths_color);

// " minor" becomes " min", then " major" becomes " maj".
std::string shorten_key(std::string_view key);

// The live estimate with the clock times (seconds) at which each value appeared.
struct LiveKeyTempo {
  std::optional<std::int64_t> bpm;
  double bpm_at_s = 0;
  std::optional<std::string> key;
  double key_at_s = 0;
  double now_s = 0;
  bool animations_off = false;
};
void draw_live_key_tempo(TextEngine& text, DisplayList& list, double right_edge,
                         const LiveKeyTempo& live);

struct ClipKeyTempo {
  std::optional<std::int64_t> bpm, bpm_alt;
  std::optional<std::string> key, key_alt;
};
void draw_key_tempo(TextEngine& text, DisplayList& list, std::vector<HitRegion>& regions,
                    const FrameView& view, double right_edge, const ClipKeyTempo& clip);

}  // namespace zib
