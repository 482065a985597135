// The pointer over the main window, headless: the last frame's regions are
// written by the test, the window is a fake that records its cursor, and
// drag-outs render a real master into a temporary data folder.
#include <gtest/gtest.h>

#include <cmath>

#include <fmt/format.h>

#include "app/app.h"
#include "app/clip_view.h"
#include "app/fake_shell.h"
#include "app/fakes.h"
#include "app/shell_app_fixture.h"
#include "app/handout.h"
#include "app/pointer.h"
#include "app/trim_drags.h"
#include "caf/caf.h"
#include "platform/folders.h"
#include "support/temp_env.h"
#include "support/tone_master.h"

namespace zib {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::PointerShape;
using Kind = platform::WindowEvent::Kind;

using test::write_master;

Recording clip(std::size_t n, double seconds) {
  Recording r;
  r.id = fmt::format("{:08}-1111-4111-8111-111111111111", n);
  r.title = fmt::format("Clip {}", n);
  r.created_at = "2024-01-01T00:00:00Z";
  r.duration = seconds;
  r.master_file = r.id + ".caf";
  return r;
}

// Where the test's frame puts things (logical pixels).
constexpr double kRowX = 100, kRow0Y = 200, kRow1Y = 250;
constexpr double kWaveY = 400, kHandleY = 300, kZoomY = 560, kNavY = 632;
constexpr double kScrimX = 900, kScrimY = 100, kDeleteX = 1100;
constexpr double kToastY = 720;

struct Pointer : test::ShellAppTest {
  test::FakeWindow* window = nullptr;
  std::size_t renders_run = 0;

  void SetUp() override {
    fs::create_directories(recordings_dir());
    for (std::size_t n = 1; n <= 2; ++n) {
      app.library.records.push_back(clip(n, 2.0));
      write_master(recordings_dir() / app.library.records.back().master_file, 2.0);
    }
    app.selected = 0;
    app.settings.completed_first_run = true;
    show_main_window(app, loop);
    ASSERT_FALSE(loop.windows.empty());
    window = loop.windows.back();
    frame_regions();
  }

  // A frame of the main view: two rows, the waveform with its handles, the
  // zoom row, the navigator, a scrim and the toast.
  void frame_regions() {
    app.last_hit_regions = {
        {16, 12, 64, 60, UiElement::of(UiKind::ListIcon)},
        {16, 180, 340, 228, UiElement::indexed(UiKind::Row, 0)},
        {16, 228, 340, 276, UiElement::indexed(UiKind::Row, 1)},
        {400, 360, 1180, 460, UiElement::of(UiKind::Waveform)},
        {400, 470, 1180, 500, UiElement::indexed(UiKind::Chord, 0)},
        {400, 540, 1180, 580, UiElement::of(UiKind::ZoomRow)},
        {0, 622, 1200, 642, UiElement::of(UiKind::Navigator)},
        {800, 280, 820, 320, UiElement::handle(HandleSide::Start)},
        {1000, 280, 1020, 320, UiElement::handle(HandleSide::End)},
        {kDeleteX - 20, 80, kDeleteX + 20, 120, UiElement::of(UiKind::Delete)},
        {500, 700, 900, 740, UiElement::of(UiKind::ToastCard)},
        {820, 705, 890, 735, UiElement::of(UiKind::Undo)},
    };
  }

  void send(Kind kind, double x, double y, int button = 1) {
    platform::WindowEvent e;
    e.kind = kind;
    e.window = app.main_window->id();
    e.x = x * window->scale;
    e.y = y * window->scale;
    e.button = button;
    e.modifiers = app.modifiers;
    route_window_event(app, loop, e);
  }
  void move(double x, double y) { send(Kind::pointer_moved, x, y); }
  void press(double x, double y, int button = 1) {
    move(x, y);
    send(Kind::button_pressed, x, y, button);
  }
  void release(double x, double y) { send(Kind::button_released, x, y); }
  void wheel(double dx, double dy, bool lines) {
    platform::WindowEvent e;
    e.kind = Kind::wheel;
    e.window = app.main_window->id();
    e.dx = dx;
    e.dy = dy;
    e.line_delta = lines;
    route_window_event(app, loop, e);
  }
  void hold_ctrl(bool on) {
    platform::WindowEvent e;
    e.kind = Kind::modifiers_changed;
    e.window = app.main_window->id();
    e.modifiers = on ? platform::kModCtrl : 0;
    route_window_event(app, loop, e);
  }

