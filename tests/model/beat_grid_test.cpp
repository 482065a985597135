#include "model/beat_grid.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

namespace zib {
namespace {

Recording analysed(std::optional<std::int64_t> bpm, double first_beat, json::Value bar_phase = 1) {
  Recording r;
  r.duration = 10.0;
  r.bpm = bpm;
  r.first_beat_s = first_beat;
  set_clip_extra(r, "barPhase", std::move(bar_phase));  // as the file's reader takes it
  return r;
}

// columns 1: the clip spans zoom · 2 pixels.
std::optional<GridLines> at_px(const Recording& r, double px) {
  return beat_grid_lines(r, 1, px / 2);
}

TEST(BeatGrid, LinesAtEachZoom) {
  Recording r = analysed(120, 0.5);
  struct Case {
    double px;
    double first, spacing;
    std::uint32_t beats_per_line;
    int phase;
  } cases[] = {
      {1000, 0.0, 0.05, 1, 2},
      {100, 0.1, 0.2, 4, 0},
      {30, 0.1, 0.8, 16, 0},
  };
  for (const Case& c : cases) {
    auto g = at_px(r, c.px);
    ASSERT_TRUE(g) << c.px;
    EXPECT_DOUBLE_EQ(g->first, c.first) << c.px;
    EXPECT_DOUBLE_EQ(g->spacing, c.spacing) << c.px;
    EXPECT_EQ(g->beats_per_line, c.beats_per_line) << c.px;
    EXPECT_EQ(g->end, 1.0) << c.px;
    EXPECT_EQ(g->phase, c.phase) << c.px;
  }
  EXPECT_FALSE(at_px(r, 5));
}

TEST(BeatGrid, InputsThatGiveNoGridOrFallBack) {
  Recording late = analysed(30, 1.0);
  late.silence_end = 0.95;
  EXPECT_FALSE(at_px(late, 1000));

  Recording no_first = analysed(120, 0.5);
  no_first.first_beat_s.reset();
  no_first.tempo_bpm = 120.0;
  EXPECT_FALSE(at_px(no_first, 1000));
  for (std::optional<std::int64_t> bpm :
       {std::optional<std::int64_t>{0}, std::optional<std::int64_t>{}}) {
    Recording r = analysed(bpm, 0.5);
    r.tempo_bpm = 120.0;
    EXPECT_FALSE(at_px(r, 1000));
  }
  Recording zero_length = analysed(120, 0.5);
  zero_length.duration = 0;
  EXPECT_FALSE(at_px(zero_length, 1000));

  // A fractional barPhase counts as 0: the first beat line is then at phase 1.
  EXPECT_EQ(at_px(analysed(120, 0.5, 1.5), 1000)->phase, 1);
  EXPECT_EQ(at_px(analysed(120, 0.5, 2.0), 1000)->phase, 3);
  EXPECT_EQ(at_px(analysed(120, 0.5, "1"), 1000)->phase, 1);

  Recording tempo = analysed(120, 0.5);
  tempo.tempo_bpm = 128.5;
  EXPECT_DOUBLE_EQ(at_px(tempo, 1000)->spacing, 60.0 / 128.5 / 10.0);
  // A tempo of 0 or below, or one that is not finite, falls back to bpm.
  for (double bad : {0.0, -5.0, std::numeric_limits<double>::infinity(), 1e-320}) {
    tempo.tempo_bpm = bad;
    auto g = at_px(tempo, 1000);
    ASSERT_TRUE(g) << bad;
    EXPECT_DOUBLE_EQ(g->spacing, 0.05) << bad;
  }
}

TEST(BeatGrid, FarAwayLinesAreBoundedInTime) {
  auto start = std::chrono::steady_clock::now();
  for (double first_beat : {1e17, 1e300, 5e6, -1e17}) {
    for (json::Value bar_phase :
         {json::Value(1), json::Value(std::numeric_limits<std::int64_t>::max()),
          json::Value(std::numeric_limits<std::int64_t>::min()), json::Value(1e300)}) {
      Recording r = analysed(120, first_beat, bar_phase);
      for (double px : {1000.0, 100.0, 30.0}) {
        auto g = at_px(r, px);
        if (!g) continue;
        EXPECT_TRUE(std::isfinite(g->first));
        EXPECT_GT(g->phase, -4);
        EXPECT_LT(g->phase, 4);
        // Stepped back from far away: the first line not before the sound's start.
        if (first_beat > 0 && g->first > -0.006) {
          EXPECT_LT(g->first, -0.006 + g->spacing) << first_beat << " " << px;
        }
      }
    }
  }
  // A stepwise walk from 1e17 would never end; the whole table takes microseconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));

  // The closed form lands where a walk of many steps would.
  Recording r = analysed(120, 5000.5, 0);
  r.duration = 10000.0;
  auto g = beat_grid_lines(r, 1, 1e6);
  ASSERT_TRUE(g);
  EXPECT_NEAR(g->first, 0.0, 1e-12);
  EXPECT_EQ(g->phase, (10001 % 4));
}

}  // namespace
}  // namespace zib
