/*
 * Checks how clip_view_window picks the visible part of a clip: a zoom window wins, then the span
 * between the silences if auto trim is on, then the whole clip. The zoom comes from the shared
 * visible_window_slot, set before each call and reset at the end.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "draw/clip_view.h"

namespace zib {
namespace {

TEST(ClipView, MapsSoundSpanZoomAndWholeClip) {
  struct Case {
    double silence_start, silence_end;
    bool auto_trim;
    std::optional<ClipWindow> zoom;
    double scale, offset, sound_start, sound_end;
    bool zoomed, sound_view;
  };
  // Silences are fractions cut from either end, so 0.1 and 0.2 leave 0.1 to 0.8 and a scale of 1 /
  // 0.7. Negative and NaN silences count as 0, and a zoom window of almost no width is ignored.
  const Case cases[] = {
      {0.1, 0.2, true, {}, 1 / 0.7, 0.1, 0.1, 0.8, false, true},
      {0.1, 0.2, false, {}, 1, 0, 0.1, 0.8, false, false},
      {0.7, 0.5, true, {}, 1, 0, 0.7, 0.7, false, false},  // empty span: whole clip
      {-0.2, -0.5, true, {}, 1, 0, 0, 1, false, true},
      {0.1, 0.2, true, ClipWindow{0.25, 0.5}, 4, 0.25, 0.1, 0.8, true, false},
      {0.1, 0.2, true, ClipWindow{0.3, 0.3 + 1e-10}, 1 / 0.7, 0.1, 0.1, 0.8, false, true},
      {NAN, NAN, true, {}, 1, 0, 0, 1, false, true},
  };
  for (const Case& c : cases) {
    visible_window_slot() = c.zoom;
    const ClipViewMapping m = clip_view_window(c.silence_start, c.silence_end, 100, c.auto_trim);
    SCOPED_TRACE(testing::Message()
                 << c.silence_start << " " << c.silence_end << " " << c.auto_trim);
    EXPECT_NEAR(m.scale, c.scale, 1e-12);
    EXPECT_NEAR(m.offset, c.offset, 1e-12);
    EXPECT_NEAR(m.sound_start, c.sound_start, 1e-12);
    EXPECT_NEAR(m.sound_end, c.sound_end, 1e-12);
    EXPECT_EQ(m.zoomed, c.zoomed);
    EXPECT_EQ(m.sound_view, c.sound_view);
    EXPECT_EQ(m.columns, 100u);
  }
  visible_window_slot().reset();
  // Fraction 0.1 lands at x = 0 and 0.8 at the timeline's end (5n).
  const ClipViewMapping m = clip_view_window(0.1, 0.2, 100, true);
  EXPECT_NEAR((0.8 - m.offset) * m.scale * 500, 500, 1e-9);
}

}  // namespace
}  // namespace zib
