// The main window's glue: where a saved frame comes back, how a window is
// fitted into its work area, which regions get tooltips, and the first-run
// screen turning into the main view.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/app.h"
#include "app/fakes.h"
#include "app/tooltips.h"
#include "app/window_frame.h"
#include "log/log.h"
#include "support/temp_env.h"

namespace zib {
namespace {

using namespace std::chrono_literals;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

const std::vector<platform::Monitor> one_monitor{{{0, 0, 1920, 1080}, 1.0}};
// A 1920 x 1080 one at scale 1, then a 2560 x 1440 one at scale 2: logical
// 1280 x 720 from x = 1920, right of the first.
const std::vector<platform::Monitor> two_monitors{{{0, 0, 1920, 1080}, 1.0},
                                                  {{3840, 0, 2560, 1440}, 2.0}};

struct RestoreCase {
  const char* what;
  std::optional<MainFrame> saved;
  std::vector<platform::Monitor> monitors;
  std::optional<LogicalRect> expected;
  double scale = 1.0;
};

TEST(RestoreMainFrame, ClampsPlacesAndRefuses) {
  const RestoreCase cases[] = {
      {"too large shrinks to the largest", MainFrame{100, 50, 1600, 900}, one_monitor,
       LogicalRect{100, 50, 1200, 760}},
      {"too small grows to the smallest", MainFrame{100, 50, 500, 500}, one_monitor,
       LogicalRect{100, 50, 720, 640}},
      {"nothing saved", std::nullopt, one_monitor, std::nullopt},
      {"a NaN", MainFrame{nan, 50, 1000, 700}, one_monitor, std::nullopt},
      {"an infinite width", MainFrame{100, 50, inf, 700}, one_monitor, std::nullopt},
      {"no monitor", MainFrame{100, 50, 1000, 700}, {}, std::nullopt},
      // The strip of a frame hanging in from the left: 20 x 40 = 800 px² is too little,
      // 40 x 40 = 1,600 px² is enough, and the frame moves fully onto the monitor.
      {"800 px² of title strip", MainFrame{-980, 100, 1000, 700}, one_monitor, std::nullopt},
      {"1,600 px² of title strip", MainFrame{-960, 100, 1000, 700}, one_monitor,
       LogicalRect{0, 100, 1000, 700}},
      // Only 30 px of the strip's height above the bottom edge: 1000 x 30 counts.
      {"strip near the bottom moves up", MainFrame{100, 1050, 1000, 700}, one_monitor,
       LogicalRect{100, 380, 1000, 700}},
      {"strip above the top edge", MainFrame{100, -40, 1000, 700}, one_monitor, std::nullopt},
      // x 1800..2800: 120 px of strip on the first monitor, 880 on the second, which
      // shrinks the height to its 720 and moves the frame inside.
      {"two monitors: the larger overlap wins", MainFrame{1800, 100, 1000, 760}, two_monitors,
       LogicalRect{1920, 0, 1000, 720}, 2.0},
      // x 1420..2420: 500 px on each; the later monitor wins the tie.
      {"two monitors: a tie goes to the later one", MainFrame{1420, 0, 1000, 700}, two_monitors,
       LogicalRect{1920, 0, 1000, 700}, 2.0},
  };
  for (const RestoreCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto restored = restore_main_frame(c.saved, c.monitors);
    ASSERT_EQ(restored.has_value(), c.expected.has_value());
    if (!restored) continue;
    EXPECT_EQ(restored->frame, *c.expected);
    EXPECT_EQ(restored->scale, c.scale);
  }
}

TEST(FitIntoWorkArea, ShrinksByTheOverflowAndCentres) {
  platform::PixelRect work{0, 30, 1366, 738};  // a panel at the top
  // Inside: nothing moves.
  EXPECT_FALSE(fit_into_work_area({100, 100, 1000, 600}, {1000, 570}, work, {720, 640}));
  // A 1200 x 760 window with a 30 px title bar on 1366 x 738: 52 px too tall, but
  // not below 640; the width stays and the frame is centred.
  auto fitted = fit_into_work_area({0, 0, 1200, 790}, {1200, 760}, work, {720, 640});
  ASSERT_TRUE(fitted);
  EXPECT_EQ(fitted->inner.width, 1200);
  EXPECT_EQ(fitted->inner.height, 708);
  EXPECT_EQ(fitted->position.x, 83);
  EXPECT_EQ(fitted->position.y, 30);
  // The smallest height wins over the work area; the free space is never negative.
  fitted = fit_into_work_area({0, 0, 1200, 790}, {1200, 760}, {0, 0, 800, 600}, {720, 640});
  ASSERT_TRUE(fitted);
  EXPECT_EQ(fitted->inner.width, 800);
  EXPECT_EQ(fitted->inner.height, 640);
  EXPECT_EQ(fitted->position.x, 0);
  EXPECT_EQ(fitted->position.y, 0);
  // Off to the side but small enough: only moved.
  fitted = fit_into_work_area({-300, 40, 800, 700}, {800, 700}, work, {720, 640});
  ASSERT_TRUE(fitted);
  EXPECT_EQ(fitted->inner.width, 800);
  EXPECT_EQ(fitted->position.x, 283);
}

HitRegion region(UiElement e, double x0, double y0, double x1, double y1) {
  return {x0, y0, x1, y1, std::move(e)};
}
HitRegion region(UiKind kind, double x0, double y0, double x1, double y1) {
  return region(UiElement::of(kind), x0, y0, x1, y1);
}

std::vector<std::string> texts(const std::vector<platform::Tooltip>& tips) {
  std::vector<std::string> out;
  for (const auto& t : tips) out.push_back(t.text);
  return out;
}

TEST(FrameTooltips, TopmostFirstWithTheUpperOfTwoEqualRectangles) {
  std::vector<HitRegion> regions{
      region(UiKind::ListIcon, 0, 0, 40, 40),
      region(UiKind::Record, 50, 0, 90, 40),  // no tooltip of its own
      region(UiKind::Discard, 100, 0, 140, 40),
      region(UiKind::AutoTrim, 100, 0, 140, 40),  // same rectangle, above: it wins
      region(UiKind::Export, 150, 0, 190, 40),
  };
  TooltipFacts facts;
  auto tips = frame_tooltips(regions, facts);
  EXPECT_EQ(texts(tips), (std::vector<std::string>{"Copy or save the clip (Ctrl+E)",
                                                   "Trim silence at both ends", "Hide list"}));
  EXPECT_EQ(tips[1], (platform::Tooltip{100, 0, 140, 40, "Trim silence at both ends"}));
  facts.list_hidden = true;
  EXPECT_EQ(frame_tooltips(regions, facts).back().text, "Show list");
}

TEST(FrameTooltips, NothingBelowTheSettingsPanelAMenuOrAScrim) {
  for (UiKind cut : {UiKind::SettingsClose, UiKind::RowMenuOutside, UiKind::Scrim}) {
    SCOPED_TRACE(std::string(kind_name(cut)));
    std::vector<HitRegion> regions{
        region(UiKind::Delete, 0, 0, 40, 40),
        region(cut, 0, 0, 1200, 760),
        region(UiKind::InputPair, 100, 100, 300, 140),
    };
    EXPECT_EQ(texts(frame_tooltips(regions, {})),
              std::vector<std::string>{"Use the next inputs that have sound"});
  }
}

TEST(FrameTooltips, ThePeekAndTheToastHideWhatTheyCover) {
  std::vector<HitRegion> regions{
      region(UiElement::indexed(UiKind::Row, 0), 16, 100, 340, 148),
      region(UiKind::Delete, 900, 700, 940, 740),
      region(UiKind::AutoTrim, 340, 100, 380, 148),  // touches the peek's edge only
      region(UiKind::Peek, 16, 0, 340, 744),
      region(UiKind::ToastCard, 800, 690, 1000, 750),
  };
  EXPECT_EQ(texts(frame_tooltips(regions, {})),
            std::vector<std::string>{"Trim silence at both ends"});
}

TEST(FrameTooltips, RowsHaveNoneWhileATakeRunsOrStarts) {
  std::vector<HitRegion> regions{region(UiElement::indexed(UiKind::Row, 0), 16, 100, 340, 148),
                                 region(UiElement::indexed(UiKind::Row, 1), 16, 148, 340, 196)};
  TooltipFacts facts;
  EXPECT_EQ(frame_tooltips(regions, facts).size(), 2u);
  EXPECT_EQ(frame_tooltips(regions, facts)[0].text, "Drag into any app. Double-click to rename");
  facts.take_active = true;
  EXPECT_TRUE(frame_tooltips(regions, facts).empty());
}

TEST(FrameTooltips, TextsThatDependOnTheClipAndTheFormats) {
  TooltipFacts facts;
  auto row = [&](std::size_t i) {
    return tooltip_text(UiElement::indexed(UiKind::ChordRow, i), facts);
  };
  EXPECT_EQ(row(0), std::nullopt);  // no chord lane
  facts.chord_lane_entry = [](std::size_t i) -> std::optional<ChordLaneEntry> {
    if (i == 0) return ChordLaneEntry{true, {}};
    if (i == 1) return ChordLaneEntry{false, {"Am7", "C6"}};
    return std::nullopt;
  };
  EXPECT_EQ(row(0), "Click a chord to hear it, double-click to keep just that chord");
  EXPECT_EQ(row(1), "Also: Am7, C6");
  EXPECT_EQ(row(2), std::nullopt);
  facts.format_is_mp3 = [](std::size_t i) { return i == 1; };
  EXPECT_EQ(tooltip_text(UiElement::indexed(UiKind::Format, 0), facts), std::nullopt);
  EXPECT_EQ(tooltip_text(UiElement::indexed(UiKind::Format, 1), facts),
            "Small files, 320 kbps. For loops, use WAV: an MP3 doesn't loop exactly in every DAW");
  EXPECT_EQ(tooltip_text(UiElement::of(UiKind::KeyAlt), facts), std::nullopt);
  facts.accessible_label = [](const UiElement&) {
    return std::optional<std::string>("Could be E minor. Click to use it");
  };
  EXPECT_EQ(tooltip_text(UiElement::of(UiKind::KeyAlt), facts),
            "Could be E minor. Click to use it");
  EXPECT_EQ(tooltip_text(UiElement::of(UiKind::Delete), facts), "Move to Recycle Bin (Del)");
}

struct MainWindowFixture : ::testing::Test {
  test::TempEnv env;
  test::FakePorts fakes;
  test::FakeLoop loop;
  AppState app = new_app(loop.proxy(), fakes.ports());

