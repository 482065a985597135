// Drags of the trim handles (beat snapping, Ctrl to leave the grid, the pull
// of the sound edges), selections over the waveform, the navigator strip and
// the zoom window, and what the painter is handed of them.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "app/clip_view.h"
#include "app/clip_view_fixture.h"
#include "app/trim_drags.h"
#include "draw/frame_view.h"
#include "draw/transient_hints.h"

namespace zib {
namespace {

using namespace std::chrono_literals;
using TrimDrags = test::ClipViewFixture;

// The tests assign this to app.modifiers whole, so setting it drops whatever was held before.
constexpr std::uint32_t kCtrl = platform::kModCtrl;

// Starts a drag of one handle as a press on it does.
void press_handle(AppState& app, HandleSide side) {
  // Needs a selected clip: the optional is read unchecked.
  const Recording& clip = app.library.records[*app.selected];
  TrimDrag drag;
  // Both edges are kept, whichever handle is pressed. They are what the finished drag is compared
  // with and what an undo returns to, however often the clip's own edges change in between.
  drag.press_in_f = clip.in_f;
  drag.press_out_f = clip.out_f;
  drag.side = side;
  // The pointer counts as resting on the handle's own edge until the first move, so a reapply
  // before any move would ask for the place where the edge already is.
  drag.requested = side == HandleSide::Start ? clip.in_f : clip.out_f;
  app.clip_view.trim_drag = drag;
}

// The mapping needs both a clip and a window. Without a zoom the 133 columns span the whole clip,
// from 493.5 to 1158.5, which is 5 px a column. With one they span only the zoomed part, and the
// answer is still a fraction of the clip.
TEST_F(TrimDrags, TheTimelineMapsPointerXToTheVisibleRange) {
  EXPECT_FALSE(timeline_fraction_at(app, 500));  // no clip
  add_clip(10);
  EXPECT_FALSE(timeline_fraction_at(app, 500));  // no window
  open_window(1200);  // the timeline starts at 456 + 40 and has 133 columns
  struct Case {
    std::optional<std::pair<double, double>> zoom;
    double x, fraction;
  };
  // Pointers beyond either end are held at the end. The middle, 826, is 332.5 of 665 px, so 0.5 of
  // the clip; in a zoom of 0.2 to 0.6 the same pixel gives 0.2 + 0.5 * 0.4 = 0.4.
  const Case cases[] = {
      {{}, 493.5, 0},
      {{}, 0, 0},
      {{}, 1158.5, 1},
      {{}, 3000, 1},
      {{}, 826, 0.5},
      {std::pair{0.2, 0.6}, 826, 0.4},
      {std::pair{0.2, 0.6}, 493.5, 0.2},
  };
  for (const Case& c : cases) {
    app.panes.zoom_range = c.zoom;
    const std::optional<double> f = timeline_fraction_at(app, c.x);
    ASSERT_TRUE(f);
    EXPECT_NEAR(*f, c.fraction, 1e-12) << c.x;
  }
}

// The snap goes first and the gap has the last word. With the edges at 0.3 and 0.8 and a gap of
// 0.05, the end handle cannot go below 0.35 nor the start handle above 0.75, with Ctrl or without.
TEST(TrimSnap, NearestAllowedLineOrSoundEdgeThenTheGap) {
  const GridLines beats{0.1, 0.05, 1, 1.0, 0};     // 0.1, 0.15, ..., 1.0
  const GridLines sevens{0.1, 0.07, 1, 1.0, 0};    // ..., 0.87, 0.94
  const GridLines quarters{0, 0.25, 1, 0.875, 0};  // 0, 0.25, 0.5, 0.75
  struct Case {
    const char* what;
    HandleSide side;
    double silence_start, silence_end, x;
    bool free;
    std::optional<GridLines> grid;
    double to;
  };
  // With the sevens, 0.98 is 0.04 from the line at 0.94 but 0.02 from the clip's end, so it goes
  // to 1; 0.96 is the other way round. The quarters are exact in binary, which makes 0.625 a true
  // tie between 0.5 and 0.75. The silence rows are fractions of 10 s: 0.0004 is 4 ms and 0.02 is
  // 0.2 s.
  const Case cases[] = {
      {"end toward start", HandleSide::End, 0, 0, 0.1, false, beats, 0.35},
      {"end toward start, Ctrl", HandleSide::End, 0, 0, 0.1, true, beats, 0.35},
      {"start toward end", HandleSide::Start, 0, 0, 0.95, false, beats, 0.75},
      {"start toward end, Ctrl", HandleSide::Start, 0, 0, 0.95, true, beats, 0.75},
      {"nearest line below", HandleSide::End, 0, 0, 0.612, false, beats, 0.6},
      {"nearest line above", HandleSide::End, 0, 0, 0.63, false, beats, 0.65},
      {"Ctrl leaves the grid", HandleSide::End, 0, 0, 0.63, true, beats, 0.63},
      {"no grid", HandleSide::End, 0, 0, 0.63, false, std::nullopt, 0.63},
      {"clip end nearer than any line", HandleSide::End, 0, 0, 0.98, false, sevens, 1},
      {"line nearer than the clip end", HandleSide::End, 0, 0, 0.96, false, sevens, 0.94},
      {"far from every line", HandleSide::End, 0, 0, 5, false, sevens, 1},
      {"two lines as near", HandleSide::End, 0, 0, 0.625, false, quarters, 0.5},
      {"line and edge as near", HandleSide::End, 0, 0.125, 0.8125, false, quarters, 0.75},
      {"4 ms of silence is no edge", HandleSide::Start, 0.0004, 0, 0.01, false, beats, 0.1},
      {"0.2 s of silence is", HandleSide::Start, 0.02, 0, 0.01, false, beats, 0.02},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Recording r;
    r.duration = 10;
    // One beat at 120 bpm lasts 0.5 s, which is 0.05 of the 10 s.
    r.bpm = 120;  // a gap of 0.05
    r.in_f = 0.3;
    r.out_f = 0.8;
    r.silence_start = c.silence_start;
    r.silence_end = c.silence_end;
    TrimDrag drag;
    drag.side = c.side;
    // Set by hand so that the sound edge may pull on the very first move; a fresh drag would have
    // to leave the edge before that.
    drag.away = true;
    EXPECT_NEAR(snap_trim_position(r, drag, c.x, c.free, c.grid), c.to, 1e-12);
    // The drag keeps the pointer's raw position, not the snapped one. A later change of the
    // modifiers can then work out the edge anew from the same place.
    EXPECT_EQ(drag.requested, c.x);
  }
}

// Grid and Ctrl are out of play (free is true, no grid), so what moves the handle is the sound
// edge at 0.1 alone. Ctrl does not switch that pull off.
TEST(TrimSnap, TheSoundEdgePullsOnlyAfterTheHandleWentAway) {
  Recording r;
  r.duration = 10;
  r.silence_start = 0.1;
  r.in_f = 0.1;
  r.out_f = 0.9;
  TrimDrag drag;  // pressed on its edge: not away
  drag.side = HandleSide::Start;
  struct Step {
    double x, to;
    bool away;
  };
  // One drag runs through all the steps, so their order matters. 0.12 is left alone at first,
  // 0.025 from the edge is still not away, and 0.04 is. After that the same 0.12 is pulled to 0.1,
  // and so is 0.09 from the other side. Once away, the drag stays away, even while it is held on
  // the edge.
  const Step steps[] = {{0.12, 0.12, false}, {0.125, 0.125, false}, {0.14, 0.14, true},
                        {0.12, 0.1, true},   {0.09, 0.1, true},     {0.2, 0.2, true}};
  for (const Step& s : steps) {
    EXPECT_NEAR(snap_trim_position(r, drag, s.x, true, std::nullopt), s.to, 1e-12) << s.x;
    EXPECT_EQ(drag.away, s.away) << s.x;
  }
  // Without silence before it there is no edge to pull.
  r.silence_start = 0;
  // The drag is still away from the steps above, so it is the missing silence that leaves 0.02
  // where it is.
  EXPECT_NEAR(snap_trim_position(r, drag, 0.02, true, std::nullopt), 0.02, 1e-12);
}

TEST_F(TrimDrags, CtrlDuringADragFreesTheHandleAndReleasingItSnapsBack) {
  add_beat_clip(0.1, 0.2, 0.8);
  // The undo entry at the end is checked only where this answers true.
  const bool undo_records = history_records_edits();
  press_handle(app, HandleSide::Start);
  // 0.212 is 0.012 from the beat line at 0.2, and the grid takes it there.
  drag_trim_handle(app, 0.212);
  EXPECT_NEAR(clip().in_f, 0.2, 1e-12);
  EXPECT_FALSE(app.clip_view.moving_freely);

  app.modifiers = kCtrl;
  // The pointer has not moved: the handle goes to the 0.212 that the drag kept as its request.
  reapply_trim_drag(app);
  EXPECT_NEAR(clip().in_f, 0.212, 1e-12);
  EXPECT_TRUE(app.clip_view.moving_freely);
  // Freedom needs Ctrl without Alt; the two together snap the handle back to 0.2.
  app.modifiers = kCtrl | platform::kModAlt;  // Alt keeps the grid
  reapply_trim_drag(app);
  EXPECT_NEAR(clip().in_f, 0.2, 1e-12);
  EXPECT_FALSE(app.clip_view.moving_freely);

  app.modifiers = 0;
  drag_trim_handle(app, 0.31);
  EXPECT_NEAR(clip().in_f, 0.3, 1e-12);
  // Read before the drag ends, because the save is due half a second after that moment.
  const platform::Instant at = now();
  end_trim_drag(app);
  EXPECT_FALSE(app.clip_view.trim_drag);
  EXPECT_EQ(app.library_save.library_save_deadline, at + 500ms);
  // The entry holds the edges from before the press. The stops at 0.2, 0.212 and 0.3 on the way
  // leave no entries of their own.
  if (undo_records) expect_one_trim_entry(0.2, 0.8);
}

TEST_F(TrimDrags, ADragThatEndsWhereItBeganLeavesNoEdit) {
  add_beat_clip(0.1, 0.2, 0.8);
  press_handle(app, HandleSide::End);
  // The end really moves to 0.6 first, so what counts is where the drag ends and not whether the
  // clip changed during it.
  drag_trim_handle(app, 0.62);
  EXPECT_NEAR(clip().out_f, 0.6, 1e-12);
  // Ctrl takes the grid out of the way, so the edge gets exactly the 0.8 it had at the press.
  app.modifiers = kCtrl;
  drag_trim_handle(app, 0.8);
  end_trim_drag(app);
  EXPECT_FALSE(app.library_save.library_save_deadline);
  EXPECT_TRUE(app.history.undo_stack.empty());
  // A drag whose clip went away ends.
  press_handle(app, HandleSide::End);
  app.selected.reset();
  // The next move finds no selected clip and drops the drag, instead of writing to a clip that is
  // not there.
  drag_trim_handle(app, 0.5);
  EXPECT_FALSE(app.clip_view.trim_drag);
}

// Each edge is held a gap away from the other, so the order of the two moves decides the result.
// From 0.4 to 0.6, a selection of 0.3 to 0.1 that set the end first would stop it at 0.45; the
// start has to go to 0.1 before it.
TEST_F(TrimDrags, ASelectionMovesTheOutwardHandleFirst) {
  struct Case {
    double anchor, pointer, in_f, out_f;
  };
  // In the last case the pointer's edge gets its 0.52 and the anchor's edge gives way, to 0.52 -
  // 0.05 = 0.47.
  const Case cases[] = {
      {0.3, 0.1, 0.1, 0.3},  // leftward past the start: the end must not wait for it
      {0.7, 0.9, 0.7, 0.9},  // rightward past the end
      {0.45, 0.5, 0.45, 0.5},
      {0.5, 0.52, 0.47, 0.52},  // never narrower than the gap
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.anchor << " to " << c.pointer);
    add_clip(10, 0.4, 0.6);  // no tempo: a gap of 0.05
    // Drops the drag and the anchor of the case before, which would otherwise go on as the same
    // selection.
    app.clip_view = {};
    drag_selection(app, c.anchor, c.pointer);
    EXPECT_NEAR(clip().in_f, c.in_f, 1e-12);
    EXPECT_NEAR(clip().out_f, c.out_f, 1e-12);
    ASSERT_TRUE(app.clip_view.trim_drag);
    // The side stays End even when the pointer went left of the anchor and so sets the clip's
    // start.
    EXPECT_EQ(app.clip_view.trim_drag->side, HandleSide::End);
    EXPECT_EQ(app.clip_view.trim_drag->requested, c.pointer);
    EXPECT_EQ(app.clip_view.selection_anchor, c.anchor);
  }
}

TEST_F(TrimDrags, AWholeSelectionIsOneTrimEdit) {
  add_beat_clip(0.1, 0.4, 0.6);
  const bool undo_records = history_records_edits();
  drag_selection(app, 0.212, 0.3);
  // The second call carries on the first one's drag: a selection takes one call for each pointer
  // move, with the same anchor.
  drag_selection(app, 0.212, 0.437);  // snapped to lines
  EXPECT_NEAR(clip().in_f, 0.2, 1e-12);
  EXPECT_NEAR(clip().out_f, 0.45, 1e-12);
  app.modifiers = kCtrl;
  // Both ends come free at once, so the anchor too is kept as pressed (0.212) and snapped anew
  // each time.
  reapply_trim_drag(app);
  EXPECT_NEAR(clip().in_f, 0.212, 1e-12);
  EXPECT_NEAR(clip().out_f, 0.437, 1e-12);
  EXPECT_TRUE(app.clip_view.moving_freely);
  ASSERT_TRUE(app.clip_view.trim_drag);
  // Still the edges from before the first call, not those the first call left.
  EXPECT_EQ(app.clip_view.trim_drag->press_in_f, 0.4);
  EXPECT_EQ(app.clip_view.trim_drag->press_out_f, 0.6);
  end_trim_drag(app);
  EXPECT_FALSE(app.clip_view.selection_anchor);
  EXPECT_FALSE(app.clip_view.moving_freely);
  EXPECT_TRUE(app.library_save.library_save_deadline);
  if (undo_records) expect_one_trim_entry(0.4, 0.6);

  // Not while a take runs.
  app.take.requested = true;
  // The request for a take is enough to refuse it: no edge moves and no drag starts.
  drag_selection(app, 0.5, 0.9);
  EXPECT_NEAR(clip().out_f, 0.437, 1e-12);
  EXPECT_FALSE(app.clip_view.trim_drag);
}

// A press picks what to move by its distance from the window's edges, and the moves after it keep
// to that choice. The strip shows the whole clip in 552 px, so one pixel is 1/552 of it.
TEST_F(TrimDrags, NavigatorPressesResizeMoveOrCentreTheWindow) {
  add_clip(10);
  open_window(1200);  // strip from 472 + 80 = 552, 552 px wide, over the whole clip
  const std::optional<NavigatorGeometry> g = navigator_geometry(app);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->strip_left_px, 552);
  EXPECT_EQ(g->strip_width_px, 552);
  // The window (0.25, 0.5) spans 138..276 px of the strip.
  struct Case {
    const char* what;
    double press_px, move_px;
    NavigatorGrab grab;
    double start_after_press, end_after_press, start_after_move, end_after_move;
  };
  const double px = 1.0 / 552;
  // Near an edge, the press already brings that edge to the pointer: 279 is 3 px right of the edge
  // at 276. Inside, the press moves nothing and the window follows by the pointer's travel.
  // Outside, 450 px centres the window on 0.815; at 540 px its end would pass 1, so it stops at
  // 0.75 to 1 with its length kept.
  const Case cases[] = {
      {"4 px left of the left edge", 134, 200, NavigatorGrab::left_edge, 134 * px, 0.5, 200 * px,
       0.5},
      {"inside", 200, 300, NavigatorGrab::window, 0.25, 0.5, 0.25 + 100 * px, 0.5 + 100 * px},
      {"right edge", 279, 400, NavigatorGrab::right_edge, 0.25, 279 * px, 0.25, 400 * px},
      {"outside: centred on the pointer", 450, 540, NavigatorGrab::window, 450 * px - 0.125,
       450 * px + 0.125, 0.75, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    app.panes.zoom_range = std::pair{0.25, 0.5};
    app.pointer_x = 552 + c.press_px;
    // True is the press, false a move that goes on with the same grab.
    drag_navigator(app, true);
    ASSERT_TRUE(app.clip_view.navigator_drag);
    EXPECT_EQ(app.clip_view.navigator_drag->grab, c.grab);
    EXPECT_NEAR(app.panes.zoom_range->first, c.start_after_press, 1e-12);
    EXPECT_NEAR(app.panes.zoom_range->second, c.end_after_press, 1e-12);
    app.pointer_x = 552 + c.move_px;
    drag_navigator(app, false);
    EXPECT_NEAR(app.panes.zoom_range->first, c.start_after_move, 1e-12);
    EXPECT_NEAR(app.panes.zoom_range->second, c.end_after_move, 1e-12);
    app.clip_view.navigator_drag.reset();
  }

  // Nothing to drag without a zoom, or on a strip squeezed to nothing.
  app.panes.zoom_range.reset();
  drag_navigator(app, true);
  EXPECT_FALSE(app.clip_view.navigator_drag);
  open_window(150);
  // The geometry still has a value, with a negative width, so callers have to look at the width as
  // well.
  EXPECT_LT(navigator_geometry(app)->strip_width_px, 0);
  app.panes.zoom_range = std::pair{0.25, 0.5};
  // Points across the narrow window, none of which may start a drag or touch the zoom.
  for (double x : {0.0, 100.0, 140.0}) {
    app.pointer_x = x;
    drag_navigator(app, true);
    EXPECT_FALSE(app.clip_view.navigator_drag);
    EXPECT_EQ(app.panes.zoom_range, (std::pair{0.25, 0.5}));
  }
}

// The least length comes to 5 ms a column: 133 * 5 ms = 0.665 s, which is 0.0665 of 10 s.
TEST_F(TrimDrags, TheVisibleRangeKeepsItsLeastLengthAndItsBounds) {
  add_clip(10);
  open_window(1200);  // 133 columns: at least 0.0665 of a 10-s clip
  struct Case {
    std::optional<std::pair<double, double>> zoom;
    double a, b;
    std::optional<std::pair<double, double>> after;
  };
  // Shorter ranges are stretched to the least length at one end. Ends in the wrong order are
  // swapped, so 0.6 and 0.2 give 0.2 to 0.6. Where stretching would go below 0, the range starts
  // at 0 and keeps its length.
  const Case cases[] = {
      {std::pair{0.25, 0.5}, 0.3, 0.31, std::pair{0.3, 0.3665}},    // the end edge moved
      {std::pair{0.25, 0.5}, 0.25, 0.26, std::pair{0.1935, 0.26}},  // the start edge moved
      {std::nullopt, 0.5, 0.52, std::pair{0.4535, 0.52}},
      {std::pair{0.25, 0.5}, 0.6, 0.2, std::pair{0.2, 0.6}},
      {std::pair{0.25, 0.5}, -0.1, 1.2, std::nullopt},  // the whole clip: no zoom
      {std::pair{0.25, 0.5}, 0.02, 0.01, std::pair{0, 0.0665}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " " << c.b);
    app.panes.zoom_range = c.zoom;
    set_visible_range(app, c.a, c.b);
    ASSERT_EQ(app.panes.zoom_range.has_value(), c.after.has_value());
    // No zoom was expected and none is there, so there are no ends to compare.
    if (!c.after) continue;
    EXPECT_NEAR(app.panes.zoom_range->first, c.after->first, 1e-12);
    EXPECT_NEAR(app.panes.zoom_range->second, c.after->second, 1e-12);
  }
  // With Auto-trim the range stays inside the sound.
  clip().silence_start = 0.1;
  clip().silence_end = 0.2;
  app.settings.auto_trim = true;
  // The sound runs from 0.1 to 0.8. A start of 0 moves up to 0.1, and a range that covers all the
  // sound counts as no zoom, just as the whole clip does without Auto-trim.
  set_visible_range(app, 0, 0.5);
  EXPECT_NEAR(app.panes.zoom_range->first, 0.1, 1e-12);
  set_visible_range(app, 0.05, 0.85);
  EXPECT_FALSE(app.panes.zoom_range);
}

TEST_F(TrimDrags, PanningMovesByVisibleLengthsInsideTheClip) {
  add_clip(10);
  struct Case {
    double amount, start;
  };
  // The window is 0.25 long, so an amount of 1 moves it from 0.25 to 0.5. Ten lengths stop at
  // 0.75, the last start with room for the whole window.
  for (const Case& c : {Case{1, 0.5}, Case{10, 0.75}, Case{-10, 0}, Case{0.5, 0.375}}) {
    app.panes.zoom_range = std::pair{0.25, 0.5};
    pan_clip_view(app, c.amount);
    EXPECT_NEAR(app.panes.zoom_range->first, c.start, 1e-12) << c.amount;
    EXPECT_NEAR(app.panes.zoom_range->second, c.start + 0.25, 1e-12) << c.amount;
  }
  app.panes.zoom_range.reset();
  pan_clip_view(app, 1);
  EXPECT_FALSE(app.panes.zoom_range);
}

// In the pill list 0 is the start handle and 1 the end one. The stages share one state, so each
// depends on what the one before cleared.
TEST_F(TrimDrags, ThePainterSeesPillsHintAndGridOfTheMovingEdge) {
  add_beat_clip(0.1, 0.2, 0.8);
  open_window(1200);
  const PaneLayout layout = pane_layout(1200, 760, false);
  using Pills = std::vector<std::uint8_t>;

  // Hovering alone shows the pill, not the hint.
  app.hovered = UiElement::handle(HandleSide::End);
  TransientHints h = transient_hints(app, layout, now());
  EXPECT_EQ(h.pill_list, Pills{1});
  EXPECT_FALSE(h.hint_text);

  // A dragged start handle with the end one hovered: both pills, the hint, and
  // the start edge on line 2.
  press_handle(app, HandleSide::Start);
  drag_trim_handle(app, 0.2);
  h = transient_hints(app, layout, now());
  EXPECT_EQ(h.pill_list, (Pills{0, 1}));
  EXPECT_EQ(h.hint_text, "Hold Ctrl to move freely");
  EXPECT_TRUE(h.on_grid);
  EXPECT_EQ(h.grid_line, 2);
  app.modifiers = kCtrl;
  reapply_trim_drag(app);
  h = transient_hints(app, layout, now());
  EXPECT_EQ(h.hint_text, "Moving freely");
  // Ctrl is still held, so the edge stays where it is put. Half a millionth of the clip beside the
  // line still counts as on it, two millionths do not.
  for (auto [off, on] : {std::pair{0.5e-6, true}, std::pair{2e-6, false}}) {
    drag_trim_handle(app, 0.2 + off);
    EXPECT_EQ(transient_hints(app, layout, now()).on_grid, on) << off;
  }
  end_trim_drag(app);
  app.hovered.reset();
  // With the drag ended and nothing hovered, no reason for a pill is left.
  EXPECT_TRUE(transient_hints(app, layout, now()).pill_list.empty());

  // A selection shows the end pill only.
  app.modifiers = 0;
  // Without Ctrl again, so the ends lie on beat lines and the grid is reported.
  drag_selection(app, 0.3, 0.6);
  h = transient_hints(app, layout, now());
  EXPECT_EQ(h.pill_list, Pills{1});
  EXPECT_TRUE(h.selecting);
  EXPECT_TRUE(h.hint_text);
  EXPECT_TRUE(h.on_grid);
  end_trim_drag(app);

  // A nudged handle shows its pill and the hint until the hint's time is up.
  app.clip_view.focused_handle = HandleSide::End;
  nudge_trim_handle(app, HandleSide::End, true);
  h = transient_hints(app, layout, now());
  EXPECT_EQ(h.pill_list, Pills{1});
  EXPECT_TRUE(h.hint_text);
  // Only the clock moves; the hint runs out without any further event.
  fakes.clock->advance(900ms);
  h = transient_hints(app, layout, now());
  EXPECT_TRUE(h.pill_list.empty());
  EXPECT_FALSE(h.hint_text);
}

TEST_F(TrimDrags, TheFrameViewKnowsANavigatorDrag) {
  add_clip(10);
  open_window(1200);
  app.panes.zoom_range = std::pair{0.25, 0.5};
  app.pointer_x = 552 + 200;
  const PaneLayout layout = pane_layout(1200, 760, false);
  // The pointer is 200 px into the strip, inside the window that spans 138 to 276 px. The zoom has
  // to be set first, as without one no drag starts.
  drag_navigator(app, true);
  EXPECT_TRUE(sample_frame_view(app, layout, {}, now(), true).navigator_dragging);
  app.clip_view.navigator_drag.reset();
  EXPECT_FALSE(sample_frame_view(app, layout, {}, now(), true).navigator_dragging);
}

}  // namespace
}  // namespace zib
