// The accessibility trees: the main window's, derived from the last frame's
// hit regions (one node per labelled element, grouped under the window, the
// clip list and the chords, plus the status and silent-take texts), and the
// small dialog tree of a popup card.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "draw/alert_card.h"
#include "platform/accessibility.h"
#include "state/app_state.h"
#include "ui/ui_element.h"

namespace zib {

// Fixed ids of the structural nodes; element ids never meet them.
inline constexpr std::uint64_t kA11yWindowNode = 1;
inline constexpr std::uint64_t kA11yClipListNode = 2;
inline constexpr std::uint64_t kA11yStatusNode = 3;
inline constexpr std::uint64_t kA11ySilentNode = 4;
inline constexpr std::uint64_t kA11yChordsNode = 5;

// The whole tree of the main window's last frame; refills `app.a11y.nodes`.
platform::A11yTree build_a11y_tree(AppState& app, double scale);

// Reading order: the top bar, the list, the clip pane, its buttons, the rest;
// within a group by rows 4 px apart, then left to right.
bool a11y_reading_order_less(const HitRegion& a, const HitRegion& b);

// A dialog (node 1) with its body text (node 3, when not empty) and buttons.
platform::A11yTree build_popup_tree(const std::string& title,
                                    const std::optional<std::string>& body,
                                    const std::vector<AlertButtonItem>& items, double scale);

}  // namespace zib