  test::FakeWindow& window() { return *loop.windows.at(0); }
  void run_posted_tasks() {
    while (auto e = loop.queue().pop())
      handle_app_event(app, loop, std::move(*static_cast<AppEvent*>(e.get())));
  }
};

TEST_F(MainWindowFixture, TheFirstRunScreenTurnsIntoTheMainViewForGood) {
  app.settings.completed_first_run = false;
  app.settings.first_run_reached_denied = true;
  app.settings.main_frame = MainFrame{100, 100, 1000, 700};  // not for the first-run screen
  show_main_window(app, loop);
  ASSERT_EQ(loop.windows.size(), 1u);
  const auto& a = window().attributes;
  EXPECT_TRUE(app.first_run_screen);
  EXPECT_EQ(app.first_run_step, 0);
  EXPECT_FALSE(a.position);
  EXPECT_EQ(a.width, 496);
  EXPECT_EQ(a.height, 644);
  EXPECT_EQ(a.max_width, 496);
  EXPECT_FALSE(a.resizable);
  // The first frame exists before the window shows.
  EXPECT_FALSE(a.visible);
  EXPECT_EQ(window().presents, 1);
  EXPECT_TRUE(window().shown);

  post_window_limits_later(app);
  ASSERT_EQ(fakes.spawner->bodies.size(), 1u);
  fakes.spawner->bodies[0]();
  EXPECT_EQ(fakes.clock->slept, 450ms);
  EXPECT_TRUE(app.first_run_screen);  // only once the task runs on the UI thread
  run_posted_tasks();
  EXPECT_FALSE(app.first_run_screen);
  EXPECT_TRUE(a.resizable);
  EXPECT_EQ(a.min_width, 720);
  EXPECT_EQ(a.min_height, 640);
  EXPECT_EQ(a.max_width, 1200);
  EXPECT_EQ(a.max_height, 760);
  EXPECT_EQ(window().size.width, 1200);
  EXPECT_EQ(window().size.height, 760);
  Settings saved = load_settings(app.data_dir);
  EXPECT_TRUE(saved.completed_first_run);
  EXPECT_FALSE(saved.first_run_reached_denied);
}

TEST_F(MainWindowFixture, AWindowTooTallForItsWorkAreaShrinksWhenShown) {
  app.settings.completed_first_run = true;
  loop.screens = {{{0, 0, 1280, 720}, 1.0}};
  show_main_window(app, loop);
  EXPECT_EQ(window().size.width, 1200);
  EXPECT_EQ(window().size.height, 720);
  EXPECT_EQ(window().position.x, 40);
}

TEST_F(MainWindowFixture, AFailedWindowIsLoggedAndTriedAgainLater) {
  loop.fail_next_window = true;
  show_main_window(app, loop);
  EXPECT_FALSE(app.main_window);
  EXPECT_NE(read_log_tail().find("[window] no display"), std::string::npos);
  show_main_window(app, loop);
  EXPECT_TRUE(app.main_window);
}

TEST_F(MainWindowFixture, AnUnchangedTooltipListIsNotHandedOverAgain) {
  show_main_window(app, loop);
  on_redraw(app);
  // The first-run screen's one region has no tooltip: an empty list is never handed over.
  EXPECT_EQ(window().tooltip_calls, 0);
  app.last_tooltips = {{0, 0, 10, 10, "stale"}};
  on_redraw(app);
  EXPECT_EQ(window().tooltip_calls, 1);
  EXPECT_TRUE(window().tooltips.empty());
  on_redraw(app);
  EXPECT_EQ(window().tooltip_calls, 1);
  ASSERT_EQ(app.last_hit_regions.size(), 1u);
  EXPECT_EQ(app.last_hit_regions[0].element.kind, UiKind::FirstRunButton);
}

TEST_F(MainWindowFixture, ARedrawLaterAsksOnceTheDelayIsOver) {
  show_main_window(app, loop);
  int before = window().redraw_requests;
  post_redraw_later(app);
  ASSERT_EQ(fakes.spawner->bodies.size(), 1u);
  fakes.spawner->bodies[0]();
  EXPECT_EQ(fakes.clock->slept, 920ms);
  run_posted_tasks();
  EXPECT_EQ(window().redraw_requests, before + 1);
}

}  // namespace
}  // namespace zib
