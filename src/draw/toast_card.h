// The light card that follows an undoable clip action: a title, a detail
// line and an Undo pill; at the bottom of the docked list, else at the top
// right under the top bar.
#pragma once

#include "draw/pending_painters.h"

namespace zib {

// The card's rectangle in this layout.
Rect toast_card_rect(const PaneLayout& layout);

// The card without its entrance motion (the overlays add it).
void draw_toast_card_content(PaneContext& pane, std::string_view toast_text);

}  // namespace zib
