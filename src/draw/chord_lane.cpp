/*
 * Turns a clip's chords into a lane under the timeline in two stages. layout_chord_lane places one
 * chip per chord and, if the names do not fit, adds a summary row of names in equal slots;
 * draw_chord_chips then paints either the chips or the summary, as all_fit decides. The highlight
 * flags run parallel to whichever list is shown, so layout, flags and drawing must use the same
 * lane and chords. Hit regions differ too: a chip reports its chord's index, a summary entry its
 * slot.
 */
#include "draw/chord_lane.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "draw/helpers.h"
#include "draw/palette.h"
#include "draw/timeline_geometry.h"
#include "music/names.h"

namespace zib {

namespace {

constexpr double kLabelY = 266, kRomanY = 267.5;

double name_width(TextEngine& text, std::string_view s) {
  return text_width(text, s, STYLE_BODY);
}
double roman_width(TextEngine& text, std::string_view s) {
  return text_width(text, s, STYLE_SMALL);
}

// The numeral when the name and the numeral both fit `room`.
std::string fitting_roman(TextEngine& text, const std::string& roman, double wn, double room) {
  if (roman.empty()) return {};
  // The 18 px are the 12 px inset before the name and the 6 px gap before the numeral: a name of
  // 30 and a numeral of 20 need a room of 68. Otherwise the name stands alone.
  return wn + roman_width(text, roman) + 6 + 12 <= room ? roman : std::string();
}

// Finds the shortest pattern of two or more names that the whole sequence repeats, comparing names
// and not lengths. It must fit in twice, but the last round may be cut short: C G C G C has period
// 2, while C G Am F C G has none because 4 exceeds 6 / 2.
std::optional<std::size_t> loop_period(std::span<const ChordSpan> chords) {
  const std::size_t c = chords.size();
  if (c < 4) return std::nullopt;
  for (std::size_t p = 2; p <= c / 2; ++p) {
    bool repeats = true;
    for (std::size_t i = p; i < c && repeats; ++i) repeats = chords[i].name == chords[i % p].name;
    if (repeats) return p;
  }
  return std::nullopt;
}

void build_summary(TextEngine& text, ChordLaneLayout& lane, std::span<const ChordSpan> chords,
                   std::optional<std::size_t> period, double tw, const std::string& key) {
  std::vector<std::string> names;
  // A loop keeps its names in playing order, repeats included; otherwise each distinct name is
  // listed once, in order of first appearance.
  if (period) {
    for (std::size_t i = 0; i < *period; ++i) names.push_back(chords[i].name);
  } else {
    for (const ChordSpan& c : chords)
      if (std::find(names.begin(), names.end(), c.name) == names.end()) names.push_back(c.name);
  }
  const std::size_t m = names.size();
  // Up to six names get a slot each. From seven on, five are shown and the sixth slot says how
  // many remain: nine names give five entries and "+4 more".
  const std::size_t shown = m < 7 ? m : 5;
  const double slot = tw / double(std::min<std::size_t>(std::max<std::size_t>(m, 1), 6));
  for (std::size_t k = 0; k < shown; ++k) {
    ChordSummaryEntry e;
    e.name = names[k];
    for (const ChordChip& chip : lane.chips) {
      if (chip.name != e.name) continue;
      e.occurrences.push_back(chip.index);
      // The entry points at the chord's first occurrence inside the trim; only when there is none
      // does it fall back to the first occurrence of all.
      if (chip.in_trim && !e.in_trim) {
        e.in_trim = true;
        e.occurrence = chip.index;
      }
    }
    if (!e.occurrence && !e.occurrences.empty()) e.occurrence = e.occurrences.front();
    e.roman = key.empty() ? std::string() : roman_numeral(e.name, key);
    const double wn = name_width(text, e.name);
    // The slot keeps 6 px free before the next separator. A name that does not fit with its 12 px
    // inset is shortened to its root and quality.
    e.label = wn + 12 <= slot - 6 ? respell_sharps(e.name) : short_chord_label(e.name);
    // Tested with the full name's width, so a shortened label never carries a numeral.
    e.shown_roman = fitting_roman(text, e.roman, wn, slot - 6);
    e.x = double(k) * slot;
    e.width = slot;
    lane.summary.push_back(std::move(e));
  }
  if (m > shown) {
    ChordSummaryEntry more;
    more.name = more.label = fmt::format("+{}\u00A0more", m - shown);
    more.hidden_names.assign(names.begin() + std::ptrdiff_t(shown), names.end());
    more.x = double(shown) * slot;
    more.width = slot;
    more.in_trim = true;
    lane.summary.push_back(std::move(more));
  }
}

struct ItemColors {
  Rgba label, roman;
};

// t blends from the resting colour at 0 to the highlighted one at 1; entries outside the trim
// start from the fainter colour.
ItemColors item_colors(bool in_trim, double t, bool high_contrast) {
  const Rgba rest = in_trim ? secondary_text(high_contrast) : FAINT;
  const Rgba roman_rest = in_trim ? TEXT_DISABLED : FAINT;
  return {lerp_color(rest, TEXT, t), lerp_color(roman_rest, TEXT_SECONDARY, t)};
}

void draw_separator(DisplayList& list, double x) {
  push_rect_fill(list, with_alpha8(TEXT, 36), {x, 260, x + 1, 292});
}

void draw_name_and_roman(DisplayList& list, TextEngine& text, double x, const std::string& label,
                         const std::string& roman, ItemColors colors) {
  double end = x;
  if (!label.empty())
    end += draw_label(list, text, label, x, kLabelY, STYLE_BODY, colors.label, false);
  if (!roman.empty())
    draw_label(list, text, roman, end + 6, kRomanY, STYLE_SMALL, colors.roman, false);
}

void draw_lane(DisplayList& list, TextEngine& text, std::vector<HitRegion>& regions,
               double pane_left, const ChordLaneLayout& lane, const FrameView& view,
               std::span<const ChordSpan> chords) {
  const double tl = pane_left + 40;
  const double tw = timeline_width_px(view.width, pane_left);
  const std::vector<bool> flags = chord_lane_highlight(lane, view, chords);
  auto highlight = [&](std::size_t k) {
    // Amounts supplied by the view win, which allows values between 0 and 1; items beyond the end
    // of that list switch fully on or off.
    if (k < view.chip_highlight.size()) return view.chip_highlight[k];
    return flags[k] ? 1.0 : 0.0;
  };
  if (!lane.all_fit) {
    for (std::size_t k = 0; k < lane.summary.size(); ++k) {
      const ChordSummaryEntry& e = lane.summary[k];
      const double x = std::round(e.x);
      draw_separator(list, tl + x);
      // Only the "+n more" entry lacks an occurrence. It is drawn dimmed and gets no region, so it
      // cannot be hovered or clicked as a chord.
      if (!e.occurrence) {
        draw_label(list, text, e.label, tl + x + 12, kLabelY, STYLE_BODY, TEXT_DISABLED, false);
        continue;
      }
      draw_name_and_roman(list, text, tl + x + 12, e.label, e.shown_roman,
                          item_colors(e.in_trim, highlight(k), view.high_contrast));
      regions.push_back({tl + x, 260, tl + x + std::max(e.width, 1.0), 300,
                         UiElement::indexed(UiKind::ChordRow, k)});
    }
    return;
  }
  std::vector<std::size_t> tagged;
  for (std::size_t k = 0; k < lane.chips.size(); ++k) {
    const ChordChip& chip = lane.chips[k];
    // Chips outside the timeline are skipped, but k still counts them, which keeps it aligned with
    // the flags and highlight amounts.
    if (!(chip.x1 > 0 && chip.x0 < tw)) continue;
    draw_separator(list, tl + chip.x0);
    draw_name_and_roman(list, text, tl + chip.x0 + 12, chip.label, chip.shown_roman,
                        item_colors(chip.in_trim, highlight(k), view.high_contrast));
    regions.push_back({tl + chip.x0, 260, tl + std::max(chip.x1, chip.x0 + 1), 300,
                       UiElement::indexed(UiKind::Chord, chip.index)});
    // Tags wait for a second pass, because chips drawn later would otherwise paint over them.
    if (chip.label.empty() && flags[k]) tagged.push_back(k);
  }
  // A highlighted chip too narrow for its name shows it on a tag over its neighbours.
  for (std::size_t k : tagged) {
    const ChordChip& chip = lane.chips[k];
    const std::string name = respell_sharps(chip.name);
    const double wn = name_width(text, name);
    const double w =
        std::ceil(wn + 12 + (chip.roman.empty() ? 0 : roman_width(text, chip.roman) + 6) + 6);
    // The tag is centred on its chip and then held inside the lane: a chip from 100 to 110 with a
    // 76 px tag gives 105 - 38 = 67. The outer max comes last, so a tag wider than the lane starts
    // at 0.
    const double x =
        std::max(0.0, std::min(std::round(chip.x0 + (chip.x1 - chip.x0) / 2 - w / 2), tw - w));
    push_rect_fill(list, PANEL, {tl + x, 260, tl + x + w, 292});
    draw_separator(list, tl + x);
    draw_name_and_roman(list, text, tl + x + 12, name, chip.roman, {TEXT, TEXT_SECONDARY});
  }
}

}  // namespace

std::string short_chord_label(std::string_view name) {
  const ChordNameParts parts = split_chord_name(name);
  std::string label = respell_sharps(parts.root);
  const std::string_view q = parts.suffix;
  // The half-diminished suffix must be tested before the plain "m", which it also starts with. Am7
  // becomes Am, Cmaj7 becomes C, and Bm7♭5 becomes B°.
  if (q.starts_with("\u00B0") || q.starts_with("dim") || q.starts_with("m7\u266D5"))
    label += "\u00B0";
  else if (q.starts_with("m") && !q.starts_with("maj"))
    label += "m";
  return label;
}

std::optional<ChordLaneLayout> layout_chord_lane(TextEngine& text, double width, double pane_left,
                                                 const Recording& clip,
                                                 std::span<const ChordSpan> chords,
                                                 bool auto_trim) {
  // Written as a negated comparison so that a NaN duration is rejected along with zero and
  // negative ones, before it is used as a divisor.
  if (chords.empty() || !(clip.duration > 0)) return std::nullopt;
  const double tw = timeline_width_px(width, pane_left);
  const ClipViewMapping m = clip_view_window(clip.silence_start, clip.silence_end,
                                             std::uint64_t((tw + 3) / 5), auto_trim);
  const double d = std::max(clip.duration, 1e-9);
  const double trim_start = clip.in_f * clip.duration, trim_end = clip.out_f * clip.duration;
  const std::string key = clip.key.value_or("");

  ChordLaneLayout lane;
  for (std::size_t i = 0; i < chords.size(); ++i) {
    const ChordSpan& span = chords[i];
    ChordChip chip;
    chip.name = span.name;
    chip.index = i;
    // Both edges get the same shift and rounding, so chords that touch in time share one pixel
    // boundary. Clamping to the lane makes a chord outside the visible window collapse to no width
    // or less.
    chip.x0 = std::max(0.0, std::round(fraction_px(m, span.start / d) - 2.5));
    chip.x1 = std::min(tw, std::round(fraction_px(m, span.end / d) - 2.5));
    chip.roman = key.empty() ? std::string() : roman_numeral(span.name, key);
    const double room = chip.x1 - chip.x0 - 6;
    const double wn = name_width(text, span.name);
    // A name of 40 px needs a chip of 58: 12 before it and 6 after. An empty label is how the fit
    // test below and the tags in draw_lane recognise a chip that is too narrow.
    if (wn + 12 <= room) chip.label = respell_sharps(span.name);
    chip.shown_roman = fitting_roman(text, chip.roman, wn, room);
    // The overlap is negative for a chord clear of the trim, and a sliver does not count: a chord
    // from 2 to 4 with a trim starting at 3.97 overlaps by 0.03 and stays outside.
    chip.in_trim = std::min(span.end, trim_end) - std::max(span.start, trim_start) >= 0.05;
    lane.chips.push_back(std::move(chip));
  }
  if (m.zoomed) {
    // Removes the collapsed chips, after which a chip's place in the vector no longer equals its
    // chord index; use chip.index for the chord. A zoomed lane returns here and never gets a
    // summary.
    std::erase_if(lane.chips, [](const ChordChip& c) { return c.x1 <= c.x0 + 1; });
    return lane;
  }
  const std::optional<std::size_t> period = loop_period(chords);
  lane.looped = period.has_value();
  const std::size_t c = lane.chips.size();
  std::size_t from = 0, to = c;  // the chips tested for fit, [from, to)
  // Narrow end chips alone do not force the summary: five chips without a loop test 1 to 3. A loop
  // tests one round without its first chip, so period 4 also tests 1 to 3. One or two chips are
  // all tested.
  if (period) {
    from = 1;
    to = *period;
  } else if (c >= 3) {
    from = 1;
    to = c - 1;
  }
  for (std::size_t i = from; i < to; ++i)
    lane.all_fit = lane.all_fit && !lane.chips[i].label.empty();
  if (!lane.all_fit) build_summary(text, lane, chords, period, tw, key);
  return lane;
}

// A name already held by the view wins over the hovered slot. The slot index is checked against
// the current summary, and the "+n more" entry yields none.
std::optional<std::string> hovered_row_chord_name(const ChordLaneLayout& lane,
                                                  const FrameView& view) {
  if (view.hovered_row_chord) return view.hovered_row_chord;
  if (!view.hovered || view.hovered->kind != UiKind::ChordRow) return std::nullopt;
  const std::size_t k = view.hovered->index;
  if (lane.all_fit || k >= lane.summary.size() || !lane.summary[k].occurrence) return std::nullopt;
  return lane.summary[k].name;
}

std::vector<bool> chord_lane_highlight(const ChordLaneLayout& lane, const FrameView& view,
                                       std::span<const ChordSpan> chords) {
  std::vector<bool> flags;
  // Chips light up by index, so only the one occurrence reacts. Summary entries light up by name,
  // so any occurrence of a chord lights its entry; an index beyond the chords matches nothing.
  if (lane.all_fit) {
    for (const ChordChip& chip : lane.chips)
      flags.push_back(chip.index == view.current_chord || chip.index == view.hovered_chord);
    return flags;
  }
  auto name_at = [&](std::optional<std::size_t> i) -> const std::string* {
    return i && *i < chords.size() ? &chords[*i].name : nullptr;
  };
  const std::optional<std::string> row_chord = hovered_row_chord_name(lane, view);
  const std::string* hovered = name_at(view.hovered_chord);
  const std::string* current = name_at(view.current_chord);
  for (const ChordSummaryEntry& e : lane.summary) {
    const bool on =
        e.occurrence && ((row_chord && e.name == *row_chord) || (hovered && e.name == *hovered) ||
                         (current && e.name == *current));
    flags.push_back(on);
  }
  return flags;
}

void draw_chord_chips(DisplayList& list, TextEngine& text, std::vector<HitRegion>& regions,
                      double pane_left, const ChordLaneLayout& lane, const FrameView& view,
                      std::span<const ChordSpan> chords, double opacity) {
  // Near full opacity the layer is skipped. Otherwise it wraps the lane as a whole, and the pop
  // below must use the same condition.
  const bool fade = opacity < 0.999;
  if (fade) push_fade_layer(list, opacity);
  draw_lane(list, text, regions, pane_left, lane, view, chords);
  if (fade) list.commands.emplace_back(PopLayer{});
}

}  // namespace zib
