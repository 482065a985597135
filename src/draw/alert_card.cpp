/*
 * Lays the card out from top to bottom in one pass: it counts the wrapped lines of both texts,
 * derives every vertical position from them, then paints the panel, the texts and the buttons.
 * Each button is drawn and recorded as a hit region from the same rectangle, so what is seen and
 * what is clicked agree. alert_button_items later turns those regions back into labelled items for
 * accessibility.
 */
#include "draw/alert_card.h"

#include <algorithm>
#include <cmath>

#include "draw/palette.h"

namespace zib {

namespace {

constexpr double kMarginPx = 24;
constexpr double kTextWidthPx = kAlertCardWidthPx - 2 * kMarginPx;
constexpr float kTitleSizePx = 20;
constexpr double kTitleLinePx = 24;
constexpr float kBodySizePx = 16;
constexpr double kBodyLinePx = 19.2;
constexpr double kTitleGapPx = 8;
constexpr double kButtonsGapPx = 24;
constexpr double kButtonHeightPx = 48;
constexpr double kButtonSpacingPx = 8;
constexpr float kLabelSizePx = 16;
// Two halves and the spacing fill the text width exactly: 2 * 172 + 8 = 352 = 400 - 2 * 24.
constexpr double kHalfButtonPx = 172;
constexpr double kBothButtonsPx = 2 * kHalfButtonPx;
constexpr double kLabelPaddingPx = 40;

double label_width(TextEngine& text, const std::string& label) {
  return layout_text(text, label, kLabelSizePx, 0, false)->width;
}

// Half the shorter side caps the radius, so a 48 px high button at least as wide gets 24 and ends
// in full half circles.
double corner_radius(double w, double h) {
  return std::min(24.0, std::min(w, h) / 2);
}

struct ButtonLook {
  Rgba fill, hover_fill, label;
};
constexpr ButtonLook kFirstLook{TEXT, LIGHT_HOVER, INK_ON_LIGHT};
constexpr ButtonLook kSecondLook{SURFACE, SURFACE_HOVER, TEXT};

}  // namespace

std::vector<double> alert_button_widths(TextEngine& text, const AlertCardInput& card) {
  if (!card.second_label) return {kTextWidthPx};
  const double w1 = label_width(text, card.first_label) + kLabelPaddingPx;
  // The two widths add up to 344 in every case. A first label of 160 px needs 200, which leaves
  // 144 for the second button, whose own label is then not measured.
  if (w1 > kHalfButtonPx) return {w1, kBothButtonsPx - w1};
  const double w2 = label_width(text, *card.second_label) + kLabelPaddingPx;
  if (w2 > kHalfButtonPx) return {kBothButtonsPx - w2, w2};
  return {kHalfButtonPx, kHalfButtonPx};
}

double layout_alert_card(DisplayList& list, TextEngine& text, std::vector<HitRegion>& regions,
                         const AlertCardInput& card) {
  // Size and width here must equal those passed to draw_wrapped_text below; otherwise the counted
  // lines differ from the drawn ones and the body or buttons land in the wrong place.
  const std::uint32_t title_lines = count_text_lines(text, card.title, kTitleSizePx, kTextWidthPx);
  const std::uint32_t body_lines = count_text_lines(text, card.body, kBodySizePx, kTextWidthPx);
  const double body_top = title_lines * kTitleLinePx + kMarginPx + kTitleGapPx;
  // The body's height is kept to half pixels so the buttons stay crisp.
  const double body_height = std::round(body_lines * kBodyLinePx * 2) / 2;
  // With a one-line title and a two-line body, body_top is 24 + 24 + 8 = 56, the body's 38.4 px
  // become 38.5, the buttons span 118.5 to 166.5 and the card is 190.5 px high.
  const double buttons_top = body_top + body_height + kButtonsGapPx;
  const double buttons_bottom = buttons_top + kButtonHeightPx;
  const double height = buttons_bottom + kMarginPx;

  push_rounded_rect_fill(
      list, Affine::identity(), PANEL,
      RoundedRect::uniform({0, std::min(0.0, height), kAlertCardWidthPx, std::max(0.0, height)},
                           corner_radius(kAlertCardWidthPx, std::abs(height))));
  draw_wrapped_text(text, list, card.title, kMarginPx, kMarginPx, kTextWidthPx, kTitleSizePx,
                    kTitleLinePx, TEXT);
  draw_wrapped_text(text, list, card.body, kMarginPx, body_top, kTextWidthPx, kBodySizePx,
                    kBodyLinePx, secondary_text(card.high_contrast));

  // A fixed sample with a capital and a descender sets the height, so both labels share one
  // baseline whatever letters they contain. It is centred in a 20 px band that starts 14 px below
  // the button's top, which is the middle of 48 px.
  const SharedLayout reference = layout_text(text, "Ag", kLabelSizePx, 0, false);
  const double ag_height = reference->lines.empty() ? 0 : reference->lines.front().height;
  const double label_top = buttons_top + 14 + (20 - ag_height) / 2;
  const std::vector<double> widths = alert_button_widths(text, card);
  double x = kMarginPx;
  for (std::size_t i = 0; i < widths.size(); ++i) {
    const double w = widths[i];
    const bool first = i == 0;
    const UiElement element = UiElement::of(first ? UiKind::AlertFirst : UiKind::AlertSecond);
    // The widths hold a second entry only when second_label is set, and this dereference depends
    // on that.
    const std::string& label = first ? card.first_label : *card.second_label;
    const ButtonLook& look = first ? kFirstLook : kSecondLook;
    const bool hovered = card.hovered && element_eq(*card.hovered, element);
    const bool pressed = card.pressed && element_eq(*card.pressed, element);
    const Rect rect{x, buttons_top, x + w, buttons_bottom};
    // A held button dims like the main window's buttons do.
    if (pressed) push_clip_layer(list, 0.7f, {rect.x0 - 1, rect.y0 - 1, rect.x1 + 1, rect.y1 + 1});
    push_rounded_rect_fill(list, Affine::identity(), hovered ? look.hover_fill : look.fill,
                           RoundedRect::uniform(rect, corner_radius(w, kButtonHeightPx)));
    const double label_left = x + (w - label_width(text, label)) / 2;
    // Drawn twice, a hair apart, for a bold label in the one embedded weight.
    draw_text(text, list, label, label_left, label_top, kLabelSizePx, 0, false, look.label);
    draw_text(text, list, label, label_left + 0.15, label_top, kLabelSizePx, 0, false, look.label);
    // Must run under the same condition as the push above, or the layer stack becomes unbalanced
    // for whatever is drawn next.
    if (pressed) list.commands.emplace_back(PopLayer{});
    regions.push_back({rect.x0, rect.y0, rect.x1, rect.y1, element});
    // With equal halves the second button starts at 24 + 172 + 8 = 204 and ends at 376, the right
    // margin.
    x += w + kButtonSpacingPx;
  }
  return height;
}

std::vector<AlertButtonItem> alert_button_items(const std::vector<HitRegion>& regions,
                                                const std::string& first_label,
                                                const std::optional<std::string>& second_label) {
  std::vector<AlertButtonItem> items;
  for (const HitRegion& r : regions) {
    // The regions carry no text, so the labels come from the caller and are matched by kind;
    // regions of other kinds are passed over.
    if (r.element.kind == UiKind::AlertFirst) {
      items.push_back({first_label, r.element, {r.x0, r.y0, r.x1, r.y1}});
    } else if (r.element.kind == UiKind::AlertSecond && second_label) {
      items.push_back({*second_label, r.element, {r.x0, r.y0, r.x1, r.y1}});
    }
  }
  return items;
}

}  // namespace zib
