/*
 * Drives run_animation_watches, which compares the app state with what its previous call left in
 * app->anim and stamps the instant it is given on whatever changed. The tests edit a probe state
 * and call the watches with rising at(n) values, so an expected stamp tells which call wrote it.
 * Calls within a test build on each other, because the remembered values live in the same app
 * object; dropping or reordering one changes what the next sees as a change.
 */
#include <gtest/gtest.h>

#include "draw/frame_probe.h"
#include "draw/triggers.h"

namespace zib {
namespace {

const platform::Instant t0 = test::probe_epoch();

// The cast cuts the seconds down to the clock's own ticks. Equal s gives equal instants, so stamps
// can be compared exactly.
platform::Instant at(double s) {
  return t0 +
         std::chrono::duration_cast<platform::Instant::duration>(std::chrono::duration<double>(s));
}

TEST(Watches, HoverMovesStampBothRowsAndElements) {
  auto app = test::probe_state(R"({"generated_clips": 4})");
  app->hovered = UiElement::indexed(UiKind::Row, 1);
  run_animation_watches(*app, {}, at(1), true);
  EXPECT_EQ(app->anim.row_hover, 1u);
  EXPECT_EQ(app->anim.row_hover_at, at(1));
  EXPECT_EQ(app->anim.hover, app->hovered);

  app->hovered = UiElement::indexed(UiKind::Row, 2);
  run_animation_watches(*app, {}, at(2), true);
  // One move has two halves with the same stamp: row 1 leaves and row 2 enters, both at 2 s.
  EXPECT_EQ(app->anim.row_unhover, 1u);
  EXPECT_EQ(app->anim.row_unhover_at, at(2));
  EXPECT_EQ(app->anim.row_hover, 2u);
  EXPECT_EQ(app->anim.row_hover_at, at(2));
  EXPECT_EQ(app->anim.unhover, UiElement::indexed(UiKind::Row, 1));
  EXPECT_EQ(app->anim.unhover_at, at(2));

  // An unchanged hover stamps nothing.
  run_animation_watches(*app, {}, at(3), true);
  EXPECT_EQ(app->anim.hover_at, at(2));

  // During a take rows are not tracked, elements still are.
  app->take.phase = TakePhase::delivering_audio;
  app->hovered = UiElement::of(UiKind::Record);
  run_animation_watches(*app, {}, at(4), true);
  // Row 2 and its stamp from 2 s stay although the pointer is now on Record; only the element
  // stamp moves on to 4 s.
  EXPECT_EQ(app->anim.row_hover, 2u);
  EXPECT_EQ(app->anim.row_hover_at, at(2));
  EXPECT_EQ(app->anim.hover_at, at(4));
}

TEST(Watches, ClipSwitchNeedsAnEarlierSelection) {
  auto app = test::probe_state(R"({"generated_clips": 3})");
  run_animation_watches(*app, {}, at(1), true);
  app->selected = 0;
  run_animation_watches(*app, {}, at(2), true);
  // The call at 1 s saw no selection, so going from none to clip 0 is no switch; going from 0 to 1
  // is.
  EXPECT_FALSE(app->anim.clip_switch_at);
  app->selected = 1;
  run_animation_watches(*app, {}, at(3), true);
  EXPECT_EQ(app->anim.clip_switch_at, at(3));
  // No selection forgets the clip: selecting again is a first selection.
  app->selected.reset();
  run_animation_watches(*app, {}, at(4), true);
  app->selected = 2;
  run_animation_watches(*app, {}, at(5), true);
  EXPECT_EQ(app->anim.clip_switch_at, at(3));
}

TEST(Watches, TakeAndRecordButtonInstants) {
  auto app = test::probe_state("{}");
  run_animation_watches(*app, {}, at(1), true);
  EXPECT_FALSE(app->anim.take_began_at);
  app->take.phase = TakePhase::starting;
  app->pressed = UiElement::of(UiKind::Record);
  run_animation_watches(*app, {}, at(2), true);
  EXPECT_EQ(app->anim.take_began_at, at(2));
  // The press alone stamps nothing. The release is noticed at 3 s because the call at 2 s saw the
  // button held.
  EXPECT_FALSE(app->anim.record_release_at);
  app->pressed.reset();
  run_animation_watches(*app, {}, at(3), true);
  EXPECT_EQ(app->anim.record_release_at, at(3));
  app->take.phase = TakePhase::idle;
  run_animation_watches(*app, {}, at(4), true);
  EXPECT_EQ(app->anim.take_ended_at, at(4));
  // Ending a take leaves its start stamp in place.
  EXPECT_EQ(app->anim.take_began_at, at(2));
}

TEST(Watches, AnimationsOffStoreEmptyInstants) {
  auto app = test::probe_state("{}");
  app->anim.take_began_at = at(0);  // an old animation is ended, not kept
  app->take.phase = TakePhase::delivering_audio;
  app->hovered = UiElement::of(UiKind::Source);
  run_animation_watches(*app, {}, at(1), false);
  EXPECT_FALSE(app->anim.take_began_at);
  // The hovered element is still followed with animations off; only its instant is left empty.
  EXPECT_EQ(app->anim.hover, app->hovered);
  EXPECT_FALSE(app->anim.hover_at);
}

TEST(Watches, HintsDriveHandlesHintAndSnap) {
  auto app = test::probe_state(R"({"generated_clips": 1, "selected": 0})");
  TransientHints hints;
  hints.pill_list = {0};
  hints.hint_text = "Hold Ctrl to move freely";
  hints.on_grid = true;
  hints.grid_line = 4;
  run_animation_watches(*app, hints, at(1), true);
  EXPECT_TRUE(app->anim.handles_marked);
  EXPECT_EQ(app->anim.handles_marked_at, at(1));
  EXPECT_EQ(app->anim.hint_shown_at, at(1));
  EXPECT_EQ(app->anim.snap_at, at(1));
  // The same beat again: no new snap; the next beat: a new one.
  run_animation_watches(*app, hints, at(2), true);
  EXPECT_EQ(app->anim.snap_at, at(1));
  hints.grid_line = 5;
  run_animation_watches(*app, hints, at(3), true);
  EXPECT_EQ(app->anim.snap_at, at(3));
  EXPECT_EQ(app->anim.hint_shown_at, at(1));
  hints = {};
  run_animation_watches(*app, hints, at(4), true);
  EXPECT_FALSE(app->anim.handles_marked);
  // Unmarking is stamped too, so this instant is that of the last change in either direction.
  EXPECT_EQ(app->anim.handles_marked_at, at(4));
}

}  // namespace
}  // namespace zib
