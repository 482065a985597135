// The alert card: the popup window's whole picture, a dark rounded card with a
// wrapped title and body and one or two pill buttons. Laid out from the top-left
// corner of the popup in logical pixels; the card is always 400 px wide and as
// tall as its texts need.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "render/display_list.h"
#include "text/text.h"
#include "ui/ui_element.h"

namespace zib {

inline constexpr double kAlertCardWidthPx = 400;

struct AlertCardInput {
  std::string title, body, first_label;
  std::optional<std::string> second_label;
  std::optional<UiElement> hovered, pressed;  // AlertFirst or AlertSecond
  bool high_contrast = false;
};

// The buttons' widths from left to right: one 352-px button, or two sharing
// 344 px where a label wider than its 172-px half takes what it needs (the
// first label wins when both are long).
std::vector<double> alert_button_widths(TextEngine& text, const AlertCardInput& card);

// Draws the card into `list` and pushes one region per button (AlertFirst, then
// AlertSecond); returns the card's height.
double layout_alert_card(DisplayList& list, TextEngine& text, std::vector<HitRegion>& regions,
                         const AlertCardInput& card);

// A button as the popup's accessibility tree reads it.
struct AlertButtonItem {
  std::string label;
  UiElement element;
  Rect rect;  // logical pixels of the popup
};

// The buttons of the card's regions with their labels; a region of
// AlertSecond counts only when the alert has a second label.
std::vector<AlertButtonItem> alert_button_items(const std::vector<HitRegion>& regions,
                                                const std::string& first_label,
                                                const std::optional<std::string>& second_label);

}  // namespace zib
