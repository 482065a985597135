/*
 * Checks how an AppState becomes the FrameView that a frame is drawn from, along with the pane
 * arithmetic, the peaks cache and a few small lookups. The sampling tests build a state from a
 * JSON fixture, edit it by hand and sample it at an instant counted from probe_epoch, so no real
 * clock is involved. Sampling is not read-only: it can advance the take's phase, and peaks once
 * loaded stay cached under the clip's id. The order of samples and edits within a test therefore
 * matters.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "caf/peaks.h"
#include "draw/frame_builder.h"
#include "draw/frame_probe.h"
#include "draw/frame_view.h"
#include "platform/folders.h"
#include "support/temp_env.h"

namespace zib {
namespace {

TEST(PaneLayout, ListWidthPaneEdgeAndColumns) {
  struct Case {
    double w, h;
    bool hidden;
    double list_width, pane_left, clip_view_height;
    bool shown;
    std::uint64_t columns;
  };
  // The list shows at a width of 1000 but not at 999, where pane_left is 0 although list_width is
  // still computed. When shown, the pane starts 16 past the list: 440 + 16 = 456. Columns are the
  // room left in steps of 5, rounded down, so (1200 - 80 - 456 + 3) / 5 = 133.4 gives 133.
  const Case cases[] = {
      {1000, 760, false, 364, 380, 272, true, 108},  // (1000 - 80 - 380 + 3) / 5
      {999, 760, false, 363, 0, 272, false, 184},   {720, 640, false, 325, 0, 152, false, 128},
      {1200, 760, false, 440, 456, 272, true, 133}, {1200, 760, true, 440, 0, 272, false, 224},
      {10, 760, false, 325, 0, 272, false, 0},  // negative counts become 0
  };
  for (const Case& c : cases) {
    const PaneLayout l = pane_layout(c.w, c.h, c.hidden);
    SCOPED_TRACE(c.w);
    EXPECT_EQ(l.list_width, c.list_width);
    EXPECT_EQ(l.pane_left, c.pane_left);
    EXPECT_EQ(l.clip_view_height, c.clip_view_height);
    EXPECT_EQ(l.height_offset, c.h - 760);
    EXPECT_EQ(l.list_shown, c.shown);
    EXPECT_EQ(timeline_columns(l), c.columns);
  }
}

// An unknown format falls back to index 0, and shortcut text without a mapping comes back
// unchanged. The live peak count has a floor of 3000: 100 columns would need only ceil(203 * 100 /
// 12 + 20) = 1712.
TEST(FrameView, SmallMappings) {
  EXPECT_EQ(export_format_index("wav"), 0u);
  EXPECT_EQ(export_format_index("mp3"), 1u);
  EXPECT_EQ(export_format_index("aiff"), 2u);
  EXPECT_EQ(export_format_index("m4a"), 3u);
  EXPECT_EQ(export_format_index("flac"), 0u);
  EXPECT_EQ(live_peaks_kept(100), 3000u);
  EXPECT_EQ(live_peaks_kept(0), 3000u);
  EXPECT_EQ(live_peaks_kept(200), 3404u);  // ceil(203 * 200 / 12 + 20)
  EXPECT_EQ(shortcut_label("\u2318,"), "Ctrl+,");
  EXPECT_EQ(shortcut_label("\u2318F"), "Ctrl+F");
  EXPECT_EQ(shortcut_label("\u2318Z"), "Ctrl+Z");
  EXPECT_EQ(shortcut_label("\u2318K"), "\u2318K");
  EXPECT_EQ(shortcut_label("Space"), "Space");
}

class PeaksCache : public ::testing::Test {
 protected:
  test::TempEnv env;

  // Each peak equals its own index, so a slice's first and last values tell where it was cut. The
  // duration covers the whole file at 200 peaks a second; tests shorten it to make a crop.
  Recording clip_with_peaks(const std::string& id, std::size_t values) {
    std::vector<float> peaks(values);
    for (std::size_t i = 0; i < values; ++i) peaks[i] = float(i);
    EXPECT_TRUE(write_peaks_file(peaks_dir() / (id + ".peaks"), peaks).has_value());
    Recording r;
    r.id = id;
    r.peaks_file = id + ".peaks";
    r.duration = double(values) / 200;
    return r;
  }
};

TEST_F(PeaksCache, KeepsOnlyAPendingCropsSlice) {
  AppState app;
  Recording crop = clip_with_peaks("A", 1600);
  // At 200 peaks a second, 2.5 s skips 500 values and 4 s keeps 800, which leaves indexes 500 to
  // 1299.
  crop.crop_start = 2.5;
  crop.duration = 4.0;
  const std::vector<float>* peaks = selected_clip_peaks(app, crop);
  ASSERT_TRUE(peaks);
  ASSERT_EQ(peaks->size(), 800u);
  EXPECT_EQ(peaks->front(), 500);
  EXPECT_EQ(peaks->back(), 1299);

  Recording full_take = clip_with_peaks("B", 1600);
  full_take.duration = 4.0;
  full_take.extra.insert_or_assign("fullTake", json::Object{});
  peaks = selected_clip_peaks(app, full_take);
  ASSERT_EQ(peaks->size(), 800u);
  EXPECT_EQ(peaks->front(), 0);

  // A crop reaching past the file's end keeps what there is.
  Recording past = clip_with_peaks("C", 100);
  // Skipping 0.25 s drops 50 of the 100 values; the 2000 that 10 s asks for are limited to the
  // remaining 50.
  past.crop_start = 0.25;
  past.duration = 10;
  EXPECT_EQ(selected_clip_peaks(app, past)->size(), 50u);
}

TEST_F(PeaksCache, AnUnreadableFileIsCachedEmptyAndNotReadAgain) {
  AppState app;
  // The folder must exist first, as ofstream does not create it. The inner block closes the
  // stream, so the bytes are written out before the peaks are read.
  std::filesystem::create_directories(peaks_dir());
  { std::ofstream(peaks_dir() / "D.peaks", std::ios::binary).write("\0\0\0\0\0", 5); }
  Recording r;
  r.id = "D";
  r.peaks_file = "D.peaks";
  const std::vector<float>* peaks = selected_clip_peaks(app, r);
  ASSERT_TRUE(peaks);
  EXPECT_TRUE(peaks->empty());
  // Now readable on disk, but the cached entry stands.
  (void)write_peaks_file(peaks_dir() / "D.peaks", std::vector<float>{1, 2, 3});
  EXPECT_TRUE(selected_clip_peaks(app, r)->empty());
  // No file name: no peaks and no entry.
  Recording none;
  none.id = "E";
  // Null means there is no file to read, while a failed read gives a pointer to an empty vector.
  EXPECT_EQ(selected_clip_peaks(app, none), nullptr);
  EXPECT_FALSE(app.peaks_cache.contains("E"));
}

TEST_F(PeaksCache, SilentClipsCarryTheNotice) {
  auto app = test::probe_state(R"({"generated_clips": 2, "selected": 0})");
  std::vector<float> zeros(400, 0.0f);
  ASSERT_TRUE(write_peaks_file(peaks_dir() / "Z.peaks", zeros).has_value());
  Recording& clip = app->library.records[0];
  clip.peaks_file = "Z.peaks";
  const PaneLayout layout = pane_layout(1200, 760, false);
  FrameView v = sample_frame_view(*app, layout, {}, test::probe_epoch(), true);
  ASSERT_TRUE(v.silent_notice);
  EXPECT_EQ(v.silent_notice->kind, SilentNotice::Kind::Silent);
  ASSERT_TRUE(v.peaks);
  EXPECT_EQ(v.peaks->size(), 400u);

  clip.input_only = true;
  clip.source_name = "USB Mic";
  v = sample_frame_view(*app, layout, {}, test::probe_epoch(), true);
  ASSERT_TRUE(v.silent_notice);
  EXPECT_EQ(v.silent_notice->kind, SilentNotice::Kind::InputSilent);
  EXPECT_EQ(v.silent_notice->source_name, "USB Mic");

  // Replacing the cached peaks bypasses the zero-filled file: one value of 0.2 is enough to drop
  // the notice.
  app->peaks_cache["00000001-0000-4000-8000-000000000001"] = {0, 0.2f};
  v = sample_frame_view(*app, layout, {}, test::probe_epoch(), true);
  EXPECT_FALSE(v.silent_notice);
}

TEST(FrameView, LivePeaksWindowAndTakeLatch) {
  auto app = test::probe_state(R"({"take": {"phase": 0, "started_at_s": 0, "live_peaks": 10000}})");
  const PaneLayout layout = pane_layout(1200, 760, false);  // 133 columns: k = 3000
  const platform::Instant now = test::probe_epoch() + std::chrono::seconds(5);
  FrameView v = sample_frame_view(*app, layout, {}, now, true);
  EXPECT_EQ(v.take_status, 0);  // nothing written yet
  EXPECT_EQ(v.live_peaks.size(), 3000u);
  EXPECT_EQ(v.live_peaks_first, 7000u);
  EXPECT_EQ(v.live_peaks.front(), app->take.shared->peaks[7000]);
  EXPECT_DOUBLE_EQ(v.take_elapsed_s, 5);
  EXPECT_EQ(app->take.phase, TakePhase::starting);

  // The first written frame latches the audio time once.
  app->take.shared->frames_written = 4800;
  // Sampling itself moves the phase once frames_written is above zero, and keeps the sample's time
  // as the audio start; the later sample at 6 s must still report 5.
  v = sample_frame_view(*app, layout, {}, now, true);
  EXPECT_EQ(v.take_status, 1);
  EXPECT_EQ(app->take.phase, TakePhase::delivering_audio);
  EXPECT_DOUBLE_EQ(v.take_audio_at_s, 5);
  v = sample_frame_view(*app, layout, {}, now + std::chrono::seconds(1), true);
  EXPECT_DOUBLE_EQ(v.take_audio_at_s, 5);

  app->take.shared->peaks.resize(1000);
  v = sample_frame_view(*app, layout, {}, now, true);
  EXPECT_EQ(v.live_peaks.size(), 1000u);
  EXPECT_EQ(v.live_peaks_first, 0u);

  // Paused: measured to the pause, less the time paused before.
  app->take.paused_at = test::probe_epoch() + std::chrono::seconds(4);
  // The pause at 4 s, less 1.5 s paused earlier, gives 2.5; the sample time of 5 s plays no part.
  app->take.paused_total_s = 1.5;
  v = sample_frame_view(*app, layout, {}, now, false);
  EXPECT_DOUBLE_EQ(v.take_elapsed_s, 2.5);
  EXPECT_TRUE(v.take_paused);
  EXPECT_TRUE(v.animations_off);
}

TEST(FrameView, OutOfRangeSelectionIsNoSelection) {
  auto app = test::probe_state(R"({"generated_clips": 3, "selected": 3})");
  const FrameView v =
      sample_frame_view(*app, pane_layout(1200, 760, false), {}, test::probe_epoch(), true);
  EXPECT_FALSE(v.selected);
  EXPECT_EQ(v.clips.size(), 3u);
}

TEST(FrameView, SourceLabelFollowsTheSettings) {
  AppState app;
  app.settings = default_settings();
  app.settings.mac_sound_on = true;
  app.settings.mic_on = false;
  EXPECT_EQ(source_label(app), "All audio");
  app.settings.source_name = "Music";
  EXPECT_EQ(source_label(app), "All audio");  // a name without its id is not a choice
  app.settings.source_bundle_id = "org.example.music";
  EXPECT_EQ(source_label(app), "Music");
  app.settings.mic_on = true;
  EXPECT_EQ(source_label(app), "Music + Mic");
  // The chosen source stays in the settings but leaves the label while its sound is off.
  app.settings.mac_sound_on = false;
  EXPECT_EQ(source_label(app), "Mic");
}

}  // namespace
}  // namespace zib
