// The click dispatcher: every pressable element of the main window ends in
// `activate_element`, for a click, Enter or Space on the focused element, a
// named command or a screen reader's Click.
#pragma once

#include <cstddef>
#include <optional>

#include "platform/event_loop.h"
#include "platform/window.h"
#include "state/app_state.h"
#include "ui/ui_element.h"

namespace zib {

void activate_element(AppState& app, platform::EventLoop& loop, UiElement element);

// Selects clip row `index` (a library index) and scrolls the list to it.
void select_row(AppState& app, std::size_t index);
// Scrolls the clip list (when the main window exists) so that row `index` shows.
void scroll_list_to_row(AppState& app, std::size_t index);
// Shows or hides the clip list (the list card in narrow windows).
void toggle_clip_list(AppState& app);
// Play and Pause of the selected clip, or pause and resume of a running take.
void play_or_pause(AppState& app);
// Auto-trim on or off; the selected clip's trim follows its silence marks.
void toggle_auto_trim(AppState& app, bool on);
// Moves the selected clip to the Deleted folder.
void delete_clip(AppState& app);
// A click on a chord: a single click plays its span after 250 ms, a second
// click within that time trims the clip to the first click's chord.
void play_chord(AppState& app, std::size_t chord_index);
// Starts editing the selected clip's title, the whole title selected.
void begin_rename(AppState& app);
// The chord of cell `cell` of the chord lane as the last frame laid it out
// (the summary row of a lane whose chips are too narrow); none for a gap.
std::optional<std::size_t> chord_lane_cell(AppState& app, std::size_t cell);

}  // namespace zib
