/*
 * Lays the card out as a fixed header followed by a list of panels chosen by the update phase. The
 * panel list with its heights is computed first by measuring text, and both the reported height
 * and the drawing use that same list, so a window sized from one fits the other. Drawing then goes
 * down the panels, joining each to the one above and adding hit regions as buttons are painted.
 * Measuring and painting of the notes are separate code and must add the same distances.
 */
#include "draw/update_card.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "draw/palette.h"

namespace zib {

namespace {

// Colours of the card (8-bit RGBA).
constexpr Rgba kBackground = rgb8(20, 20, 20);
constexpr Rgba kPanel = rgb8(30, 30, 30);
constexpr Rgba kPrimary = rgb8(230, 226, 218);
constexpr Rgba kSecondary = rgb8(163, 159, 152);
constexpr Rgba kCloseButton = rgb8(39, 39, 39);
constexpr Rgba kCloseHovered = rgb8(47, 47, 47);
constexpr Rgba kButton = rgb8(230, 226, 218);
constexpr Rgba kButtonHovered = rgb8(242, 239, 232);
constexpr Rgba kTrack = rgb8(39, 39, 39);
constexpr Rgba kFill = rgb8(230, 226, 218, 36);
constexpr Rgba kPerforation = rgb8(230, 226, 218, 46);

constexpr TextStyle kTitle{38, 40, -0.015f, false};
constexpr TextStyle kBody{24, 20, 0, false};
constexpr TextStyle kSmall{20, 16, 0, false};

// Text runs from x = 40 to 520. Line counting and drawing both use this width; if they differed,
// panels would be too short or too tall for their text.
constexpr double kWrapPx = 480;
constexpr double kButtonPanelPx = 80;
// The bottom edge of the header panel, where the first joint begins.
constexpr double kHeaderBottomPx = 192;
constexpr double kGapPx = 24;

enum class PanelKind { notes, text, button, progress, status };

struct Panel {
  PanelKind kind;
  double height;
};

double lines(TextEngine& text, std::string_view s, const TextStyle& style) {
  return count_text_lines(text, s, style.size, kWrapPx);
}

// The no-break space keeps "to date" on one line when the message wraps. Any phase other than
// up_to_date gives the error text.
std::string message_text(const UpdateCard& card) {
  return card.phase == UpdatePhase::up_to_date ? std::string("ZIB is up to\u00A0date.")
                                               : card.error_text;
}

// Adds up the distances draw_notes moves by, plus 26 px of padding at the top and bottom. A change
// to the spacing in one has to be made in the other, or the text will not fit its panel.
double notes_height(TextEngine& text, const std::optional<ReleaseNotes>& notes) {
  double n = 0;
  if (notes) {
    if (notes->lead) n += lines(text, *notes->lead, kBody) * kBody.line_height;
    for (const ReleaseNotesSection& section : notes->sections) {
      // 24 px above the section title and 20 px for the title itself.
      n += 44;
      for (const std::string& item : section.items) {
        // An item that measures as zero lines still takes one, as it does when drawn.
        n += std::max(lines(text, item, kBody), 1.0) * kBody.line_height + 8;
      }
    }
    if (notes->closing) n += lines(text, *notes->closing, kSmall) * kSmall.line_height + 24;
    if (notes->plain) n += lines(text, *notes->plain, kBody) * kBody.line_height;
  }
  return 26 + n + 26;
}

std::vector<Panel> panels_of(TextEngine& text, const UpdateCard& card) {
  switch (card.phase) {
    case UpdatePhase::available:
      // Without notes the panel is a fixed 56 px and stays empty.
      return {{PanelKind::notes, card.notes ? notes_height(text, card.notes) : 56},
              {PanelKind::button, kButtonPanelPx}};
    case UpdatePhase::up_to_date:
    case UpdatePhase::error:
      // The 32 px are 16 above the message and 16 below.
      return {{PanelKind::text, lines(text, message_text(card), kBody) * kBody.line_height + 32},
              {PanelKind::button, kButtonPanelPx}};
    case UpdatePhase::downloading:
    case UpdatePhase::installing:
      return {{PanelKind::progress, kButtonPanelPx}};
    case UpdatePhase::checking:
    case UpdatePhase::installer_started:
      return {{PanelKind::status, kButtonPanelPx}};
  }
  // Reached only by a phase value outside the listed ones; the card is then just its header.
  return {};
}

// The header, each panel with the gap above it, and the bottom margin.
double height_of(const std::vector<Panel>& panels) {
  // A card with one 80 px status panel comes to 192 + 80 + 24 + 16 = 312 px.
  double height = kHeaderBottomPx;
  for (const Panel& panel : panels) height += panel.height + kGapPx;
  return height + 16;
}

// Tells which panels get the perforated line in the joint above them.
bool counts_as_button_panel(PanelKind kind) {
  return kind == PanelKind::button || kind == PanelKind::progress || kind == PanelKind::status;
}

bool hovered(const UpdateCard& card, UiKind kind) {
  return card.hovered && card.hovered->kind == kind;
}

void centred_label(DisplayList& list, TextEngine& text, std::string_view label, double top,
                   Rgba color) {
  // Centres in the 496 px between x = 32 and 528: a label 96 px wide starts at x = 232.
  double width = layout_text(text, label, kBody.size, 0, false)->width;
  draw_text_line(list, text, label, (496 - width) / 2 + 32, top + 28, kBody, color, true);
}

// The strip that joins a panel to the one above, with concave ends.
void draw_joint(DisplayList& list, double y0, bool above_button_panel) {
  // The strip is 26 px high for a 24 px gap, so it overlaps each neighbour by 1 px and leaves no
  // seam.
  push_rect_fill(list, kPanel, {40, y0 - 1, 520, y0 + 25});
  // The clip keeps the background-coloured pills below from painting beyond the panels' sides,
  // since they reach from x = -48 to 608. It has to be matched by the PopLayer.
  push_clip_layer(list, 1, {16, y0 - 2, 544, y0 + 26});
  // With a radius of half their height these pills have round ends, which bite into the strip as
  // far as x = 80 and 480 and leave its ends concave.
  push_rounded_rect_fill(list, Affine::identity(), kBackground,
                         RoundedRect::uniform({-48, y0 - 1, 80, y0 + 25}, 13));
  push_rounded_rect_fill(list, Affine::identity(), kBackground,
                         RoundedRect::uniform({480, y0 - 1, 608, y0 + 25}, 13));
  list.commands.emplace_back(PopLayer{});
  if (above_button_panel) {
    // Makes 37 marks, each 2 px square, all within the strip's narrowest part.
    for (double x = 96; x <= 456; x += 10)
      push_rect_fill(list, kPerforation, {x, y0 + 11, x + 2, y0 + 13});
  }
}

double draw_notes(DisplayList& list, TextEngine& text, const ReleaseNotes& notes, double y,
                  Rgba secondary) {
  // Captures y by reference, so each call draws at the current position and moves it past the
  // text.
  auto wrapped = [&](std::string_view s, const TextStyle& style, Rgba color) {
    draw_wrapped_text(text, list, s, 40, y, kWrapPx, style.size, style.line_height, color);
    y += lines(text, s, style) * style.line_height;
  };
  if (notes.lead) wrapped(*notes.lead, kBody, kPrimary);
  for (const ReleaseNotesSection& section : notes.sections) {
    y += 24;
    draw_text_line(list, text, section.title, 40, y, kSmall, secondary, false);
    y += 20;
    for (const std::string& item : section.items) {
      y += 8;
      draw_wrapped_text(text, list, item, 40, y, kWrapPx, kBody.size, kBody.line_height, kPrimary);
      y += std::max(lines(text, item, kBody), 1.0) * kBody.line_height;
    }
  }
  if (notes.closing) {
    y += 24;
    wrapped(*notes.closing, kSmall, secondary);
  }
  if (notes.plain) wrapped(*notes.plain, kBody, kPrimary);
  return y;
}

void draw_button_panel(DisplayList& list, TextEngine& text, const UpdateCard& card, double top,
                       std::vector<HitRegion>& regions) {
  // The button is 48 px high inside the 80 px panel, so the radius of 24 rounds its ends fully.
  Rect button{32, top + 16, 528, top + 64};
  Rgba fill = hovered(card, UiKind::UpdateButton) ? kButtonHovered : kButton;
  push_rounded_rect_fill(list, Affine::identity(), fill, RoundedRect::uniform(button, 24));
  centred_label(list, text, update_button_label(card.phase), top, kBackground);
  regions.push_back(
      {button.x0, button.y0, button.x1, button.y1, UiElement::of(UiKind::UpdateButton)});
}

void draw_progress_panel(DisplayList& list, TextEngine& text, const UpdateCard& card, double top) {
  RoundedRect track = RoundedRect::uniform({32, top + 16, 528, top + 64}, 24);
  push_rounded_rect_fill(list, Affine::identity(), kTrack, track);
  // Unknown or non-finite progress draws an empty track, and values outside 0 to 1 are clamped so
  // the fill stays within it.
  double p = card.progress_known && std::isfinite(card.progress)
                 ? std::clamp(card.progress, 0.0, 1.0)
                 : 0.0;
  if (p > 0) {
    // Clipping to the track's shape rounds the fill's left end while its leading edge stays
    // straight. At 0.25 the fill is 124 px wide and ends at x = 156.
    list.commands.emplace_back(PushLayer{rounded_rect_path(track), list.current, 1});
    push_rect_fill(list, kFill, {32, top + 16, 496 * p + 32, top + 64});
    list.commands.emplace_back(PopLayer{});
  }
  std::string label = card.phase == UpdatePhase::downloading
                          ? downloading_label(card.progress_known, card.progress)
                          : std::string("Preparing");
  centred_label(list, text, label, top, kPrimary);
}

void draw_status_panel(DisplayList& list, TextEngine& text, const UpdateCard& card, double top) {
  std::string_view label =
      card.phase == UpdatePhase::checking ? "Checking for updates" : "Installing";
  double width = draw_text_line(list, text, label, 40, top + 28, kBody, kPrimary, false);
  // One cycle lasts 1.4 s: the dot is at full opacity at 0 s, down to 0.2 at 0.7 s, and back
  // again.
  double pulse = 0.5 + 0.5 * std::cos(2 * std::numbers::pi * card.elapsed_s / 1.4);
  double opacity = 0.2 + 0.8 * pulse;
  Rgba dot = kPrimary;
  dot.a = static_cast<float>(dot.a * opacity);
  // The dot follows the label, its centre 11 px past the measured text width.
  push_circle(list, dot, {40 + width + 11, top + 40}, 3);
}

}  // namespace

// Measures without drawing, so it can be called before there is a display list.
double update_card_height(TextEngine& text, const UpdateCard& card) {
  return height_of(panels_of(text, card));
}

double draw_update_window(DisplayList& list, TextEngine& text, const UpdateCard& card,
                          bool high_contrast, std::vector<HitRegion>& regions) {
  const std::vector<Panel> panels = panels_of(text, card);
  const double height = height_of(panels);
  const Rgba secondary = high_contrast ? kPrimary : kSecondary;
  const Rgba hairline = rgb8(230, 226, 218, high_contrast ? 255 : 26);

  push_rect_fill(list, kBackground, {0, 0, update_card_width_px, height});
  push_rect_fill(list, hairline, {0, 71, update_card_width_px, 72});

  // Header.
  push_rounded_rect_fill(list, Affine::identity(), kPanel,
                         RoundedRect::uniform({16, 88, 544, 192}, 24));
  // The width check also prevents a division by zero in the scale below.
  if (card.icon && card.icon->width() > 0) {
    // One factor serves both axes, so the icon keeps its proportions; 89.476 px is its drawn
    // width.
    double s = 89.476 / card.icon->width();
    Image image;
    image.image = card.icon;
    image.sampler.quality = ImageQuality::High;
    image.rect = {0, 0, double(card.icon->width()), double(card.icon->height())};
    // The image takes its own transform, so the list's current one is multiplied in here to place
    // the icon along with the rest of the card.
    image.transform = list.current * Affine{s, 0, 0, s, 23.262, 95.262};
    list.commands.emplace_back(std::move(image));
  }
  draw_text_line(list, text, "ZIB " + card.version_text, 120, 108, kTitle, kPrimary, false);
  draw_text_line(list, text, card.version_line, 120, 152, kSmall, secondary, false);
  // In the other phases the card has no close button and no region for one.
  if (card.phase == UpdatePhase::checking || card.phase == UpdatePhase::available ||
      card.phase == UpdatePhase::downloading) {
    Rgba fill = hovered(card, UiKind::UpdateClose) ? kCloseHovered : kCloseButton;
    push_circle(list, fill, {514, 126}, 14);
    StrokeStyle stroke;
    stroke.width = 1.5;
    const PathElement a[] = {PathElement::move_to({508, 120}), PathElement::line_to({520, 132})};
    const PathElement b[] = {PathElement::move_to({520, 120}), PathElement::line_to({508, 132})};
    push_stroke_path(list, stroke, kPrimary, a);
    push_stroke_path(list, stroke, kPrimary, b);
    // The region is the square around the 14 px circle. It is pushed before the panels, so Close
    // comes ahead of the main button in the list of regions.
    regions.push_back({500, 112, 528, 140, UiElement::of(UiKind::UpdateClose)});
  }

  double y0 = kHeaderBottomPx;
  for (const Panel& panel : panels) {
    // Drawn before its panel, which then covers the joint's lower overlap.
    draw_joint(list, y0, counts_as_button_panel(panel.kind));
    const double top = y0 + kGapPx;
    push_rounded_rect_fill(
        list, Affine::identity(), kPanel,
        RoundedRect::uniform({16, top, 544, top + panel.height}, std::min(panel.height / 2, 24.0)));
    switch (panel.kind) {
      case PanelKind::notes:
        if (card.notes) draw_notes(list, text, *card.notes, top + 26, secondary);
        break;
      case PanelKind::text:
        draw_wrapped_text(text, list, message_text(card), 40, top + 16, kWrapPx, kBody.size,
                          kBody.line_height, kPrimary);
        break;
      case PanelKind::button:
        draw_button_panel(list, text, card, top, regions);
        break;
      case PanelKind::progress:
        draw_progress_panel(list, text, card, top);
        break;
      case PanelKind::status:
        draw_status_panel(list, text, card, top);
        break;
    }
    // The next joint starts at this panel's bottom edge.
    y0 = top + panel.height;
  }
  return height;
}

// Regions of other kinds are skipped, so the list may hold more than this card's. The phase must
// be the one the card was drawn with, or the label read out will differ from the one shown.
std::vector<AlertButtonItem> update_button_items(const std::vector<HitRegion>& regions,
                                                 UpdatePhase phase) {
  std::vector<AlertButtonItem> items;
  for (const HitRegion& r : regions) {
    if (r.element.kind == UiKind::UpdateClose) {
      items.push_back({"Close", r.element, {r.x0, r.y0, r.x1, r.y1}});
    } else if (r.element.kind == UiKind::UpdateButton) {
      items.push_back(
          {std::string(update_button_label(phase)), r.element, {r.x0, r.y0, r.x1, r.y1}});
    }
  }
  return items;
}

}  // namespace zib
