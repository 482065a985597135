// Layout checks of the main view's skeleton and top bar, through the frame probe.
#include <gtest/gtest.h>

#include <limits>

#include "draw/frame_builder.h"
#include "draw/frame_probe.h"
#include "draw/helpers.h"
#include "draw/top_bar.h"
#include "render/command_info.h"
#include "text/hermetic_engine.h"

namespace zib {
namespace {

using test::find_region;
using test::run_probe;

// Layers pushed inside the top bar (the panes below push their own).
std::size_t count_top_bar_layers(const DisplayList& list) {
  // A layer counts only if its lower edge is at y 72 or higher, which leaves out layers reaching
  // further down into the panes.
  std::size_t n = 0;
  for (const DrawCommand& c : list.commands)
    n += layer_class(c) == 1 && command_bounds(c).y1 <= 72;
  return n;
}

using test::frame_shows_text;

TEST(Probe, TopBarRegionsInANarrowWindow) {
  const auto r = run_probe(R"({"window": [720, 640], "generated_clips": 3})");
  // Each line holds a region's name and its x0, y0, x1 and y1, separated by tabs. The first line
  // is the first region registered.
  EXPECT_EQ(r.regions_tsv.substr(0, r.regions_tsv.find('\n')), "ListIcon\t16\t12\t64\t60");
  const auto record = find_region(r.frame.regions, "Record");
  ASSERT_TRUE(record);
  // The button ends 16 px before the window's right edge (720 - 16 = 704) and is 128 px wide.
  // Source must end 8 px before it, at 568.
  EXPECT_EQ((Rect{record->x0, record->y0, record->x1, record->y1}), (Rect{576, 12, 704, 60}));
  const auto source = find_region(r.frame.regions, "Source");
  ASSERT_TRUE(source);
  EXPECT_EQ(source->x1, 568);
  EXPECT_EQ(source->y0, 12);
  EXPECT_EQ(source->y1, 60);
  // Three clips exist, yet the only regions are the three of the top bar: at this width the closed
  // list adds none.
  EXPECT_EQ(r.frame.regions.size(), 3u);
  EXPECT_TRUE(frame_shows_text(r.frame.display, "Record", STYLE_BODY));
  EXPECT_TRUE(frame_shows_text(r.frame.display, "ZIB Audio Recorder", STYLE_TITLE));
}

TEST(Probe, ListIconColumnOnlyWhenTheListIsDocked) {
  // 1000 px wide: docked list, the icon's left column drawn in a clip layer.
  const auto wide = run_probe(R"({"window": [1000, 760]})");
  // One pixel below the docking width removes the column. The third run shows that a wide window
  // alone isn't enough when the list is hidden.
  const auto narrow = run_probe(R"({"window": [999, 760]})");
  const auto hidden = run_probe(R"({"window": [1200, 760], "settings": {"listHidden": true}})");
  EXPECT_EQ(count_top_bar_layers(wide.frame.display), 1u);
  EXPECT_EQ(count_top_bar_layers(narrow.frame.display), 0u);
  EXPECT_EQ(count_top_bar_layers(hidden.frame.display), 0u);
}

TEST(Probe, DuringATakeSourceIsDisabledAndRecordStops) {
  // The first frame has no take and the second is two seconds into one; the checks look at the
  // state after the last frame.
  const auto r = run_probe(R"({"generated_clips": 2, "frames": [{"now_s": 10},
      {"now_s": 12, "take": {"phase": 1, "started_at_s": 10, "frames": 100}}]})");
  EXPECT_FALSE(find_region(r.frame.regions, "Source"));
  EXPECT_TRUE(find_region(r.frame.regions, "Record"));
  EXPECT_TRUE(frame_shows_text(r.frame.display, "Stop & keep", STYLE_BODY));
  EXPECT_FALSE(frame_shows_text(r.frame.display, "Record", STYLE_BODY));
  // The disabled Source button is still drawn, in the faint colour.
  bool faint_source = false;
  for (const DrawCommand& c : r.frame.display.commands)
    if (const auto* run = std::get_if<GlyphRun>(&c)) faint_source |= run->color == FAINT;
  EXPECT_TRUE(faint_source);
}

