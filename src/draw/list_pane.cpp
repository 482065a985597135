// The list pane, in drawing order:
//   1. background pill    (16, 88)-(W + 16, B)
//   2. first-run card     instead of everything below, while the library is empty
//   3. search box         "Search" with its shortcut, or the field with "Clear"
//   4. viewport           clipped to (16, 160)-(W + 16, B - 16), scrolled
//   5. recording pill     sliding in above the rows while a take runs
//   6. rows               or the no-match message
#include "draw/list_pane.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/numeric.h"
#include "draw/frame_builder.h"
#include "draw/helpers.h"
#include "draw/palette.h"
#include "music/names.h"

namespace zib {

namespace {

// Tabular figures give the digits equal width, so the right-aligned recording time doesn't jitter
// as it counts.
constexpr TextStyle STYLE_BODY_FIGURES{20, 16, 0, true};

struct ListGeometry {
  double w = 325;       // W, the list width
  double bottom = 744;  // B
};

// The offset is the window height minus 760, so B stays 16 px above the window's bottom edge: a
// height of 700 gives an offset of -60 and B = 684.
ListGeometry list_geometry(const PaneContext& pane) {
  return {pane.layout.list_width, 744 + pane.layout.height_offset};
}

// The radius is 24 unless half the shorter side is less, so a 48-px row has fully round ends while
// the tall panel gets plain 24-px corners.
RoundedRect pill_rect(Rect r) {
  return RoundedRect::uniform(r, std::min(24.0, std::min(r.x1 - r.x0, r.y1 - r.y0) / 2));
}

void fill_pill(DisplayList& list, Rgba color, Rect r) {
  push_rounded_rect_fill(list, Affine::identity(), color, pill_rect(r));
}

void draw_right_aligned(DisplayList& list, TextEngine& text, std::string_view s, double right,
                        double y, const TextStyle& style, Rgba color) {
  draw_label(list, text, s, right - text_width(text, s, style), y, style, color, false);
}

// Strips ASCII white space only. The result points into the argument's characters, so those have
// to outlive it; a text of nothing but white space gives an empty view.
std::string_view trim_white_space(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

// Headline and steps hang from fixed positions at the top, while the button is placed from B and
// follows the window height.
void draw_first_run_card(PaneContext& pane, const ListGeometry& g) {
  DisplayList& list = pane.list;
  TextEngine& text = pane.text;
  draw_label(list, text, "Catch your", 48, 114, STYLE_HEADLINE, TEXT, false);
  draw_label(list, text, "first\u00A0sound.", 48, 152, STYLE_HEADLINE, TEXT, false);
  static constexpr std::string_view steps[] = {"Play anything on your PC", "Press Record",
                                               "Drag the clip into your DAW"};
  for (int i = 0; i < 3; ++i) {
    const double y = 226 + 48 * i;
    draw_label(list, text, fmt::format("{:02}", i + 1), 48, y + 2, STYLE_BODY, TEXT_DISABLED,
               false);
    draw_label(list, text, steps[i], 84, y, STYLE_TITLE, TEXT, false);
    // The rule falls in the gap between two steps, which are 48 px apart (226, 274, 322), so the
    // last step has none below it.
    if (i < 2) push_rect_fill(list, HAIRLINE, {48, y + 36, g.w - 16, y + 37});
  }
  const UiElement song = UiElement::of(UiKind::TrySong);
  const Rect button{32, g.bottom - 64, g.w, g.bottom - 16};
  fill_pill(list, lerp_color(SURFACE, SURFACE_HOVER, hover_quick(pane.view, song)), button);
  constexpr std::string_view label = "Try it with a song";
  draw_label(list, text, label, 52, g.bottom - 50, STYLE_BODY, TEXT, true);
  // The label starts at 52 and the credit ends at W - 20. Allowing W - 96 minus the label's width
  // leaves at least 24 px between them; a longer credit is shortened.
  const std::string credit = ellipsize_text(text, "Orrin \u2013 Lumenfall", STYLE_BODY,
                                            g.w - 96 - text_width(text, label, STYLE_BODY));
  draw_right_aligned(list, text, credit, g.w - 20, g.bottom - 50, STYLE_BODY,
                     secondary_text(pane.view.high_contrast));
  pane.regions.push_back({button.x0, button.y0, button.x1, button.y1, song});
}

// While a take runs (take_status other than 2) the box stays visible but faint, and it pushes no
// region and shows no "Clear", so search can't be reached by pointer until the take ends.
void draw_search_box(PaneContext& pane, const ListGeometry& g) {
  const FrameView& view = pane.view;
  DisplayList& list = pane.list;
  TextEngine& text = pane.text;
  const bool idle = view.take_status == 2;
  const UiElement search = UiElement::of(UiKind::Search);
  // A focused or inactive box stays at the resting colour, whatever hover fade is still held for
  // it.
  const double t = idle && !view.search_focused ? hover_quick(view, search) : 0;
  fill_pill(list, lerp_color(SURFACE, SURFACE_HOVER, t), {32, 104, g.w, 152});
  const Rgba c = idle ? secondary_text(view.high_contrast) : FAINT;
  if (idle) pane.regions.push_back({32, 104, g.w, 152, search});

  if (!view.search_text.empty()) {
    // "Clear" is placed first because its left edge bounds the field: the text starts at 52 and
    // may take gx - 68, which ends 16 px before "Clear".
    const double gx = g.w - 20 - text_width(text, "Clear", STYLE_BODY);
    TextFieldView field{view.search_text,   view.search_preedit,         view.search_cursor,
                        view.search_anchor, view.search_focused && idle, !view.search_caret_on};
    if (!idle) field.focused = false;
    draw_text_field(list, text, field, 52, 118, STYLE_BODY, idle ? TEXT : FAINT, gx - 68,
                    view.main_window_focused);
    if (!idle) return;
    const bool bright =
        (view.hovered && view.hovered->kind == UiKind::SearchClear) || view.high_contrast;
    draw_label(list, text, "Clear", gx, 118, STYLE_BODY, bright ? TEXT : TEXT_SECONDARY, false);
    // Overlaps the right end of the box's own region, which was pushed earlier. It begins 8 px
    // before the word and spans the full height of the box, giving a larger target than the text.
    pane.regions.push_back({gx - 8, 104, g.w, 152, UiElement::of(UiKind::SearchClear)});
    return;
  }
  // The second text follows the measured width of "Search" with a 12-px gap, so it moves along if
  // the label or font changes.
  const double x2 = 52 + draw_label(list, text, "Search", 52, 118, STYLE_BODY, c, false) + 12;
  if (view.search_focused && idle) {
    draw_label(list, text, "title, key, BPM", x2, 118, STYLE_BODY, c, false);
    push_rect_fill(list, TEXT, {52, 119, 53, 137});
  } else {
    draw_label(list, text, shortcut_label("\u2318F"), x2, 118, STYLE_BODY, c, false);
  }
}

// Draws the pill at its full 48 px wherever `row` lies; draw_list clips it to the part that has
// opened so far.
void draw_recording_pill(PaneContext& pane, const Rect& row) {
  const FrameView& view = pane.view;
  fill_pill(pane.list, RECORD_RED, row);
  // The light blinks at 1 Hz (steady while paused); drawn clear when off so
  // that the frame keeps its commands in place and only the light repaints.
  const bool lit = view.take_paused || view.clock_s - std::floor(view.clock_s) < 0.5;
  push_circle(pane.list, lit ? WHITE : Rgba{1, 1, 1, 0}, {row.x0 + 23.5, row.y0 + 24}, 3.5);
  draw_label(pane.list, pane.text, "Recording", row.x0 + 56, row.y0 + 12, STYLE_TITLE, WHITE, true);
  draw_right_aligned(pane.list, pane.text,
                     recording_pill_time(view.take_elapsed_s, view.demo_song_take), row.x1 - 20,
                     row.y0 + 14, STYLE_BODY_FIGURES, WHITE);
}

// k is the clip's index in the library and i its place among the rows shown. Selection, hover,
// rename and the region go by k, and only the printed number uses i: with visible clips {4, 9} the
// second row has k = 9 and reads "02".
void draw_clip_row(PaneContext& pane, const ListGeometry& g, double y, std::size_t k, std::size_t i,
                   double translate_y) {
  const FrameView& view = pane.view;
  DisplayList& list = pane.list;
  TextEngine& text = pane.text;
  const Recording& clip = view.clips[k];
  const double x0 = 32, x1 = g.w;
  const Rgba secondary = secondary_text(view.high_contrast);
  const bool idle = view.take_status == 2;
  const bool selected = view.selected == k;
  const bool hovered =
      view.hovered && view.hovered->kind == UiKind::Row && view.hovered->index == k;

  const Affine previous = list.current;
  // translate_y moves the drawing alone. The region below uses the plain y, so a row can be hit at
  // its resting place while it is still animating.
  list.current = previous * Affine::translate(0, translate_y);
  Rgba title = secondary, other = TEXT_DISABLED;
  double shift = 0;
  // The first matching case wins: a running take greys every row and hides the selection, and a
  // selected row ignores hover.
  if (!idle) {
    title = other = FAINT;
  } else if (selected) {
    fill_pill(list, SURFACE, {x0, y, x1, y + 48});
    title = TEXT;
    other = secondary;
  } else if (hovered) {
    fill_pill(list, ROW_HOVER, {x0, y, x1, y + 48});
    title = TEXT;
    shift = 3;
  }
  // An animated offset replaces the fixed 0 or 3 px, so the title slides in and can slide back
  // after the pointer has left. The selected row is left out and keeps its title in place.
  if (idle && !selected)
    for (const RowOffset& o : view.anim.row_hover_offset)
      if (o.index == k) shift = o.shift_px;

  draw_label(list, text, fmt::format("{:02}", i + 1), x0 + 16, y + 14, STYLE_BODY, other, false);
  if (view.rename_text && view.rename_index == k) {
    const TextFieldView field{
        *view.rename_text,    view.rename_preedit, view.rename_cursor, view.rename_anchor, true,
        !view.rename_caret_on};
    draw_text_field(list, text, field, x0 + 48, y + 12, STYLE_TITLE, TEXT, g.w - 204,
                    view.main_window_focused);
  } else {
    // With W = 325 the title gets 121 px from x = 80 and ends at 201, 16 px before the key column
    // at 217. The rename field uses the same width, so the column stays clear while editing.
    draw_label(list, text, ellipsize_text(text, clip.title, STYLE_TITLE, g.w - 204),
               x0 + 48 + shift, y + 12, STYLE_TITLE, title, true);
  }
  // A missing key has two meanings: an analysed clip without one shows a dash, and a clip not yet
  // analysed leaves the column blank.
  if (clip.key)
    draw_label(list, text, short_key_name(*clip.key), g.w - 108, y + 14, STYLE_BODY, other, false);
  else if (clip.analyzed)
    draw_label(list, text, "\u2014", g.w - 108, y + 14, STYLE_BODY, other, false);
  draw_right_aligned(list, text, clip_length_label(clip), g.w - 16, y + 14, STYLE_BODY, other);
  list.current = previous;

  if (idle) {
    // Regions aren't cut by the clip layer, so the row is trimmed to the viewport by hand: a row
    // at y = 140 gets 160 to 188. Otherwise its hidden part would react under the search box.
    // std::clamp requires 160 <= B - 16, a window height of at least 192.
    const double top = std::clamp(y, 160.0, g.bottom - 16);
    const double bottom = std::clamp(y + 48, 160.0, g.bottom - 16);
    pane.regions.push_back({x0, top, x1, bottom, UiElement::indexed(UiKind::Row, k)});
  }
  // Covers the finished row with red from the left, texts included. The whole pill is drawn and
  // then clipped, which keeps its round ends in place while the front edge stays straight: at
  // fraction 0.5 and W = 325 it reaches x = 178.5.
  if (view.anim.recorded_sweep && view.anim.recorded_sweep->clip_id == clip.id) {
    list.current = previous * Affine::translate(0, translate_y);
    push_clip_layer(list, 1, {x0, y, x0 + (x1 - x0) * view.anim.recorded_sweep->fraction, y + 48});
    fill_pill(list, RECORD_RED, {x0, y, x1, y + 48});
    list.commands.emplace_back(PopLayer{});
    list.current = previous;
  }
}

// Takes y as the top of the first row, already scrolled and pushed down by any recording pill. An
// unset visible_clips means no filter, while a set but empty one means nothing matched.
void draw_rows(PaneContext& pane, const ListGeometry& g, double y) {
  const FrameView& view = pane.view;
  const double viewport_bottom = g.bottom - 16;
  if (view.visible_clips && view.visible_clips->empty() && !view.clips.empty()) {
    const std::string message =
        fmt::format("Nothing matches \u201C{}\u201D.", trim_white_space(view.search_text));
    draw_label(pane.list, pane.text, ellipsize_text(pane.text, message, STYLE_BODY, g.w - 80), 80,
               y + 14, STYLE_BODY, secondary_text(view.high_contrast), false);
    return;
  }
  const std::size_t count = view.visible_clips ? view.visible_clips->size() : view.clips.size();
  for (std::size_t i = 0; i < count; ++i, y += 48) {
    if (y > viewport_bottom) break;
    // Rows above the viewport are skipped but still advance y through the loop header, which keeps
    // the later rows in place. Both tests use the resting position, without the animation offset.
    if (y + 48 < 160) continue;
    const std::size_t k = view.visible_clips ? (*view.visible_clips)[i] : i;
    // Guards the lookups below against an index past the end of this frame's clips; such an entry
    // leaves its 48-px slot empty.
    if (k >= view.clips.size()) continue;
    // The wave is indexed by row position and the new clip is found by id, so a new clip keeps its
    // entrance wherever it stands in the list. Rows beyond the end of the wave get 0, and the two
    // offsets add up.
    double offset = i < view.anim.row_wave.size() ? view.anim.row_wave[i] : 0;
    double opacity = 1;
    if (view.anim.new_clip && view.anim.new_clip->clip_id == view.clips[k].id) {
      offset += view.anim.new_clip->offset_px;
      opacity = view.anim.new_clip->opacity;
    }
    const bool fade = opacity < 0.999;
    if (fade) push_fade_layer(pane.list, std::max(opacity, 0.0));
    draw_clip_row(pane, g, y, k, i, offset);
    if (fade) pane.list.commands.emplace_back(PopLayer{});
  }
}

void draw_list(PaneContext& pane) {
  const FrameView& view = pane.view;
  DisplayList& list = pane.list;
  const ListGeometry g = list_geometry(pane);
  fill_pill(list, PANEL, {16, 88, g.w + 16, g.bottom});
  // Returns before the viewport layer is opened, so there is nothing to pop on this path.
  if (pane.empty_library) {
    draw_first_run_card(pane, g);
    return;
  }
  draw_search_box(pane, g);
  push_clip_layer(list, 1, {16, 160, g.w + 16, g.bottom - 16});
  // Scrolling moves the content up, so y may lie above the viewport's top at 160.
  double y = 160 - view.list_scroll;
  if (view.take_status != 2) {
    const double p = view.anim.pill_height;
    const double top = std::max(y, 160.0);
    // The visible part is the opened height, held to 0 to 48 px and cut at the viewport.
    // Unscrolled with p = 24 it spans 160 to 184; scrolled by 60, even a fully open pill ends at
    // 148, so bottom falls back to top and nothing is drawn.
    const double bottom =
        std::max(std::min(y + std::min(std::max(p, 0.0), 48.0), g.bottom - 16), top);
    if (bottom > top) {
      push_clip_layer(list, 1, {32, top, g.w, bottom});
      draw_recording_pill(pane, {32, y, g.w, y + 48});
      list.commands.emplace_back(PopLayer{});
    }
    // Rows follow the animated height itself, not the visible part, so they move down smoothly as
    // the pill opens and stay right when it is scrolled out of view.
    y += std::max(p, 0.0);
  }
  draw_rows(pane, g, y);
  list.commands.emplace_back(PopLayer{});
}

}  // namespace

// Minutes don't roll over into hours: 125 gives "2:05" and 3725 gives "62:05".
std::string list_length_text(std::uint64_t seconds) {
  return fmt::format("{}:{:02}", seconds / 60, seconds % 60);
}

// in_f and out_f are fractions of the duration. The small addition keeps rounding from losing a
// second: 0.2 to 0.3 of a 10 s clip can come out just under 1 and still reads "0:01". A negative
// span reads "0:00".
std::string clip_length_label(const Recording& clip) {
  const double s = std::floor((clip.out_f - clip.in_f) * clip.duration + 1e-6);
  return list_length_text(sat_cast<std::uint64_t>(std::max(s, 0.0)));
}

// Shows completed seconds only. A demo take stops at its 16 s length, so 7.9 reads "0:07 of 0:16"
// and 20.4 reads "0:16 of 0:16".
std::string recording_pill_time(double elapsed_s, bool demo_song) {
  const double whole = std::floor(elapsed_s);
  if (demo_song)
    return list_length_text(sat_cast<std::uint64_t>(std::round(std::clamp(whole, 0.0, 16.0)))) +
           " of " + list_length_text(16);
  return list_length_text(sat_cast<std::uint64_t>(std::round(std::max(whole, 0.0))));
}

void draw_text_field(DisplayList& list, TextEngine& text, const TextFieldView& field, double x,
                     double y, const TextStyle& style, Rgba color, double max_width,
                     bool window_focused) {
  const std::size_t n = field.text.size();
  // Cursor and anchor are byte offsets in either order. Sorting them allows a selection made
  // backwards, and limiting them to the text's size keeps substr in range when the text has become
  // shorter.
  const std::size_t lo = std::min(std::min(field.cursor, field.anchor), n);
  const std::size_t hi = std::min(std::max(field.cursor, field.anchor), n);
  // Holds the caret, underline and selection edges within max_width; NaN means no limit.
  auto width = [&](std::string_view s) {
    const double w = text_width(text, s, style);
    return std::isnan(max_width) ? w : std::min(w, max_width);
  };
  const double lh = style.line_height, s = style.size;
  // Text still being composed stands in for the selection without changing the field: "abcd" with
  // cursor 1, anchor 3 and preedit "X" shows "aXd", with X underlined and the caret after it.
  if (field.focused && field.preedit && !field.preedit->empty()) {
    const std::string head(field.text.substr(0, lo));
    const std::string shown =
        head + std::string(*field.preedit) + std::string(field.text.substr(hi));
    draw_label(list, text, shown, x, y, style, color, false);
    const double u = width(head), w = width(head + std::string(*field.preedit));
    push_rect_fill(list, color, {x + u, y + lh - 3, x + w, y + lh - 2});
    push_rect_fill(list, TEXT, {x + w, y + 1, x + w + 1, y + lh - 1});
    return;
  }
  if (field.focused && field.cursor != field.anchor) {
    // Centres a band of 1.25 times the font size in the line. With size 16 and line height 20, d
    // equals y and the highlight runs from y + 2 to y + 20.5. It is pushed before the text so that
    // the glyphs stay on top.
    const double d = y + (lh - 1.25 * s) / 2;
    const SelectionColors& colors = selection_colors();
    push_rect_fill(list, window_focused ? colors.focused : colors.unfocused,
                   {x + width(field.text.substr(0, lo)), d + s / 8.0,
                    x + width(field.text.substr(0, hi)), d + 20.5 * s / 16});
  }
  draw_label(list, text, field.text, x, y, style, color, false);
  if (field.focused && field.cursor == field.anchor && !field.caret_hidden) {
    const double cx = x + width(field.text.substr(0, std::min(field.cursor, n)));
    push_rect_fill(list, TEXT, {cx, y + 1, cx + 1, y + lh - 1});
  }
}

void draw_list_pane(PaneContext& pane) {
  draw_list(pane);
}

// Draws the same list as a floating card, and nothing when there is no overlay. The fade layer
// encloses the shadow, list and outline, so they fade as one; the translation moves them left by
// `slide`.
void draw_list_card(PaneContext& pane) {
  const FrameView& view = pane.view;
  if (!view.list_overlay) return;
  DisplayList& list = pane.list;
  const ListGeometry g = list_geometry(pane);
  const auto [slide, opacity] = *view.list_overlay;
  const bool fade = opacity < 0.999;
  if (fade) push_fade_layer(list, opacity);
  const Affine previous = list.current;
  list.current = previous * Affine::translate(-slide, 0);
  const Rect card{16, 88, g.w + 16, g.bottom};
  list.commands.emplace_back(
      Shadow{card, list.current * Affine::translate(0, 16), {0, 0, 0, 0.3f}, 24, 24});
  // The card's own region comes before those of the search box and rows that draw_list adds inside
  // it, the same outer-to-inner order as the search box and its "Clear".
  pane.regions.push_back({card.x0, card.y0, card.x1, card.y1, UiElement::of(UiKind::Peek)});
  draw_list(pane);
  StrokeStyle stroke;
  stroke.join = LineJoin::Round;
  stroke.start_cap = stroke.end_cap = LineCap::Round;
  // The outline lies half a pixel outside the card, and its radius grows by the same half pixel to
  // 24.5, which keeps it parallel to the panel's 24-px corners.
  const Rect outline{card.x0 - 0.5, card.y0 - 0.5, card.x1 + 0.5, card.y1 + 0.5};
  push_rounded_rect_stroke(
      list, stroke, Affine::identity(), {TEXT.r, TEXT.g, TEXT.b, 0.08f},
      RoundedRect::uniform(
          outline, std::min(24.5, std::min(outline.x1 - outline.x0, outline.y1 - outline.y0) / 2)));
  list.current = previous;
  if (fade) list.commands.emplace_back(PopLayer{});
}

}  // namespace zib
