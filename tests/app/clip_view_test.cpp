// The clip view's model: the timeline's columns and mapping at the window's
// size, the trim's least gap, zoom, nudges of a trim handle and the player
// following the trim.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>

#include "app/clip_view.h"
#include "app/clip_view_fixture.h"
#include "player/player.h"

namespace zib {
namespace {

using namespace std::chrono_literals;
using ClipView = test::ClipViewFixture;

TEST_F(ClipView, ColumnsFollowTheWindowAndTheList) {
  EXPECT_EQ(timeline_columns(app), 133u);
  EXPECT_FALSE(clip_view_geometry(app, 0, 0));
  struct Case {
    double width;
    bool list_hidden;
    double scale;
    std::uint64_t columns;
  };
  const Case cases[] = {
      {1200, false, 1, 133},  // list 440 + 16 + 40 beside it: (1200 - 40 - 496 + 3) / 5
      {1200, true, 1, 224},   // (1200 - 80 + 3) / 5
      {1200, false, 2, 133},  // measured in logical pixels
      {1000, false, 1, 108},  // the list docks from 1000 on
      {999, false, 1, 184},  {720, false, 1, 128},
      {720, true, 1, 128},   {40, false, 1, 1},  // never fewer than one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    open_window(c.width, 760, c.list_hidden, c.scale);
    EXPECT_EQ(timeline_columns(app), c.columns);
    const std::optional<ClipViewGeometry> g = clip_view_geometry(app, 0, 0);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->columns, c.columns);
    EXPECT_EQ(g->width, c.width);
  }
}

TEST_F(ClipView, GeometryMapsTheZoomTheSoundSpanOrTheWholeClip) {
  open_window(1200, 700);
  struct Case {
    bool auto_trim;
    std::optional<std::pair<double, double>> zoom;
    double scale, offset;
    bool zoomed, auto_trimmed;
  };
  const Case cases[] = {
      {false, {}, 1, 0, false, false},
      {true, {}, 1 / 0.7, 0.1, false, true},
      {true, std::pair{0.25, 0.5}, 4, 0.25, true, false},
      {true, std::pair{0.3, 0.3 + 1e-10}, 1 / 0.7, 0.1, false, true},  // too short to be a zoom
  };
  for (const Case& c : cases) {
    app.settings.auto_trim = c.auto_trim;
    app.panes.zoom_range = c.zoom;
    const std::optional<ClipViewGeometry> g = clip_view_geometry(app, 0.1, 0.2);
    ASSERT_TRUE(g);
    EXPECT_NEAR(g->scale, c.scale, 1e-9);
    EXPECT_NEAR(g->offset, c.offset, 1e-12);
    EXPECT_EQ(g->zoomed, c.zoomed);
    EXPECT_EQ(g->zoom_range.has_value(), c.zoomed);
    EXPECT_EQ(g->auto_trimmed, c.auto_trimmed);
    EXPECT_NEAR(g->trim_span_start, 0.1, 1e-12);
    EXPECT_NEAR(g->trim_span_end, 0.8, 1e-12);
    EXPECT_EQ(g->list_width, 456);  // the list's 440 and its 16-px margin
    EXPECT_EQ(g->list_content_width, 440);
    EXPECT_EQ(g->height_excess, -60);
    EXPECT_EQ(g->view_height, 212);
  }
  open_window(900);
  EXPECT_EQ(clip_view_geometry(app, 0, 0)->list_width, 0);
}

TEST(ClipViewGap, IsABeatOfTheClipAtMost008) {
  struct Case {
    double duration_s;
    std::optional<std::int64_t> bpm;
    std::optional<double> tempo;
    double gap;
  };
  const Case cases[] = {
      {2, {}, {}, 0.08},       // 0.5 s / 2 s = 0.25, capped
      {100, {}, {}, 0.005},    // 0.5 s a beat without a tempo
      {10, 120, {}, 0.05},     // 0.5 s / 10 s
      {20, 120, 100.0, 0.03},  // the analysis' tempo wins over the rounded BPM
      {10, 0, {}, 0.05},       // a tempo of 0 counts as none
      {0, 120, {}, 0.08},      // no duration
      {-1, 120, {}, 0.08},
  };
  for (const Case& c : cases) {
    Recording r;
    r.duration = c.duration_s;
    r.bpm = c.bpm;
    r.tempo_bpm = c.tempo;
    EXPECT_NEAR(min_trim_gap(r), c.gap, 1e-12) << c.duration_s;
  }
}

TEST_F(ClipView, ZoomStopsAtOnePeakAColumn) {
  add_clip(10);
  open_window(1077, 760, true);  // (1077 - 80 + 3) / 5 = 200 columns
  ASSERT_EQ(timeline_columns(app), 200u);
  for (int i = 0; i < 20; ++i) zoom_by(app, 2);
  ASSERT_TRUE(app.panes.zoom_range);
  EXPECT_NEAR(app.panes.zoom_range->second - app.panes.zoom_range->first, 0.1, 1e-12);
  // Zooming out past the whole clip leaves no zoom.
  for (int i = 0; i < 3; ++i) zoom_by(app, 0.5);
  ASSERT_TRUE(app.panes.zoom_range);
  EXPECT_NEAR(app.panes.zoom_range->second - app.panes.zoom_range->first, 0.8, 1e-12);
  zoom_by(app, 0.5);
  EXPECT_FALSE(app.panes.zoom_range);
}

TEST_F(ClipView, ZoomKeepsThePlayPositionOrTheMiddleInPlace) {
  add_clip(10, 0.2, 0.9);
  // Stopped at 3 s: 0.3 stays where it was (30 % in from the left).
  app.playback.paused_at = 3.0;
  zoom_by(app, 2);
  ASSERT_TRUE(app.panes.zoom_range);
  EXPECT_NEAR(app.panes.zoom_range->first, 0.15, 1e-12);
  EXPECT_NEAR(app.panes.zoom_range->second, 0.65, 1e-12);
  // Stopped outside the view: about the middle of what is shown.
  app.playback.paused_at = 9.0;
  zoom_by(app, 2);
  EXPECT_NEAR(app.panes.zoom_range->first, 0.275, 1e-12);
  EXPECT_NEAR(app.panes.zoom_range->second, 0.525, 1e-12);
  // Without a position the trim start is the point: 0.2 is out of view.
  app.playback.paused_at.reset();
  app.panes.zoom_range.reset();
  zoom_by(app, 4);
  EXPECT_NEAR(app.panes.zoom_range->first, 0.2 - 0.2 * 0.25, 1e-12);
  // A zoom never starts before the sound with Auto-trim on.
  app.panes.zoom_range.reset();
  clip().silence_start = 0.4;
  app.settings.auto_trim = true;
  zoom_clip_view(app, 2, true, 0.0);
  EXPECT_NEAR(app.panes.zoom_range->first, 0.4, 1e-12);
  EXPECT_NEAR(app.panes.zoom_range->second, 0.7, 1e-12);
}

TEST_F(ClipView, ZoomDoesNothingDuringATakeOrForABadFactor) {
  add_clip(10);
  for (double factor : {0.0, -2.0, std::nan("")}) {
    zoom_clip_view(app, factor, false, 0);
    EXPECT_FALSE(app.panes.zoom_range) << factor;
  }
  app.take.requested = true;
  zoom_by(app, 2);
  EXPECT_FALSE(app.panes.zoom_range);
}

TEST_F(ClipView, NudgeStepsFromBeatLineToBeatLine) {
  struct Case {
    double in_f;
    bool right;
    std::uint32_t modifiers;
    double to;
  };
  const Case cases[] = {
      {0.2, true, 0, 0.25},
      {0.2, false, 0, 0.15},
      {0.2 + 1e-7, true, 0, 0.25},  // within 1e-6 of 0.2: on it
      {0.2 + 1e-7, false, 0, 0.2},
      {0.23, true, 0, 0.25},
      {0.23, false, 0, 0.2},
      {0.2, true, platform::kModCtrl, 0.21},
      {0.2, false, platform::kModCtrl | platform::kModShift, 0.19},
      {0.2, true, platform::kModCtrl | platform::kModAlt, 0.25},  // not Ctrl alone
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.in_f << (c.right ? " right " : " left ") << c.modifiers);
    add_beat_clip(0.1, c.in_f);
    app.modifiers = c.modifiers;
    nudge_trim_handle(app, HandleSide::Start, c.right);
    EXPECT_NEAR(clip().in_f, c.to, 1e-12);
    EXPECT_EQ(app.clip_view.moving_freely,
              c.modifiers == platform::kModCtrl ||
                  c.modifiers == (platform::kModCtrl | platform::kModShift));
  }
}

