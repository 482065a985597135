/*
 * Draws the picker for what gets recorded: the computer's sound, whole or from one app, and below
 * it the microphones and inputs. draw_inputs_popover lays down the scrim, then the Source button,
 * whose rectangle positions the card, then the rows from top to bottom with one running y. The
 * card is drawn before its rows, so source_picker_height has to predict exactly how far that y
 * will travel. The helpers draw one header, row or set of bars each, and the clickable ones push
 * their own region.
 */
#include "draw/source_picker.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "draw/helpers.h"
#include "draw/palette.h"
#include "draw/popover_card.h"

namespace zib {

namespace {

constexpr double kCardWidth = 296;
constexpr double kBarWidth = 1.5;

// A section header: the label and "On"/"Off"; the whole header toggles.
void draw_toggle(PaneContext& pane, double x0, double x1, double y, std::string_view label, bool on,
                 UiKind kind) {
  const UiElement element = UiElement::of(kind);
  const bool hovered = pane.view.hovered && element_eq(*pane.view.hovered, element);
  draw_label(pane.list, pane.text, label, x0 + 16, y + 7.5, STYLE_SMALL,
             hovered ? TEXT : TEXT_SECONDARY, false);
  draw_right_aligned(pane.list, pane.text, on ? "On" : "Off", x1 - 16, y + 7.5, STYLE_SMALL,
                     on || hovered ? TEXT : TEXT_SECONDARY);
  pane.regions.push_back({x0, y, x1, y + 32, element});
}

// A 40-px choice; disabled rows are dimmed but stay clickable. The label is
// cut to the row, and short of `trailing_x0` where bars or a text stand at
// the row's right end.
void draw_picker_row(PaneContext& pane, double x0, double x1, double y, std::string_view label,
                     bool selected, bool enabled, const UiElement& element,
                     std::optional<double> trailing_x0 = std::nullopt) {
  // A selected row whose section is off gets no pill and the disabled colour, though the choice
  // itself is kept.
  if (selected && enabled)
    push_rounded_rect_fill(
        pane.list, Affine::identity(), SELECTED_TINT,
        RoundedRect::uniform({x0, y, x1, y + 40}, std::min(20.0, (x1 - x0) / 2)));
  const RowHover h = row_hover(pane.view, element);
  Rgba base = TEXT_DISABLED;
  double shift = h.shift_px;
  if (selected && enabled) {
    base = TEXT;
    // The selected row does not slide when hovered.
    shift = 0;
  } else if (enabled) {
    base = TEXT_SECONDARY;
  }
  double room = x1 - x0 - 32;
  // Leaves 8 px before whatever stands at the right. In the 280-px rows a label has 248 px, or
  // 229.5 beside the bars, less the hover shift.
  if (trailing_x0) room = std::min(room, *trailing_x0 - 8 - (x0 + 16 + shift));
  const std::string shown = ellipsize_text(pane.text, label, STYLE_ROW, room);
  draw_label(pane.list, pane.text, shown, x0 + 16 + shift, y + 9, STYLE_ROW,
             lerp_color(base, TEXT, h.t), true);
  pane.regions.push_back({x0, y, x1, y + 40, element});
}

// The leftmost bar's left edge in a card whose right edge is `right`.
double bars_left(double right) {
  // The bars stand 4.5 px apart, so the leftmost is two steps further in: 34.5 px from the card's
  // edge.
  return right - 25.5 - 2 * 4.5;
}

// Three bars with their bottoms at `bottom`, the rightmost 25.5 px inside `right`.
void draw_bars(DisplayList& list, double right, double bottom, const double (&heights)[3],
               Rgba color) {
  for (std::size_t i = 0; i < 3; ++i) {
    const double x = right - 25.5 - double(2 - i) * 4.5;
    push_rect_fill(list, color, {x, bottom - heights[i], x + kBarWidth, bottom});
  }
}

}  // namespace

double source_picker_height(std::size_t apps, std::size_t inputs) {
  // The 137 px are 8 above, two headers of 32, the "All audio" row of 40, 17 around the hairline
  // and 8 below. With no inputs one row is still counted, for the "No inputs" text. Two apps and
  // three inputs give 337.
  return 137 + 40 * double(apps) + 40 * double(std::max<std::size_t>(inputs, 1));
}

LevelBars level_bar_heights(float level) {
  // The lower bound keeps the logarithm finite for a level of 0.
  const double db = 20 * std::log10(std::max(double(level), 0.000001));
  // Maps -50 to 0 dB onto 0 to 1, but not below 0.4. A level of 0.1 is -20 dB and gives 0.6, so
  // the middle bar is 8.4 px high; in silence all three are 5.6.
  const double v = std::clamp((db + 50) / 50, 0.4, 1.0);
  return {{std::max(0.75 * v, 0.4) * 14, v * 14, std::max(0.85 * v, 0.4) * 14}};
}

double playing_bar_height(std::size_t i, double clock_s, bool still) {
  // Halfway between the lowest (5.6) and the highest (14) bar of the animation.
  if (still) return 9.8;
  // Each bar runs 0.4 s, a third of the 1.2 s cycle, behind the one before it. The phase can be
  // negative at first; subtracting its floor still gives 0 to 1.
  const double phase = (clock_s - 0.4 * double(i)) / 1.2;
  const double l = phase - std::floor(phase);
  // Rises to 1 at mid-cycle and falls back, and the cosine below rounds off the turning points.
  const double tri = l < 0.5 ? 2 * l : 2 - 2 * l;
  return ((1 - std::cos(std::numbers::pi * tri)) / 2 * 0.6 + 0.4) * 14;
}

void draw_inputs_popover(PaneContext& pane) {
  const FrameView& v = pane.view;
  DisplayList& list = pane.list;
  const double w = v.width, h = v.height;
  push_rect_fill(list, SCRIM, {0, 0, w, h});
  pane.regions.push_back({0, 0, w, h, UiElement::of(UiKind::Scrim)});

  const std::string hint =
      ellipsize_text(pane.text, v.source_label, STYLE_BODY, w < 1000 ? 110 : 180);
  // Drawn after the scrim so that it is not darkened. The card hangs 8 px below it, with their
  // right edges aligned.
  const Rect button = draw_button(list, pane.text, pane.regions, v, UiElement::of(UiKind::Source),
                                  w - 152, 12, true, "Source", std::string_view(hint),
                                  ButtonStyle::Dark, 12, std::numeric_limits<double>::quiet_NaN());

  // A missing source list counts as no apps, which also keeps the loop below from reading it.
  const std::size_t app_count = v.sources ? v.sources->size() : 0;
  const double left = button.x1 - kCardWidth, right = button.x1, top = button.y1 + 8;
  draw_popover_card(list,
                    {left, top, right, top + source_picker_height(app_count, v.inputs.size())});
  const double x0 = left + 8, x1 = right - 8;

  // The computer's sound.
  double y = top + 8;
  draw_toggle(pane, x0, x1, y, "Sound from this computer", v.mac_sound_on, UiKind::MacPart);
  y += 32;
  draw_picker_row(pane, x0, x1, y, "All audio", !v.source_bundle_id, v.mac_sound_on,
                  UiElement::of(UiKind::AllMacAudio));
  for (std::size_t i = 0; i < app_count; ++i) {
    const SourceAppEntry& entry = (*v.sources)[i];
    // Steps down before drawing, because y still stands on the row above. That is why another 40
    // is added after the loop.
    y += 40;
    const UiElement element = UiElement::app(entry.id);
    const bool selected = v.source_bundle_id && *v.source_bundle_id == entry.id;
    // Room for the bars is kept free only while the app is playing, so a long name is not cut
    // without need.
    draw_picker_row(pane, x0, x1, y, entry.name, selected, v.mac_sound_on, element,
                    entry.playing ? std::optional(bars_left(right)) : std::nullopt);
    if (!entry.playing) continue;
    const bool hovered = v.hovered && element_eq(*v.hovered, element);
    const Rgba color = !v.mac_sound_on         ? TEXT_DISABLED
                       : (hovered || selected) ? TEXT
                                               : TEXT_SECONDARY;
    const bool still = v.animations_off;
    const double heights[3] = {playing_bar_height(0, v.clock_s, still),
                               playing_bar_height(1, v.clock_s, still),
                               playing_bar_height(2, v.clock_s, still)};
    // Bars of the full 14 px reach from 13 to 27 px down, centred in the 40-px row.
    draw_bars(list, right, y + 27, heights, color);
  }
  y += 40;
  draw_hairline(list, left, right, y + 8);

  // The inputs.
  y += 8 + 9;  // the header stands 9 px below the hairline
  draw_toggle(pane, x0, x1, y, "Mics and inputs", v.mic_on, UiKind::InputsPart);
  y += 32;
  if (v.inputs.empty()) {
    draw_label(list, pane.text, "No inputs", left + 24, y + 9, STYLE_ROW, TEXT_DISABLED, false);
    return;
  }
  for (std::size_t i = 0; i < v.inputs.size(); ++i, y += 40) {
    const InputEntry& input = v.inputs[i];
    // Without a stored choice the first input counts as chosen. A stored id that is not in the
    // list marks none of them.
    const bool selected = v.chosen_input ? *v.chosen_input == input.id : i == 0;
    const UiElement element = UiElement::input(input.id);
    if (!selected || !v.mic_on) {
      draw_picker_row(pane, x0, x1, y, input.name, selected, v.mic_on, element);
      continue;
    }
    // The chosen input's level bars, then "No sound" or its channel pair.
    const double text_right = v.input_heard ? right - 24 - 22.5 : right - 24;
    // "No sound" takes precedence over the channel pair. The text ends 24 px inside the card, or
    // 46.5 when bars are shown, which leaves 12 px before them.
    std::optional<std::string> trailing;
    if (v.input_quiet)
      trailing = "No sound";
    else if (v.input_pair_label)
      trailing = v.input_pair_known ? *v.input_pair_label + " \u203A" : *v.input_pair_label;
    const double trailing_w = trailing ? text_width(pane.text, *trailing, STYLE_SMALL) : 0;
    // The input's name must stop before the trailing text, or before the bars when there is no
    // text.
    std::optional<double> trailing_x0;
    if (trailing)
      trailing_x0 = text_right - trailing_w;
    else if (v.input_heard)
      trailing_x0 = bars_left(right);
    draw_picker_row(pane, x0, x1, y, input.name, true, true, element, trailing_x0);
    if (v.input_heard) draw_bars(list, right, y + 27, level_bar_heights(v.input_level).h, TEXT);
    if (!trailing) continue;
    const UiElement pair = UiElement::of(UiKind::InputPair);
    const bool clickable = !v.input_quiet && v.input_pair_known;
    const bool hovered = v.hovered && element_eq(*v.hovered, pair);
    draw_label(list, pane.text, *trailing, text_right - trailing_w, y + 11.5, STYLE_SMALL,
               clickable && hovered ? TEXT : TEXT_SECONDARY, false);
    // Reaches from 8 px left of the text to the row's right end, so the bars belong to it too. It
    // lies within the row's own region and is pushed after it.
    if (clickable)
      pane.regions.push_back({text_right - trailing_w - 8, y, right - 8, y + 40, pair});
  }
}

}  // namespace zib
