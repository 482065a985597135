// The pointer over the main window: hover and cursor, clicks against drags,
// the trim, selection, navigator and zoom-row gestures, context menus, the
// wheel and pinch, and the start of a clip dragged out.
#pragma once

#include <cstddef>

#include "platform/event_loop.h"
#include "platform/window.h"
#include "state/app_state.h"

namespace zib {

// Presses, releases, moves, the pointer leaving, the wheel (and pinch) of the main window.
void on_pointer_event(AppState& app, platform::EventLoop& loop, const platform::WindowEvent& e);

// The handlers behind it; each reads `app.pointer_x`/`pointer_y` (logical
// pixels) and the last frame's regions.
void on_pointer_down(AppState& app);
void on_pointer_move(AppState& app);
void on_pointer_up(AppState& app, platform::EventLoop& loop);
// A right click, a Ctrl+click on a row or the clip, or a screen reader's
// ShowContextMenu: the row menu or the clip menu opens at the pointer.
void on_context_click(AppState& app);
// A wheel step of (dx, dy), in lines or logical pixels, positive toward the
// left and the top: sideways over a zoomed clip it pans, else the list scrolls.
void on_wheel(AppState& app, double dx, double dy, bool lines);
// A touchpad pinch step: the zoom changes by the factor 1 + delta.
void on_pinch(AppState& app, double delta);

// Whether the topmost element under the pointer belongs to the selected
// clip's view (the waveform, its chords or a trim handle).
bool pointer_over_waveform(const AppState& app);
// Asks for the row's render for a drag; the drag starts once it is there.
void start_drag_out(AppState& app, std::size_t row);

platform::PointerShape cursor_for(const std::optional<UiElement>& element);

}  // namespace zib