TEST_F(ClipView, NudgeKeepsTheGapAndTheEnds) {
  // End handle: never closer to the start than one beat (0.05), never past the last line.
  add_beat_clip(0.1, 0.35, 0.45);
  nudge_trim_handle(app, HandleSide::End, false);
  EXPECT_NEAR(clip().out_f, 0.4, 1e-12);
  nudge_trim_handle(app, HandleSide::End, false);
  EXPECT_NEAR(clip().out_f, 0.4, 1e-12);
  clip().out_f = 1.0;
  nudge_trim_handle(app, HandleSide::End, true);
  EXPECT_EQ(clip().out_f, 1.0);
  // Off the grid the steps are 0.01 and stop at 0.
  add_clip(2, 0.005, 0.5);
  nudge_trim_handle(app, HandleSide::Start, false);
  EXPECT_EQ(clip().in_f, 0.0);
  // A 2-s clip without tempo keeps 0.08 between the handles.
  clip().in_f = 0.42;
  nudge_trim_handle(app, HandleSide::Start, true);
  EXPECT_NEAR(clip().in_f, 0.42, 1e-12);
}

TEST_F(ClipView, NudgeIsOneTrimEditSavedSoonWithAShortHint) {
  add_beat_clip(0.1, 0.2);
  const bool undo_records = history_records_edits();
  const platform::Instant at = now();
  nudge_trim_handle(app, HandleSide::Start, true);
  ASSERT_TRUE(app.library_save.library_save_deadline);
  EXPECT_EQ(*app.library_save.library_save_deadline, at + 500ms);
  ASSERT_TRUE(app.clip_view.snap_hint_until);
  EXPECT_EQ(*app.clip_view.snap_hint_until, at + 900ms);
  EXPECT_EQ(fakes.spawner->names, std::vector<std::string>{"redraw later"});
  if (undo_records) expect_one_trim_entry(0.2, 0.8);

  // A clip without a grid moves by 0.01 and has no hint to take down.
  app.clip_view = {};
  fakes.spawner->names.clear();
  add_clip(10, 0.2, 0.8);
  nudge_trim_handle(app, HandleSide::End, true);
  EXPECT_NEAR(clip().out_f, 0.81, 1e-12);
  EXPECT_FALSE(app.clip_view.snap_hint_until);
  EXPECT_TRUE(fakes.spawner->names.empty());

  // A nudge that cannot move changes nothing.
  app.library_save = {};
  clip().out_f = 1.0;
  nudge_trim_handle(app, HandleSide::End, true);
  EXPECT_FALSE(app.library_save.library_save_deadline);
}

TEST_F(ClipView, ALoopingPlayerFollowsTheTrimAnythingElseStops) {
  add_clip(2, 0.25, 0.75);
  auto player = std::make_unique<Player>();
  player->rate = 48000;
  player->cells->position = 10;
  PlayerState& cells = *player->cells;
  app.playback.player = std::move(player);
  app.playback.looping_clips.insert(clip().id);
  follow_trim_in_player(app);
  ASSERT_TRUE(app.playback.player);
  EXPECT_EQ(cells.loop_start.load(), 24000u);  // 0.25 x 2 s x 48 kHz
  EXPECT_EQ(cells.loop_end.load(), 72000u);
  EXPECT_EQ(cells.seek.load(), 24000u);  // the position was before the loop

  // A chord span playing, or a clip that does not loop, stops.
  app.playback.playing_chord = 0;
  follow_trim_in_player(app);
  EXPECT_FALSE(app.playback.player);
  EXPECT_FALSE(app.playback.playing_chord);
  app.playback.paused_at = 1.0;
  app.playback.looping_clips.clear();
  follow_trim_in_player(app);
  EXPECT_FALSE(app.playback.paused_at);
}

}  // namespace
}  // namespace zib
