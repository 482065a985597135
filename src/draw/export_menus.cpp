/*
 * Draws the two menus that open above the bottom bar's Export and Share buttons. Both keep one
 * order: dim the window and cover it with a hit region, draw the button again on top of the
 * dimming, place a card of fixed size 8 px above it, then walk y down the card, adding rows,
 * hairlines and the format picker. Labels and hover state come from the frame view, and the rows'
 * hit regions carry the elements that identify them.
 */
#include "draw/export_menus.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/numeric.h"
#include "draw/bottom_bar.h"
#include "draw/frame_builder.h"
#include "draw/helpers.h"
#include "draw/palette.h"
#include "draw/popover_card.h"

namespace zib {

namespace {

constexpr std::string_view kFormatNames[] = {"WAV", "MP3", "AIFF", "M4A"};

// An index past the table reads as the last format, so the lookup stays inside the array.
std::string_view format_name(std::size_t index) {
  return kFormatNames[std::min<std::size_t>(index, 3)];
}

struct BottomRow {
  double y = 0;
  bool narrow = false;
};

// The bottom bar's line and whether the clip pane is too narrow for hints.
BottomRow bottom_row(const PaneContext& pane) {
  const double w = pane.layout.width;
  // A 1200 px window with the list docked has pane_left 456 and 680 px left, so hints show; at
  // 1000 px pane_left is 380 and 556 px remain, which is narrow.
  return {pane.view.height - 90, (w - 32) - (pane.layout.pane_left + 32) < 620};
}

void draw_scrim(PaneContext& pane) {
  const double w = pane.view.width, h = pane.view.height;
  push_rect_fill(pane.list, SCRIM, {0, 0, w, h});
  pane.regions.push_back({0, 0, w, h, UiElement::of(UiKind::Scrim)});
}

// The Export button as the clip pane draws it: its width holds whichever
// label flashes on it.
Rect draw_export_button(PaneContext& pane, const BottomRow& row) {
  const FrameView& v = pane.view;
  // hint_text may view this string, so it has to live until draw_button returns.
  const std::string shortcut = shortcut_label("\u2318E");
  const std::string_view hint_text = v.handout_percent ? *v.handout_percent : shortcut;
  const std::optional<std::string_view> hint =
      row.narrow ? std::nullopt : std::optional<std::string_view>(hint_text);
  // The width is taken from the shortcut even while a percentage is shown in its place, so the
  // button does not follow the changing digits.
  return draw_button(pane.list, pane.text, pane.regions, v, UiElement::of(UiKind::Export),
                     pane.layout.width - 32, row.y, true,
                     v.export_flash ? *v.export_flash : "Export", hint, ButtonStyle::Dark, 12,
                     export_button_width(pane.text, row.narrow ? "" : shortcut));
}

void draw_share_row(PaneContext& pane, double x0, double x1, double y, std::string_view label,
                    const UiElement& element) {
  const bool hovered = pane.view.hovered && element_eq(*pane.view.hovered, element);
  // Hovering moves the label by 3 px but leaves the hit region where it is, so the row cannot slip
  // from under the pointer.
  draw_label(pane.list, pane.text, label, x0 + 16 + (hovered ? 3 : 0), y + 9, STYLE_ROW,
             hovered ? TEXT : TEXT_SECONDARY, true);
  pane.regions.push_back({x0, y, x1, y + 40, element});
}

}  // namespace

std::string share_length_text(double duration_s, double in_f, double out_f) {
  // The small addition keeps a product such as 6.9999999 from being cut to 6. A trimmed length of
  // 125.6 s gives "2:05", and an end before the start gives "0:00".
  const double whole = std::max(std::floor((out_f - in_f) * duration_s + 0.000001), 0.0);
  const auto s = sat_cast<std::int64_t>(whole);
  return fmt::format("{}:{:02}", s / 60, s % 60);
}

void draw_export_menu(PaneContext& pane) {
  const FrameView& v = pane.view;
  DisplayList& list = pane.list;
  const BottomRow row = bottom_row(pane);
  draw_scrim(pane);
  const Rect button = draw_export_button(pane, row);
  // The height of 250 is tied to the steps of y below: 8 + 40 + 17 + 3 x 40 + 17 puts the format
  // picker 202 px down and leaves 48 px for it and the margin. A further row needs 40 px more
  // here.
  const Rect card{button.x1 - 308, button.y0 - 8 - 250, button.x1, button.y0 - 8};
  draw_popover_card(list, card);

  const double x0 = card.x0 + 8, x1 = card.x1 - 8;
  double y = card.y0 + 8;
  // Captures y by reference and moves it on, so the order of the calls is the order on the card.
  auto menu_row = [&](std::string_view label, std::string_view hint,
                      const std::optional<UiElement>& element) {
    draw_menu_row(list, pane.text, pane.regions, v, x0, x1, y, label, hint, element);
    y += 40;
  };
  menu_row("Copy audio", shortcut_label("\u2318C"), UiElement::of(UiKind::ExportCopy));
  draw_hairline(list, card.x0, card.x1, y + 8);
  y += 17;
  const std::string_view format = format_name(v.export_format_index);
  menu_row("Export audio", format, UiElement::of(UiKind::ExportAudio));
  const std::string both = fmt::format("{} + MID", format);
  // Without hints the two rows keep their places and carry no element, so the card's height is the
  // same in both cases.
  if (v.midi_hints) {
    menu_row("Export chords as MIDI", v.midi_hints->first, UiElement::of(UiKind::ExportMidi));
    menu_row("Export audio and MIDI", v.midi_hints->second, UiElement::of(UiKind::ExportBoth));
  } else {
    menu_row("Export chords as MIDI", "No chords", std::nullopt);
    menu_row("Export audio and MIDI", both, std::nullopt);
  }
  draw_hairline(list, card.x0, card.x1, y + 8);
  draw_format_picker(list, pane.text, pane.regions, v, x0, x1, y + 17, v.export_format_index);
}

void draw_share_menu(PaneContext& pane) {
  const FrameView& v = pane.view;
  // Returns before the dimming, so a missing or outdated selection draws nothing at all and the
  // indexing below stays in range.
  if (!v.selected || *v.selected >= v.clips.size()) return;
  const Recording& clip = v.clips[*v.selected];
  DisplayList& list = pane.list;
  TextEngine& text = pane.text;
  const BottomRow row = bottom_row(pane);
  draw_scrim(pane);

  // The Share button stands left of the Export button, whose width it takes
  // from the label the Export button shows now.
  const std::string shortcut = shortcut_label("\u2318E");
  const std::string export_label = v.export_flash ? *v.export_flash : "Export";
  // Adds up 20 px of padding on both sides, the label, and in a wide pane the shortcut with a 12
  // px gap. This repeats the button's own measure and has to change with it, or the Share button
  // and its card shift sideways.
  const double export_natural = text_width(text, export_label, STYLE_BODY) + 20 +
                                (row.narrow ? 0 : text_width(text, shortcut, STYLE_BODY) + 12) + 20;
  const double export_w =
      std::max(export_natural, export_button_width(text, row.narrow ? "" : shortcut));
  const double gap = row.narrow ? 6 : 8;
  // Room for the wider of the two labels keeps the right-aligned button's left edge in place when
  // its text changes.
  const double share_min = std::max(text_width(text, "Preparing", STYLE_BODY) + 40,
                                    text_width(text, "Share", STYLE_BODY) + 40);
  const Rect button = draw_button(list, text, pane.regions, v, UiElement::of(UiKind::Share),
                                  (v.width - 32) - export_w - gap, row.y, true, "Share",
                                  std::nullopt, ButtonStyle::Dark, 12, share_min);
  // As in the export menu the height follows the rows: the picker starts 299 px down and 48 px
  // remain of the 347.
  const Rect card{button.x1 - 296, button.y0 - 8 - 347, button.x1, button.y0 - 8};
  draw_popover_card(list, card);

  const double x0 = card.x0 + 8, x1 = card.x1 - 8;
  double y = card.y0 + 8;
  const std::string length = share_length_text(clip.duration, clip.in_f, clip.out_f);
  const double length_w = text_width(text, length, STYLE_BODY);
  // The length is measured first and shown whole; the title gets what is left of the 280 px row
  // after 32 px of padding, the length and a 12 px gap.
  const std::string title =
      ellipsize_text(text, clip.title, STYLE_BODY, x1 - x0 - 32 - length_w - 12);
  draw_label(list, text, title, x0 + 16, y + 10, STYLE_BODY, TEXT_SECONDARY, false);
  draw_right_aligned(list, text, length, x1 - 16, y + 10, STYLE_BODY, TEXT_SECONDARY);
  y += 40;
  draw_hairline(list, card.x0, card.x1, y + 8);
  y += 17;
  static constexpr std::string_view targets[] = {"AirDrop", "Mail", "Messages", "Notes"};
  // The position in targets becomes the element's index, so reordering the names changes which
  // index a click on them carries.
  for (std::size_t i = 0; i < 4; ++i, y += 40)
    draw_share_row(pane, x0, x1, y, targets[i], UiElement::indexed(UiKind::ShareItem, i));
  draw_hairline(list, card.x0, card.x1, y + 8);
  y += 17;
  draw_share_row(pane, x0, x1, y, "Show in Explorer", UiElement::of(UiKind::ShareFinder));
  y += 40;
  draw_hairline(list, card.x0, card.x1, y + 8);
  draw_format_picker(list, text, pane.regions, v, x0, x1, y + 17, v.share_format_index);
}

}  // namespace zib
