// The export menu (copy, export, the chord exports and the audio format) and
// the share menu (the clip's title and length, share targets, "Show in
// Explorer" and the format), both standing above their buttons, which they
// draw again above their dimming.
#pragma once

#include <string>

#include "draw/pending_painters.h"

namespace zib {

// The share menu's length text: whole seconds of the trimmed clip as "m:ss".
std::string share_length_text(double duration_s, double in_f, double out_f);

void draw_export_menu(PaneContext& pane);
void draw_share_menu(PaneContext& pane);

}  // namespace zib
