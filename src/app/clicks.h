// The click dispatcher: every pressable element of the main window ends in
// `activate_element`, for a click, Enter or Space on the focused element, a
// named command or a screen reader's Click.
#pragma once

#include "platform/event_loop.h"
#include "state/app_state.h"
#include "ui/ui_element.h"

namespace zib {

void activate_element(AppState& app, platform::EventLoop& loop, UiElement element);

}  // namespace zib