TEST(Probe, GlowFlashesForSevenTenthsOfASecondAfterATakeBegins) {
  // The one %s is the time of the third frame. The text passes through snprintf as a format, so
  // any other percent sign added to it would have to be doubled, and the result must fit the
  // 256-byte buffer.
  const char* fixture = R"({"frames": [{"now_s": 10},
      {"now_s": 10, "take": {"phase": 0, "started_at_s": 10}}, {"now_s": %s}]})";
  auto ellipses = [&](const char* now) {
    char text[256];
    std::snprintf(text, sizeof text, fixture, now);
    const auto r = run_probe(text);
    std::vector<FillPath> glow;
    for (const DrawCommand& c : r.frame.display.commands) {
      const auto* f = std::get_if<FillPath>(&c);
      // The glow shares its red component with the Record button, so opacity tells them apart. Its
      // ellipses peak at about 0.013, below the 0.02 limit, while more opaque fills are left out.
      if (f && f->color.r == RECORD_RED.r && f->color.a < 0.02f) glow.push_back(*f);
    }
    return glow;
  };
  // The first take frame: the glow's instant is this frame, g = 1.
  const std::vector<FillPath> glow = ellipses("10");
  ASSERT_EQ(glow.size(), 14u);
  EXPECT_FLOAT_EQ(glow[0].color.a, float(1 * 0.009285714285714286) * 1.4f);
  // Centred on the Record button, radii shrinking from 224 x 126 by 1/14 each.
  for (int k = 0; k < 14; ++k) {
    // The path starts at the ellipse's rightmost point, so x is the centre, 1120, plus the radius:
    // 1344 for k = 0 and 1120 + 16 = 1136 for k = 13. At that point y equals the centre's, 36.
    const Point start = glow[k].path.front().points[0];
    EXPECT_NEAR(start.x, 1200 - 80 + 224 * (1 - k / 14.0), 1e-9);
    EXPECT_NEAR(start.y, 36, 1e-9);
  }
  // All 14 ellipses are still drawn at 0.69 s, and none at 0.7 s: the end of the flash is
  // exclusive.
  EXPECT_EQ(ellipses("10.69").size(), 14u);
  EXPECT_TRUE(ellipses("10.7").empty());
}

TEST(Probe, NudgeMovesTheViewButNotItsRegions) {
  // The last frame comes 72 ms after the take begins, at the height of the nudge.
  const auto r = run_probe(R"({"frames": [{"now_s": 10},
      {"now_s": 10, "take": {"phase": 0, "started_at_s": 10}}, {"now_s": 10.072}]})");
  const auto& background = std::get<FillPath>(r.frame.display.commands.at(0));
  // The first command, the background, must stay put while what is drawn on it moves, or the nudge
  // would uncover the window's edge.
  EXPECT_EQ(background.transform, Affine::identity());
  const auto& divider = std::get<FillPath>(r.frame.display.commands.at(1));
  EXPECT_NEAR(divider.transform.f, 1.5, 1e-6);  // the pulse's peak
  // Regions keep their resting place, so the click target doesn't shift under the pointer while
  // the picture moves by 1.5 px.
  EXPECT_EQ(find_region(r.frame.regions, "Record")->y0, 12);
}

TEST(Probe, RecordButtonPressStates) {
  // Finds the button by its colour: the first fill in one of its three state colours. If there is
  // none, a default FillPath comes back, and the checks on it are left to the caller.
  auto record_fill = [](const char* fixture) {
    const auto r = run_probe(fixture);
    for (const DrawCommand& c : r.frame.display.commands) {
      const auto* f = std::get_if<FillPath>(&c);
      if (f && (f->color == RECORD_RED || f->color == RECORD_PRESSED || f->color == RECORD_HOVER))
        return *f;
    }
    return FillPath{};
  };
  const FillPath idle = record_fill(R"({})");
  EXPECT_EQ(idle.color, RECORD_RED);
  EXPECT_EQ(idle.transform, Affine::identity());
  const FillPath pressed = record_fill(R"({"pressed": "Record", "hovered": "Record"})");
  EXPECT_EQ(pressed.color, RECORD_PRESSED);
  EXPECT_DOUBLE_EQ(pressed.transform.a, 0.985);
  // Scaling by 0.985 about the button's middle, y 36, needs a shift of 36 - 0.985 * 36 = 0.54. The
  // pressed button also sinks by 1 px, giving 1.54.
  EXPECT_DOUBLE_EQ(pressed.transform.f, 36 - 0.985 * 36 + 1);
  // Hovered long enough: the full hover colour.
  const FillPath hovered = record_fill(
      R"({"frames": [{"now_s": 10}, {"now_s": 10, "hovered": "Record"}, {"now_s": 11}]})");
  EXPECT_EQ(hovered.color, RECORD_HOVER);
  // With animations off a starting take jumps straight to its 1-px rest.
  const FillPath resting = record_fill(R"({"animations_off": true, "frames": [{"now_s": 10},
      {"now_s": 10.01, "take": {"phase": 0, "started_at_s": 10}}]})");
  EXPECT_DOUBLE_EQ(resting.transform.a, 1);
  EXPECT_DOUBLE_EQ(resting.transform.f, 1);
}

TEST(Probe, PermissionStepDrawsNoMainView) {
  // Clips are loaded on purpose: the list would have rows to draw, yet the only region is the
  // screen's own button.
  const auto r = run_probe(R"({"first_run_screen": true, "generated_clips": 3})");
  EXPECT_EQ(test::regions_tsv(r.frame.regions), "FirstRunButton\t32\t554\t464\t602\n");
  EXPECT_FALSE(test::frame_shows_text(r.frame.display, "Clip 1", STYLE_ROW));
}