  std::size_t exports_started() const {
    return std::count(fakes.spawner->names.begin(), fakes.spawner->names.end(), "export");
  }
  // Runs the render threads started so far, then the events they posted.
  void finish_renders() {
    for (; renders_run < fakes.spawner->bodies.size(); ++renders_run) {
      if (fakes.spawner->names[renders_run] == "export") fakes.spawner->bodies[renders_run]();
    }
    while (auto e = loop.queue().pop())
      handle_app_event(app, loop, std::move(*static_cast<AppEvent*>(e.get())));
  }
  platform::Instant now() { return fakes.clock->now(); }

  // Gestures that move the clip view need its timeline mapping.
  bool clip_view_mapped() { return timeline_fraction_at(app, 600).has_value(); }
};

#define REQUIRE_CLIP_VIEW() \
  if (!clip_view_mapped()) GTEST_SKIP() << "the clip view's timeline mapping is absent"

TEST_F(Pointer, ARowPressIsAClickUntilThePointerIs4pxAwayInAStraightLine) {
  struct Case {
    double dx, dy;
    bool drags;
  };
  for (const Case c : {Case{3.9, 0, false}, Case{2.7, 2.7, false}, Case{0, 4, true},
                       Case{-4, 0, true}, Case{2.9, 2.9, true}}) {
    SCOPED_TRACE(fmt::format("moved by ({}, {})", c.dx, c.dy));
    app.selected = 0;
    app.playback.last_row_click.reset();
    app.handout.pending.reset();
    press(kRowX, kRow1Y);
    move(kRowX + c.dx, kRow1Y + c.dy);
    EXPECT_EQ(app.handout.drag_out_started, c.drags);
    // The drag waits for the row's render.
    EXPECT_EQ(app.handout.pending.has_value(), c.drags);
    if (app.handout.pending) {
      const auto* drag = std::get_if<handout::Drag>(&app.handout.pending->request);
      ASSERT_TRUE(drag);
      EXPECT_EQ(drag->clip_index, 1u);
    }
    release(kRowX + c.dx, kRow1Y + c.dy);
    // A drag-out's release is no click: the row is not selected.
    EXPECT_EQ(app.selected, c.drags ? 0u : 1u);
    EXPECT_FALSE(app.handout.drag_out_started);
    EXPECT_FALSE(app.pointer.row_press);
  }
}

TEST_F(Pointer, ADragOutGoesOutOnceItsRenderIsThereOrAsksToDragAgain) {
  // Held down while the render finishes: the next move drags the file out.
  press(kRowX, kRow0Y);
  move(kRowX + 10, kRow0Y);
  ASSERT_EQ(exports_started(), 1u);
  EXPECT_TRUE(shell->dragged.empty());
  finish_renders();
  EXPECT_TRUE(shell->dragged.empty());
  move(kRowX + 11, kRow0Y);
  ASSERT_EQ(shell->dragged.size(), 1u);
  EXPECT_FALSE(app.handout.drag_out_armed);
  release(kRowX + 11, kRow0Y);
  EXPECT_FALSE(app.drag_hint);

  // Cached now: the 4 px move drags at once, no render is started.
  press(kRowX, kRow0Y);
  move(kRowX, kRow0Y + 4);
  EXPECT_EQ(shell->dragged.size(), 2u);
  EXPECT_EQ(exports_started(), 1u);
  release(kRowX, kRow0Y + 4);

  // The render finishes while held, but the pointer stays still until the
  // release: the hint asks for a new drag, for 2.5 s.
  press(kRowX, kRow1Y);
  move(kRowX + 5, kRow1Y);
  finish_renders();
  EXPECT_EQ(app.handout.drag_out_armed, 1u);
  release(kRowX + 5, kRow1Y);
  EXPECT_FALSE(app.handout.drag_out_armed);
  ASSERT_TRUE(app.drag_hint);
  EXPECT_EQ(app.drag_hint->text, "Ready. Drag it\u00A0now.");
  EXPECT_EQ(app.drag_hint->until - now(), 2500ms);
  EXPECT_EQ(shell->dragged.size(), 2u);
}

TEST_F(Pointer, AClickNeedsTheReleaseOverThePressedElement) {
  struct Case {
    std::vector<std::pair<double, double>> path;  // moves between press and release
    double release_x;
    bool clicks;
  };
  for (const Case& c : {Case{{}, kScrimX, true}, Case{{{kDeleteX, kScrimY}}, kDeleteX, false},
                        Case{{{kDeleteX, kScrimY}, {kScrimX + 3, kScrimY}}, kScrimX + 3, true}}) {
    SCOPED_TRACE(fmt::format("released at {}", c.release_x));
    app.last_hit_regions.push_back({850, 50, 950, 150, UiElement::of(UiKind::Scrim)});
    app.surfaces.export_menu_open = true;
    press(kScrimX, kScrimY);
    for (auto [x, y] : c.path) move(x, y);
    release(c.release_x, kScrimY);
    // A click on the scrim closes the open menus.
    EXPECT_EQ(app.surfaces.export_menu_open, !c.clicks);
    EXPECT_FALSE(app.pressed);
    app.last_hit_regions.pop_back();
  }
}

TEST_F(Pointer, HoverSetsTheCursorOnlyWhenTheElementChanges) {
  struct Step {
    double x, y;
    std::optional<PointerShape> set;  // none: no new cursor
  };
  for (const Step s :
       {Step{kRowX, kRow0Y, PointerShape::arrow}, Step{kRowX + 5, kRow0Y + 2, {}},
        Step{kRowX, kRow1Y, PointerShape::arrow}, Step{600, 480, PointerShape::hand},
        Step{1010, kHandleY, PointerShape::resize_ew}, Step{810, kHandleY, PointerShape::resize_ew},
        Step{600, kZoomY, PointerShape::zoom_in}, Step{600, kZoomY + 5, {}},
        Step{5, 5, PointerShape::arrow}}) {
    SCOPED_TRACE(fmt::format("at ({}, {})", s.x, s.y));
    const std::size_t cursors = window->cursors.size();
    const int redraws = window->redraw_requests;
    move(s.x, s.y);
    if (s.set) {
      ASSERT_EQ(window->cursors.size(), cursors + 1);
      EXPECT_EQ(window->cursors.back(), *s.set);
      EXPECT_GT(window->redraw_requests, redraws);
    } else {
      EXPECT_EQ(window->cursors.size(), cursors);
      EXPECT_EQ(window->redraw_requests, redraws);
    }
    EXPECT_TRUE(element_eq(app.hovered, hit_test(app.last_hit_regions, s.x, s.y)));
  }
  send(Kind::pointer_left, 5, 5);
  move(kRowX, kRow0Y);
  send(Kind::pointer_left, 5, 5);
  EXPECT_FALSE(app.hovered);
}

TEST_F(Pointer, ContextClicksOpenTheRowOrClipMenuAndNothingDuringATake) {
  // A right click on a row selects it and opens its menu at the pointer.
  app.surfaces.export_menu_open = true;
  app.surfaces.clip_menu = std::pair{1.0, 2.0};
  press(kRowX + 20, kRow1Y, 3);
  EXPECT_EQ(app.selected, 1u);
  EXPECT_EQ(app.surfaces.row_menu, kRowX + 20);
  EXPECT_FALSE(app.surfaces.clip_menu);
  EXPECT_FALSE(app.surfaces.export_menu_open);
  EXPECT_FALSE(app.pressed);

  // Ctrl+click on the clip opens its menu instead of clicking (no seek).
  app.surfaces.row_menu.reset();
  app.surfaces.source_picker_open = true;
  hold_ctrl(true);
  press(700, kWaveY);
  EXPECT_EQ(app.surfaces.clip_menu, std::pair(700.0, kWaveY));
  EXPECT_FALSE(app.surfaces.source_picker_open);
  EXPECT_FALSE(app.pressed);
  EXPECT_FALSE(app.pointer.selection_press);
  release(700, kWaveY);
  EXPECT_FALSE(app.playback.paused_at);

  // Ctrl+click on a row, likewise.
  press(kRowX, kRow0Y);
  EXPECT_EQ(app.selected, 0u);
  EXPECT_EQ(app.surfaces.row_menu, kRowX);
  EXPECT_FALSE(app.pointer.row_press);
  release(kRowX, kRow0Y);
  hold_ctrl(false);

  // Elsewhere a right click opens nothing; during a take nothing at all.
  app.surfaces.row_menu.reset();
  app.surfaces.clip_menu.reset();
  press(kDeleteX, kScrimY, 3);
  app.take.requested = true;
  press(kRowX, kRow1Y, 3);
  press(700, kWaveY, 3);
  EXPECT_FALSE(app.surfaces.row_menu);
  EXPECT_FALSE(app.surfaces.clip_menu);
  EXPECT_EQ(app.selected, 0u);
}

TEST_F(Pointer, APressOnAHandleHoldsItUnlessATakeRuns) {
  struct Case {
    HandleSide side;
    double in_f, out_f, silence_start, silence_end;
    bool take;
    bool drags, away;
  };
  for (const Case c : {Case{HandleSide::End, 0, 0.9, 0, 0.1, false, true, false},
                       Case{HandleSide::End, 0, 0.8, 0, 0.1, false, true, true},
                       Case{HandleSide::End, 0, 1.0, 0, 0, false, true, true},
                       Case{HandleSide::Start, 0.21, 1, 0.2, 0, false, true, false},
                       Case{HandleSide::Start, 0.21, 1, 0.2, 0, true, false, false}}) {
    SCOPED_TRACE(fmt::format("{} at {} {}", side_name(c.side), c.in_f, c.out_f));
    Recording& r = app.library.records[0];
    r.in_f = c.in_f, r.out_f = c.out_f, r.silence_start = c.silence_start,
    r.silence_end = c.silence_end;
    app.take.requested = c.take;
    app.clip_view.snap_hint_until = now();
    app.clip_view.focused_handle = HandleSide::Start;
    press(c.side == HandleSide::Start ? 810 : 1010, kHandleY);
    EXPECT_FALSE(app.clip_view.focused_handle);
    ASSERT_EQ(app.clip_view.trim_drag.has_value(), c.drags);
    if (c.drags) {
      const TrimDrag& d = *app.clip_view.trim_drag;
      EXPECT_EQ(d.side, c.side);
      EXPECT_EQ(d.requested, c.side == HandleSide::Start ? c.in_f : c.out_f);
      EXPECT_EQ(d.press_in_f, c.in_f);
      EXPECT_EQ(d.press_out_f, c.out_f);
      EXPECT_EQ(d.away, c.away);
      EXPECT_FALSE(app.clip_view.snap_hint_until);
    }
    app.clip_view.trim_drag.reset();
    app.pressed.reset();
  }
}

TEST_F(Pointer, APressEndsSearchTypingExceptOnTheSearchFieldAndCommitsARename) {
  app.last_hit_regions.push_back({400, 20, 700, 50, UiElement::of(UiKind::Search)});
  app.panes.search_focused = true;
  press(500, 30);
  release(500, 30);
  EXPECT_TRUE(app.panes.search_focused);

  app.panes.rename_index = 1;
  app.panes.rename_field.text = "  Verse  ";
  press(700, kWaveY);
  EXPECT_FALSE(app.panes.search_focused);
  EXPECT_FALSE(app.panes.rename_index);
  EXPECT_EQ(app.library.records[1].title, "Verse");
  ASSERT_EQ(app.history.undo_stack.size(), 1u);
  EXPECT_EQ(std::get<undo_entry::Edit>(app.history.undo_stack[0]).label, "Rename");
}

TEST_F(Pointer, AWheelScrollsTheListUnlessItMostlyPansAZoomedClip) {
  for (std::size_t n = 3; n <= 20; ++n) app.library.records.push_back(clip(n, 2.0));
  // 20 rows of 48 px in 760 - 192 px: at most 392 px of scroll.
  app.panes.zoom_range = std::pair{0.2, 0.6};
  struct Case {
    double x, y, dx, dy;
    bool lines;
    double scroll;
  };
  for (const Case c :
       {Case{700, kWaveY, -30, -30, false, 130},  // equal parts: the list
        Case{700, kWaveY, -40, -30, false, 100},  // mostly sideways: a pan
        Case{700, kWaveY, -1, -5, true, 100},     // a line sideways weighs 10
        Case{kRowX, kRow0Y, -40, -30, false, 130}, Case{kRowX, kRow0Y, 0, -2, true, 196},
        Case{kRowX, kRow0Y, 0, -20, true, 392},  // clamped at the end
        Case{kRowX, kRow0Y, 0, 1000, false, 0}}) {
    SCOPED_TRACE(fmt::format("({}, {}) at ({}, {})", c.dx, c.dy, c.x, c.y));
    app.list_scroll = 100;
    move(c.x, c.y);
    wheel(c.dx, c.dy, c.lines);
    EXPECT_DOUBLE_EQ(app.list_scroll, c.scroll);
  }
  // A running take's row counts too.
  app.take.requested = true;
  app.list_scroll = 0;
  wheel(0, -1000, false);
  EXPECT_DOUBLE_EQ(app.list_scroll, 440);
}

TEST_F(Pointer, AHoveredToastStaysAnHourAndGoesTwoSecondsAndAHalfAfterLeaving) {
  app.toast_card = Toast{"Moved to Recycle Bin\nClip 1", now() + 5s};
  for (const double x : {600.0, 850.0}) {  // the card, then its Undo button
    SCOPED_TRACE(x);
    move(x, kToastY);
    EXPECT_TRUE(app.pointer.toast_hovered);
    EXPECT_EQ(app.toast_card->until - now(), 3600s);
  }
  fakes.clock->advance(10s);
  move(700, kWaveY);
  EXPECT_FALSE(app.pointer.toast_hovered);
  EXPECT_EQ(app.toast_card->until - now(), 2500ms);
  fakes.clock->advance(3s);
  move(600, kToastY);  // gone: hovering its place keeps nothing
  EXPECT_FALSE(app.pointer.toast_hovered);
}

TEST_F(Pointer, TheListPeeksFromItsIconInNarrowWindowsUntilThePointerLeavesIt) {
  window->set_inner_size(800, 760);
  struct Step {
    double x, y;
    bool peek;
  };
  // The list area of an 800 px window reaches x = 325 + 16.
  for (const Step s :
       {Step{40, 36, true}, Step{200, 400, true}, Step{341, 743, true}, Step{342, 400, false},
        Step{200, 400, false}, Step{40, 36, true}, Step{200, 745, false}}) {
    SCOPED_TRACE(fmt::format("at ({}, {})", s.x, s.y));
    move(s.x, s.y);
    EXPECT_EQ(app.pointer.list_peek, s.peek);
  }
  // A click on the icon pins or unpins the list; the peek waits until the
  // pointer has left the icon.
  move(40, 36);
  press(40, 36);
  release(40, 36);
  EXPECT_TRUE(app.panes.list_overlay_open);
  EXPECT_FALSE(app.pointer.list_peek);
  move(41, 37);
  EXPECT_FALSE(app.pointer.list_peek);
  move(200, 400);
  move(40, 36);
  EXPECT_TRUE(app.pointer.list_peek);

  // A wide window shows its list: no peek, unless the list is hidden.
  window->set_inner_size(1200, 760);
  move(40, 36);
  EXPECT_FALSE(app.pointer.list_peek);
  move(500, 400);
  app.settings.list_hidden = true;
  move(40, 36);
  EXPECT_TRUE(app.pointer.list_peek);
}

TEST(PinchSteps, ACumulativeScaleBecomesIncrements) {
  platform::PinchSteps steps;
  steps.begin();
  EXPECT_NEAR(steps.update(1.1), 0.1, 1e-12);
  EXPECT_NEAR(steps.update(1.21), 0.1, 1e-12);
  EXPECT_NEAR(steps.update(1.0), 1.0 / 1.21 - 1, 1e-12);
  EXPECT_EQ(steps.update(0), 0);
  EXPECT_EQ(steps.update(std::nan("")), 0);
  steps.begin();
  EXPECT_DOUBLE_EQ(steps.update(0.5), -0.5);
}

// The gestures below move the clip view; they run where its mapping exists.

TEST_F(Pointer, AWaveformPressBecomesASelectionAfterMoreThan4pxSideways) {
  REQUIRE_CLIP_VIEW();
  Recording& r = app.library.records[0];
  r.in_f = 0, r.out_f = 1;
  press(700, kWaveY);
  move(704, kWaveY + 30);
  EXPECT_FALSE(app.clip_view.selection_anchor);
  EXPECT_FALSE(app.clip_view.trim_drag);
  EXPECT_EQ(r.in_f, 0);
  EXPECT_EQ(r.out_f, 1);
  move(704.1, kWaveY);
  ASSERT_TRUE(app.clip_view.selection_anchor);
  EXPECT_NEAR(*app.clip_view.selection_anchor, *timeline_fraction_at(app, 700), 1e-9);
  move(900, kWaveY);
  EXPECT_GT(r.out_f - r.in_f, 0);
  EXPECT_LT(r.out_f - r.in_f, 1);
  release(900, kWaveY);
  EXPECT_FALSE(app.clip_view.trim_drag);
  // The release ends the drag: no seek, no click.
  EXPECT_FALSE(app.playback.paused_at);
}

TEST_F(Pointer, AZoomRowDragOf100pxDoublesOrHalvesTheZoomAboutThePressedFraction) {
  REQUIRE_CLIP_VIEW();
  app.library.records[0].duration = 20;  // long enough to zoom in to a quarter
  auto span = [&] {
    const auto z = app.panes.zoom_range;
    return z ? z->second - z->first : 1.0;
  };
  const double pressed_x = 640;
  const double pressed_f = *timeline_fraction_at(app, pressed_x);
  press(pressed_x, kZoomY);
  move(pressed_x, kZoomY + 100);
  EXPECT_NEAR(span(), 0.5, 1e-9);
  EXPECT_NEAR(*timeline_fraction_at(app, pressed_x), pressed_f, 1e-6);
  move(pressed_x, kZoomY + 200);
  EXPECT_NEAR(span(), 0.25, 1e-9);
  move(pressed_x, kZoomY + 100);
  EXPECT_NEAR(span(), 0.5, 1e-9);
  EXPECT_NEAR(*timeline_fraction_at(app, pressed_x), pressed_f, 1e-6);
  release(pressed_x, kZoomY + 100);
  EXPECT_FALSE(app.pointer.timeline_drag);
  // Sideways, a zoomed view pans by the pointer's movement over the timeline.
  const auto before = *app.panes.zoom_range;
  press(pressed_x, kZoomY);
  move(pressed_x - 100, kZoomY);
  ASSERT_TRUE(app.panes.zoom_range);
  EXPECT_GT(app.panes.zoom_range->first, before.first);
  release(pressed_x - 100, kZoomY);
}

TEST_F(Pointer, APinchOverTheClipZoomsAboutThePointer) {
  REQUIRE_CLIP_VIEW();
  app.library.records[0].duration = 20;
  const double x = 700;
  const double f = *timeline_fraction_at(app, x);
  move(x, kWaveY);
  platform::WindowEvent e;
  e.kind = Kind::pinch;
  e.window = app.main_window->id();
  e.x = x;
  e.y = kWaveY;
  e.pinch_delta = 1;
  route_window_event(app, loop, e);
  ASSERT_TRUE(app.panes.zoom_range);
  EXPECT_NEAR(app.panes.zoom_range->second - app.panes.zoom_range->first, 0.5, 1e-9);
  EXPECT_NEAR(*timeline_fraction_at(app, x), f, 1e-6);
  // Over a row a pinch does nothing.
  e.x = kRowX, e.y = kRow0Y;
  route_window_event(app, loop, e);
  EXPECT_NEAR(app.panes.zoom_range->second - app.panes.zoom_range->first, 0.5, 1e-9);
}

TEST_F(Pointer, TheNavigatorShowsWhereThePointerHoversIt) {
  app.panes.zoom_range = std::pair{0.25, 0.5};
  const auto g = navigator_geometry(app);
  if (!g) GTEST_SKIP() << "the navigator's geometry is absent";
  move(g->strip_left_px + 30, kNavY);
  EXPECT_EQ(app.pointer.navigator_hover, 30);
  move(700, kWaveY);
  EXPECT_FALSE(app.pointer.navigator_hover);
}

}  // namespace
}  // namespace zib
