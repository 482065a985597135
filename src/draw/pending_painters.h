// The context every pane painter of the main view gets, and the panes in the
// frame's drawing order: the list pane (list_pane.cpp), the clip pane
// (clip_pane.cpp) and what floats above them (overlays.cpp). The first-run
// screen, drawn instead of the main view, is in permission_screen.h.
#pragma once

#include <vector>

#include "draw/frame_view.h"
#include "render/display_list.h"
#include "text/text.h"
#include "ui/ui_element.h"

namespace zib {

struct PaneContext {
  DisplayList& list;
  TextEngine& text;
  std::vector<HitRegion>& regions;
  const FrameView& view;
  const PaneLayout& layout;
  bool empty_library = false;  // no clip and no take running or starting
};

// The clip list beside the clip pane: search box, recording pill and rows.
void draw_list_pane(PaneContext& pane);
// The clip pane: counter, timeline with waveform, ruler, chord lane, bottom bar.
void draw_clip_pane(PaneContext& pane);
// The list overlay card of narrow windows, while it is open or closing.
void draw_list_card(PaneContext& pane);
// The source picker, export, share, clip and row menus, in that order.
void draw_popovers_and_menus(PaneContext& pane);
// The toast card with its Undo button.
void draw_toast_card(PaneContext& pane);
// The settings panel over its scrim.
void draw_settings_panel(PaneContext& pane);
// The ring around the focused element.
void draw_focus_ring(PaneContext& pane);
// The overlay shown while files are dragged over the window.
void draw_drop_overlay(PaneContext& pane);

}  // namespace zib
