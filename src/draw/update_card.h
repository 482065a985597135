// The update window's single card: a header with the icon, the version title
// and the line about the installed version, then panels joined by perforated
// strips: release notes with "Install update", a message with "Done", download
// progress, or a pulsing status line. 560 logical pixels wide; the height
// follows the content.
#pragma once

#include <vector>

#include "draw/alert_card.h"
#include "render/display_list.h"
#include "text/text.h"
#include "ui/ui_element.h"
#include "update/update_view.h"

namespace zib {

inline constexpr double update_card_width_px = 560;

// The card's height for its content (what `draw_update_window` returns).
double update_card_height(TextEngine& text, const UpdateCard& card);

// Draws the card at the list's origin, pushes the regions of its close button
// and its main button, and returns its height.
double draw_update_window(DisplayList& list, TextEngine& text, const UpdateCard& card,
                          bool high_contrast, std::vector<HitRegion>& regions);

// The card's buttons as a screen reader sees them: "Close" and the main
// button with its label for the phase, in the order of the regions.
std::vector<AlertButtonItem> update_button_items(const std::vector<HitRegion>& regions,
                                                 UpdatePhase phase);

}  // namespace zib