TEST(Probe, SameFixtureSameDigest) {
  const auto a = test::run_probe_file("clips_50.json");
  const auto b = test::run_probe_file("clips_50.json");
  EXPECT_EQ(a.digest, b.digest);
  EXPECT_EQ(a.regions_tsv, b.regions_tsv);
  // A digest that never changed would pass the equality checks above, so a frame with a hovered
  // button must give a different one.
  const auto c = test::run_probe_file("clips_hover_record.json");
  EXPECT_NE(a.digest, c.digest);
}

TEST(FrameNow, NeverGoesBackwards) {
  auto app = test::probe_state("{}");
  TextEngine& text = testing_support::hermetic_engine();
  FrameOutput out;
  // Setting the tick by hand stands in for the frame timer, and the same app state is kept between
  // the builds so that its memory of the last frame carries over.
  app->frame_tick_time = test::probe_epoch() + std::chrono::seconds(10);
  build_frame(out, *app, text, 1200, 760);
  EXPECT_EQ(app->frame_memory.last_frame_now, app->frame_tick_time);
  app->frame_tick_time = test::probe_epoch() + std::chrono::seconds(9);
  build_frame(out, *app, text, 1200, 760);
  // The second tick lies a second before the first. The frame keeps the later time, so motion
  // timed by it can't run in reverse.
  EXPECT_EQ(app->frame_memory.last_frame_now, test::probe_epoch() + std::chrono::seconds(10));
  // Without a tick the clock is read (the probe's clock stands at the epoch).
  app->frame_tick_time.reset();
  // The memory has to be cleared as well. It still holds epoch + 10 s, and the rule against going
  // backwards would keep that instead of the earlier epoch.
  app->frame_memory.last_frame_now.reset();
  build_frame(out, *app, text, 1200, 760);
  EXPECT_EQ(app->frame_memory.last_frame_now, test::probe_epoch());
}

TEST(TopBar, StatusTextShowsOnlyWhenItFits) {
  TextEngine& text = testing_support::hermetic_engine();
  // Calls the top bar directly with a hand-filled view, so the test can use the same text engine
  // to draw and to measure. The width goes into both the view and the pane layout, and the two
  // must agree.
  auto draw = [&](double w, const std::string& status) {
    FrameView view;
    view.width = w;
    view.source_label = "All audio";
    view.status_text = status;
    FrameOutput out;
    draw_top_bar(out.display, text, out.regions, view, pane_layout(w, 760, false));
    return out;
  };
  const std::string short_status = "Ready. Drag it now.";
  EXPECT_TRUE(frame_shows_text(draw(1200, short_status).display, short_status, STYLE_BODY));
  // The same text that shows at 1200 px is gone one pixel below 950.
  EXPECT_FALSE(frame_shows_text(draw(949, short_status).display, short_status, STYLE_BODY));
  // Just fitting at 950 px: the Source button's left edge against the text's end + 16.
  const FrameOutput probe = draw(950, "");
  // An empty status is drawn first, just to learn where the Source button begins at this width.
  const auto source = find_region(probe.regions, "Source");
  // The title starts at x 76, and the status follows 24 px after its end. What remains up to 16 px
  // before the button is the room for the status.
  const double room =
      source->x0 - 16 - (76 + text_width(text, "ZIB Audio Recorder", STYLE_TITLE) + 24);
  std::string fits;
  while (text_width(text, fits + "a", STYLE_BODY) <= room) fits += "a";
  // The loop stops when one more letter would exceed the room, so this text is the longest that
  // fits, and three more letters are clearly too many.
  EXPECT_TRUE(frame_shows_text(draw(950, fits).display, fits, STYLE_BODY));
  EXPECT_FALSE(frame_shows_text(draw(950, fits + "aaa").display, fits + "aaa", STYLE_BODY));
}

TEST(TopBar, SourceHintIsShortenedByWindowWidth) {
  TextEngine& text = testing_support::hermetic_engine();
  auto source_width = [&](double w) {
    FrameView view;
    view.width = w;
    view.source_label = "A very long application name + Studio microphone input";
    FrameOutput out;
    draw_top_bar(out.display, text, out.regions, view, pane_layout(w, 760, false));
    const auto r = find_region(out.regions, "Source");
    return r->x1 - r->x0;
  };
  const double label = text_width(text, "Source", STYLE_BODY);
  // The button is its label, 52 px of fixed space and the hint. The hint may take up to 180 px
  // here but only 110 px one pixel narrower; the lower bound of 150 shows that it is shortened and
  // not dropped.
  EXPECT_LE(source_width(1000), label + 52 + 180);
  EXPECT_GT(source_width(1000), label + 52 + 150);
  EXPECT_LE(source_width(999), label + 52 + 110);
}

}  // namespace
}  // namespace zib
