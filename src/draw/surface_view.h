// The part of the frame view that the surfaces over the main view read: the
// Source picker's lists and levels, the settings panel's rows, the menus'
// anchors, the toast texts, the focused element and the drop state.
#pragma once

#include "draw/frame_view.h"

namespace zib {

struct AppState;

// Input levels quieter than this count as silence.
inline constexpr float kHeardLevel = 0.003f;

// Fills the surfaces' fields of `v` (sampled after the rest of the view); it
// writes only the picker's level memory.
void sample_surfaces(AppState& app, FrameView& v);

// Whether a surface keeps moving on its own and so needs frames at display
// rate: the picker's playing and level bars, the pulsing "Press keys", the
// first-run screen's breathing bars and its step change.
bool surfaces_animate(const AppState& app, platform::Instant now);

// The selected input's channel-pair label ("Inputs 3–4", "Input 5",
// "Listening…" while no pair is stored) and whether a pair is stored, for an
// input known to have more than two channels; none otherwise.
std::optional<std::pair<std::string, bool>> input_pair_text(const AppState& app,
                                                            const std::string& input_id);

}  // namespace zib
