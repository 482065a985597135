#include "draw/pending_painters.h"

namespace zib {

void draw_permission_screen(PaneContext&) {}   // cards, breathing bars, texts, the button
void draw_popovers_and_menus(PaneContext&) {}  // source picker, export, share, clip, row menus
void draw_toast_card(PaneContext&) {}          // the light card with its Undo pill
void draw_settings_panel(PaneContext&) {}      // scrim and the 480-px settings card
void draw_focus_ring(PaneContext&) {}          // a 1-px ring 3.5 px outside the focused region
void draw_drop_overlay(PaneContext&) {}        // "Drop to analyze" over a dark veil

}  // namespace zib
