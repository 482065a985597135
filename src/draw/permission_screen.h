// The first-run screen (496 x 644): a band of 76 breathing bars, two dark
// cards joined by a perforated seam, a headline with three steps and one large
// button, for the three steps: asking to listen to the sound server, saying
// that no sound server answered, and ready.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "draw/palette.h"
#include "platform/event_loop.h"
#include "render/display_list.h"
#include "state/first_run_state.h"
#include "text/text.h"
#include "ui/ui_element.h"

namespace zib {

struct PermissionBar {
  double height = 0;
  Rgba color;
};

// Bar i (0..75) of the band at `time_s`: state 0 dim and breathing, 1 flat
// (2 px), 2 bright and breathing; `still` keeps the base heights.
PermissionBar permission_bar(int state, std::size_t i, double time_s, bool still);

struct PermissionTexts {
  std::string_view headline1, headline2, line1, line2, line3;
};
// The texts of a step (0, 1 or 2).
const PermissionTexts& permission_texts(int step);
// The button's label: the step's, or "Opening…" once the last step's button was pressed.
std::string_view permission_button_label(int step, bool opening);

// The headline at y and y + 38, the three steps below with hairlines between.
void draw_permission_texts(DisplayList& list, TextEngine& text, const PermissionTexts& texts,
                           double y);

struct PermissionScreen {
  int step = 0;
  bool probing = false;  // the button is dimmed and cannot be pressed
  bool opening = false;
  bool hovered_button = false;
  double time_s = 0;  // since the application started
  bool animations_on = true;
  bool high_contrast = false;
  platform::Instant now{};
};

// Draws the screen; stamps the step tracking in `tracking` first.
void draw_permission_screen(DisplayList& list, TextEngine& text, std::vector<HitRegion>& regions,
                            const PermissionScreen& screen, FirstRunState& tracking);

}  // namespace zib
