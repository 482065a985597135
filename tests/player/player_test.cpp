/*
 * Checks playback without a sound device. The callback tests share a PlayerState with a
 * PlayerOutput, write range, gain or seek into its cells, call the output for a block of frames
 * and read back the samples and the cells. The loader tests write CAF files to a temporary folder
 * and load them against a fake audio host. The rest covers stall detection and a conversion too
 * large for memory.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "capture/fake_audio_host.h"
#include "player/player.h"

namespace zib {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<const PlayerAudio> memory_audio(std::vector<float> samples) {
  auto a = std::make_shared<PlayerAudio>();
  a->memory = std::make_shared<const std::vector<float>>(std::move(samples));
  return a;
}

// The output keeps its state from one run to the next, so the order of runs and cell writes within
// a test matters.
struct Callback {
  Callback(std::vector<float> samples, std::uint64_t start, std::uint64_t end, bool looping,
           std::uint32_t channels = 2, float gain = 1)
      : cells(std::make_shared<PlayerState>()) {
    cells->loop_start = start;
    cells->loop_end = end;
    cells->looping = looping;
    cells->gain = gain;
    cells->position = start;
    out = std::make_unique<PlayerOutput>(cells, memory_audio(std::move(samples)), channels, 48000,
                                         gain, start);
  }
  std::vector<float> run(std::size_t frames, std::uint32_t channels = 2) {
    // Prefilled with 9, far outside full scale, so a sample the callback leaves unwritten shows up
    // in the checks.
    std::vector<float> buf(frames * channels, 9.0f);
    (*out)(buf);
    return buf;
  }
  std::shared_ptr<PlayerState> cells;
  std::unique_ptr<PlayerOutput> out;
};

TEST(PlayerOutput, FadesInAndOutOverThreeMilliseconds) {
  Callback c(std::vector<float>(2 * 1000, 0.5f), 0, 1000, false);
  // At 48000 Hz three milliseconds are 144 frames: frame 72 is at half level, and frame 999 has
  // one step of 144 left.
  auto buf = c.run(1200);
  EXPECT_EQ(buf[0], 0.0f);
  EXPECT_NEAR(buf[2 * 72], 0.25f, 1e-6);
  EXPECT_EQ(buf[2 * 144], 0.5f);
  EXPECT_NEAR(buf[2 * 999], 0.5f / 144, 1e-6);  // last frame of the range
  EXPECT_EQ(buf[2 * 1000], 0.0f);
  EXPECT_TRUE(c.cells->ended.load());
  EXPECT_EQ(c.cells->position.load(), 1000u);
}

TEST(PlayerOutput, LoopWrapCrossfadesTheStartWithWhatFollowsTheRange) {
  std::vector<float> s(2 * 2000);
  // The range holds 0.25 and the frames after it 1.0, so the level tells which of the two is
  // heard.
  for (std::size_t k = 0; k < 2000; ++k) s[2 * k] = s[2 * k + 1] = k < 1000 ? 0.25f : 1.0f;
  Callback c(s, 100, 1000, true);
  auto buf = c.run(1000 + 144);
  EXPECT_FALSE(c.cells->ended.load());
  // Frame 900 of the output is the wrap: loop start fades in against frame 1000 on.
  EXPECT_NEAR(buf[2 * 900], 1.0f, 1e-6);
  // Halfway through the 144-frame crossfade each side counts half: 0.125 + 0.5 = 0.625.
  EXPECT_NEAR(buf[2 * 972], 0.5f * 0.25f + 0.5f * 1.0f, 1e-5);
  EXPECT_NEAR(buf[2 * (900 + 144)], 0.25f, 1e-6);
}

TEST(PlayerOutput, GainRampsOverPointFourSecondsAndNeverLeavesFullScale) {
  Callback c(std::vector<float>(2 * 48000, 0.5f), 0, 48000, false, 2, 1.0f);
  // Gets the fade in over with, so that only the gain ramp shapes the next block.
  c.run(200);
  c.cells->gain = 3.0f;
  auto buf = c.run(19200 + 10);
  EXPECT_LT(buf[2 * 100], 0.6f);
  // The ramp takes 0.4 * 48000 = 19200 frames, so the gain has reached 3 here.
  EXPECT_EQ(buf[2 * 19205], 1.0f);  // 1.5 clipped
  EXPECT_EQ(c.out->g, 3.0f);
  for (float v : buf) EXPECT_LE(std::abs(v), 1.0f);
}

TEST(PlayerOutput, MonoGetsTheMixAndWideDevicesSilentExtraChannels) {
  std::vector<float> s(2 * 400);
  for (std::size_t k = 0; k < 400; ++k) s[2 * k] = 0.2f, s[2 * k + 1] = 0.6f;
  Callback mono(s, 0, 400, false, 1);
  auto m = mono.run(300, 1);
  EXPECT_NEAR(m[200], 0.4f, 1e-6);
  Callback six(s, 0, 400, false, 6);
  auto w = six.run(300, 6);
  EXPECT_EQ(std::vector<float>(w.begin() + 6 * 200, w.begin() + 6 * 201),
            (std::vector<float>{0.2f, 0.6f, 0, 0, 0, 0}));
}

TEST(PlayerOutput, SeekAppliesOnceAndClampsAndAnEmptyRangeEndsAtOnce) {
  Callback c(std::vector<float>(2 * 1000, 0.5f), 0, 1000, false);
  c.run(200);
  c.cells->seek = 500;
  c.run(10);
  EXPECT_EQ(c.cells->position.load(), 510u);
  EXPECT_EQ(c.cells->seek.load(), kNoSeek);
  // With the cell back at kNoSeek this block goes on from 510; a seek applied again would end at
  // 510, not 520.
  c.run(10);
  EXPECT_EQ(c.cells->position.load(), 520u);
  c.cells->seek = 99999;
  c.run(10);
  EXPECT_TRUE(c.cells->ended.load());

  Callback empty(std::vector<float>(2 * 1000, 0.5f), 300, 300, false);
  auto buf = empty.run(10);
  EXPECT_TRUE(empty.cells->ended.load());
  EXPECT_EQ(buf[0], 0.0f);
}

struct LoaderFixture : ::testing::Test {
  LoaderFixture() {
    fs::remove_all(dir);
    host.sink = testing::fake_device("speakers", "Speakers", 2, 48000);
  }
  ~LoaderFixture() override { fs::remove_all(dir); }
  // A failed ASSERT returns from this helper only; the calling test goes on without the file.
  void master(const std::string& name, double rate, std::size_t frames) {
    auto w = create_caf_writer(dir / name, rate);
    ASSERT_TRUE(w);
    std::vector<float> s(frames * 2, 0.25f);
    ASSERT_TRUE(write_caf_frames(*w, s));
    ASSERT_TRUE(finish_caf_writer(std::move(*w)));
  }
  PlayRequest request(const std::string& name) {
    PlayRequest r;
    r.recording.id = "clip";
    r.recording.master_file = name;
    r.start_seconds = 0;
    r.end_seconds = 1e9;
    r.host = &host;
    r.recordings = dir;
    r.generation = 7;
    return r;
  }
  fs::path dir = fs::temp_directory_path() / ("zib-player-" + std::to_string(getpid()));
  testing::FakeAudioHost host;
};

TEST_F(LoaderFixture, ConvertsOtherRatesInMemoryAndPlaysCloseRatesMapped) {
  master("a.caf", 44100, 44100);
  auto loaded = load_player(request("a.caf"));
  ASSERT_TRUE(std::holds_alternative<LoadedPlayer>(loaded.outcome));
  auto& lp = std::get<LoadedPlayer>(loaded.outcome);
  EXPECT_EQ(loaded.generation, 7u);
  EXPECT_EQ(lp.file_rate, 44100);
  // One second at 44100 Hz becomes 48000 frames, so the range is counted in converted frames.
  EXPECT_EQ(lp.player->cells->loop_end.load(), std::uint64_t(44100 / 0.91875));
  EXPECT_EQ(lp.player->device_name, "speakers");

  master("b.caf", 48000.3, 4800);
  auto close = load_player(request("b.caf"));
  auto& cp = std::get<LoadedPlayer>(close.outcome);
  EXPECT_TRUE(cp.audio->mapped());
  // The end asked for, 1e9 seconds, is cut to the clip's 4800 frames, which stay unconverted.
  EXPECT_EQ(cp.player->cells->loop_end.load(), 4800u);

  auto bad = request("../x.caf");
  EXPECT_TRUE(std::holds_alternative<std::string>(load_player(bad).outcome));
  host.sink.reset();
  EXPECT_EQ(std::get<std::string>(load_player(request("b.caf")).outcome), "no output device");
}

TEST(PlayerWatch, TwoUnchangedChecksCountAsAStall) {
  PlaybackWatch w;
  EXPECT_EQ(w.check(1.0, "speakers"), "speakers");
  EXPECT_EQ(w.check(1.0, "speakers"), "speakers");
  // The first check has nothing to compare with, so the third call at 1.0 is the second unchanged
  // one.
  EXPECT_EQ(w.check(1.0, "speakers"), "(stalled)");
  EXPECT_EQ(w.check(1.5, std::nullopt), std::nullopt);
  EXPECT_EQ(output_changed_line("Speakers", std::nullopt, 1.254),
            "[player] the output changed (\"Speakers\" → (none)): on from 1.25 s");
}

TEST(PlayerConvert, TooLongAClipFailsWithAClearText) {
  std::vector<float> tiny(4, 0.0f);
  // Two stereo frames at this rate would need about 1e305 output frames, which must come back as
  // an error.
  auto r = convert_for_output(tiny, 1e-300, 48000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "not enough memory to play this clip");
}

}  // namespace
}  // namespace zib
