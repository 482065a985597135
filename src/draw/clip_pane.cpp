// The clip pane, in drawing order:
//   1. cards              counter, timeline and bottom cards (two when the library is empty)
//   2. seams              bridges with a rounded bite on each side
//   3. lower seam strip   dots, or the navigator when zoomed (navigator.cpp)
//   4. counter            counter.cpp
//   5. empty timeline     the empty library's dotted line and baseline; nothing after it
//   6. timeline card      silent notice, or chord lane, waveform, ruler and handles
//   7. live take          live_take.cpp
//   8. bottom bar         bottom_bar.cpp
#include "draw/clip_pane.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "draw/bottom_bar.h"
#include "draw/chord_lane.h"
#include "draw/counter.h"
#include "draw/helpers.h"
#include "draw/live_take.h"
#include "draw/navigator.h"
#include "draw/palette.h"
#include "draw/ruler.h"
#include "draw/timeline.h"
#include "draw/timeline_geometry.h"

namespace zib {

namespace {

struct Card {
  double top, bottom;
};

// The gaps between cards stay 24 px tall and only the timeline card grows with the window: dh is
// added to its bottom and to both edges of the bottom card. With dh = 100 the timeline card runs
// from 236 to 720 and the bottom card from 744 to 844, still 100 px tall. The empty library gets
// one card over that whole stretch.
void draw_cards_and_seams(DisplayList& list, const PaneLayout& layout, bool empty_library) {
  const double cl = layout.pane_left + 16, cr = layout.width - 16, dh = layout.height_offset;
  std::vector<Card> cards{{88, 212}};
  if (empty_library) {
    cards.push_back({236, 744 + dh});
  } else {
    cards.push_back({236, 620 + dh});
    cards.push_back({644 + dh, 744 + dh});
  }
  // The radius is capped at half the shorter side, so a card only 40 px wide gets corners of 20 px
  // instead of 24.
  for (const Card& c : cards)
    push_rounded_rect_fill(
        list, Affine::identity(), PANEL,
        RoundedRect::uniform({cl, c.top, cr, c.bottom},
                             std::min(24.0, std::min(cr - cl, c.bottom - c.top) / 2)));
  // Each pair of neighbouring cards gets one seam. The bridge reaches 1 px into both cards so that
  // no line shows at the joint, and starts 24 px in, where the rounded corners have ended. For the
  // first seam (212 to 236) the bridge covers 211 to 237, and the bites, centred on 224, cover the
  // same height.
  for (std::size_t i = 0; i + 1 < cards.size(); ++i) {
    const double top = cards[i].bottom, bottom = cards[i + 1].top, mid = (top + bottom) / 2;
    push_rect_fill(list, PANEL, {cl + 24, top - 1, cr - 24, bottom + 1});
    // The bites are pills centred on the card's side edges, so half of each lies outside. This
    // clip hides the outer halves, and its layer has to be popped before the next seam.
    push_clip_layer(list, 1, {cl, top - 2, cr, bottom + 2});
    for (double x : {cl, cr})
      push_rounded_rect_fill(list, Affine::identity(), INK_ON_LIGHT,
                             RoundedRect::uniform({x - 64, mid - 13, x + 64, mid + 13}, 13));
    list.commands.emplace_back(PopLayer{});
  }
}

void draw_seam_dots(DisplayList& list, const PaneLayout& layout) {
  const double cl = layout.pane_left + 16, cr = layout.width - 16, dh = layout.height_offset;
  const Rgba dot = with_alpha8(TEXT, 46);
  // The dots start 80 px in, 16 px past the inner end of the bites, and are centred on the seam at
  // 632 + dh. A card narrower than 160 px gets none.
  for (double x = cl + 80; x <= cr - 80; x += 10)
    push_rect_fill(list, dot, {x, 631 + dh, x + 2, 633 + dh});
}

void draw_empty_timeline(DisplayList& list, const PaneLayout& layout) {
  const TimelineGeometry g = timeline_geometry(layout);
  // The dotted line moves by half of dh and the baseline below by all of it, so the line keeps its
  // relative place as the card grows: y is 502 at dh = 0 and 552 at dh = 100.
  const double y = (g.dh + 404) / 2 + 300;
  for (double x = g.left; x <= layout.width - 42; x += 5)
    push_rect_fill(list, FAINT, {x, y - 1, x + 2, y + 1});
  push_rect_fill(list, HAIRLINE, {g.left, g.dh + 703, layout.width - 40, g.dh + 704});
}

// Requires view.silent_notice to be set, as it is dereferenced without a test; draw_clip_pane
// tests it before calling.
void draw_silent_notice(PaneContext& pane) {
  const FrameView& view = pane.view;
  const TimelineGeometry g = timeline_geometry(pane.layout);
  const SilentTexts texts = silent_take_message(*view.silent_notice);
  const double room = g.right - g.left;
  draw_label(pane.list, pane.text, ellipsize_text(pane.text, texts.title, STYLE_TITLE, room),
             g.left, 332, STYLE_TITLE, TEXT, false);
  // The returned height of the wrapped body places the button, which keeps it 16 px below the text
  // however many lines that takes.
  const double body =
      draw_wrapped_text(pane.text, pane.list, texts.body, g.left, 364, std::min(400.0, room), 16,
                        20, secondary_text(view.high_contrast));
  if (view.silent_notice->kind == SilentNotice::Kind::CannotHear)
    draw_button(pane.list, pane.text, pane.regions, view, UiElement::of(UiKind::AudioSettings),
                g.left, 364 + body + 16, false, "Open System Settings", std::nullopt,
                ButtonStyle::Dark, 12, std::numeric_limits<double>::quiet_NaN());
}

// The chord lane is laid out once and handed to the chips, the waveform and the ruler, so all
// three work from the same layout.
void draw_clip_timeline(PaneContext& pane, const Recording& clip, std::span<const float> peaks) {
  const FrameView& view = pane.view;
  const std::vector<ChordSpan> chords = clip_chords(clip);
  const std::optional<ChordLaneLayout> lane = layout_chord_lane(
      pane.text, pane.layout.width, pane.layout.pane_left, clip, chords, view.auto_trim);
  const bool pills = !view.hints.pill_list.empty();
  // A running fade decides the opacity; without one the lane is hidden while pills show and opaque
  // otherwise. At opacity 0 the chips are skipped, but the lane still goes to the timeline and the
  // ruler.
  const double opacity = view.anim.handles_fade.value_or(pills ? 0 : 1);
  if (lane && opacity > 0) {
    // While a handle pill shows, the lane cannot be clicked: its regions are dropped.
    std::vector<HitRegion> scratch;
    draw_chord_chips(pane.list, pane.text, pills ? scratch : pane.regions, pane.layout.pane_left,
                     *lane, view, chords, opacity);
  }
  // The playhead is filled after the waveform and before the ruler and handles, which puts it
  // above the one and below the others.
  if (const std::optional<Rect> playhead =
          draw_timeline(pane.list, lane, pane.layout, clip, view, chords, peaks))
    fill_playhead(pane.list, *playhead);
  draw_ruler_and_handles(pane.list, pane.text, pane.regions, view, pane.layout, clip, lane);
}

}  // namespace

SilentTexts silent_take_message(const SilentNotice& notice) {
  switch (notice.kind) {
    case SilentNotice::Kind::InputSilent: {
      std::string name = notice.source_name;
      // The no-break space takes two bytes in UTF-8, so the search resumes at at + 2, just past
      // it. In "A B" the space at 1 becomes bytes 1 and 2, and the search goes on from 3.
      for (std::size_t at = name.find(' '); at != std::string::npos; at = name.find(' ', at + 2))
        name.replace(at, 1, "\u00A0");
      return {"Nothing came in from " + name,
              "Check it\u2019s turned up, or pick another input in Source, then record again."};
    }
    case SilentNotice::Kind::CannotHear:
      return {"Nothing came through.",
              "ZIB can\u2019t hear your Mac yet. Turn on audio access in System Settings, then "
              "record again."};
    case SilentNotice::Kind::Silent:
      break;
  }
  return {"Nothing came through.",
          "This take is silent. Play something on your PC and record\u00A0again."};
}

void draw_clip_pane(PaneContext& pane) {
  const FrameView& view = pane.view;
  const PaneLayout& layout = pane.layout;
  DisplayList& list = pane.list;
  // A selected index must lie inside view.clips, because the subscript does not check it.
  const Recording* clip = view.selected ? &view.clips[*view.selected] : nullptr;

  draw_cards_and_seams(list, layout, pane.empty_library);
  if (!pane.empty_library) {
    if (visible_window_slot() && clip)
      draw_navigator(list, pane.regions, view, layout, *clip);
    else
      draw_seam_dots(list, layout);
  }
  // The clip is passed only when take_status is 2; with other values the counter and the card
  // below both show the live take.
  draw_counter(list, pane.text, pane.regions, view, layout.pane_left + 37, layout.width - 40,
               pane.empty_library, view.take_status == 2 ? clip : nullptr);
  if (pane.empty_library) {
    draw_empty_timeline(list, layout);
    return;
  }
  if (view.take_status == 2) {
    // The silent notice wins over the waveform even when peaks exist. A clip with neither leaves
    // the card blank.
    if (clip && view.silent_notice)
      draw_silent_notice(pane);
    else if (clip && view.peaks)
      draw_clip_timeline(pane, *clip, *view.peaks);
  } else {
    draw_live_take(list, layout, view);
  }
  draw_bottom_bar(list, pane.text, pane.regions, view, layout);
}

}  // namespace zib
