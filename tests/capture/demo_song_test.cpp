/*
 * Checks the built-in song from its WAV bytes up to playback: the header fields, the decoded
 * samples, the output callback and the stream opened on the default output. The callback test uses
 * a song of three frames so that the exact output can be compared. The last test runs the whole
 * preparation against the scripted host.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "capture/demo_song.h"
#include "capture/fake_audio_host.h"

namespace zib {
namespace {

TEST(DemoSong, EmbeddedFileIsTheSixteenSecondCdQualityWav) {
  auto wav = demo_song_wav();
  ASSERT_EQ(wav.size(), kDemoSongBytes);
  auto u32 = [&](std::size_t at) {
    return std::uint32_t(wav[at]) | std::uint32_t(wav[at + 1]) << 8 |
           std::uint32_t(wav[at + 2]) << 16 | std::uint32_t(wav[at + 3]) << 24;
  };
  EXPECT_EQ(std::memcmp(wav.data(), "RIFF", 4), 0);
  // The RIFF size leaves out its own 8-byte chunk header: 44 - 8 + 2822400 = 2822436.
  EXPECT_EQ(u32(4), 2822436u);
  EXPECT_EQ(std::memcmp(wav.data() + 8, "WAVEfmt ", 8), 0);
  EXPECT_EQ(u32(16), 16u);
  EXPECT_EQ(u32(20), 0x00020001u);  // PCM, 2 channels
  EXPECT_EQ(u32(24), 44100u);
  EXPECT_EQ(u32(28), 176400u);
  EXPECT_EQ(u32(32), 0x00100004u);  // block 4, 16 bits
  EXPECT_EQ(std::memcmp(wav.data() + 36, "data", 4), 0);
  EXPECT_EQ(u32(40), 2822400u);
  auto samples = demo_song_samples();
  EXPECT_EQ(samples.size(), 1411200u);
  float peak = 0;
  for (float s : samples) peak = std::max(peak, std::abs(s));
  EXPECT_GT(peak, 0.5f);
  EXPECT_LE(peak, 0.8912509f);
}

TEST(DemoSong, CallbackPlaysSilenceUntilPlayingThenTheSongPerChannelLayout) {
  auto state = std::make_shared<SongState>();
  auto samples = std::make_shared<const std::vector<float>>(std::vector<float>{1, 2, 3, 4, 5, 6});
  state->frame_count = 3;
  state->rate = 48000;
  // Prefilled with 9 so that written silence can be told from samples the callback never touched.
  std::vector<float> buf(12, 9.0f);
  SongOutputCallback mono{state, samples, 1};
  mono(buf);
  EXPECT_EQ(buf, std::vector<float>(12, 0.0f));
  EXPECT_EQ(state->position.load(), 0u);

  state->playing = true;
  std::vector<float> one(2, 9.0f);
  mono(one);
  EXPECT_EQ(one, (std::vector<float>{1, 3}));  // left only
  // Shares its state with the mono callback, which has moved the position to 2, so only the frame
  // (5, 6) remains. It goes to the first two channels, the second output frame is silence, and the
  // stray thirteenth sample keeps its 9.
  SongOutputCallback six{state, samples, 6};
  std::vector<float> wide(13, 9.0f);  // two frames and a stray sample
  six(wide);
  EXPECT_EQ(wide, (std::vector<float>{5, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}));
  EXPECT_EQ(state->position.load(), 3u);  // stays at the end
}

TEST(DemoSong, PreparedForTheDefaultOutputsRate) {
  testing::FakeAudioHost host;
  EXPECT_EQ(std::get<std::string>(prepare_song(host)), "no output device");
  host.sink = testing::fake_device("speakers", "Speakers", 2, 48000);
  auto started = prepare_song(host);
  ASSERT_TRUE(std::holds_alternative<SongPlayback>(started));
  auto& p = std::get<SongPlayback>(started);
  // The song's 705600 frames at 44100 Hz become 705600 * 48000 / 44100 = 768000.
  EXPECT_EQ(p.state->frame_count, 768000u);
  EXPECT_EQ(p.state->rate, 48000);
  EXPECT_TRUE(host.streams.begin()->second.playing);
  host.sink->rate = 44100;
  auto same = prepare_song(host);
  EXPECT_EQ(std::get<SongPlayback>(same).state->frame_count, 705600u);
}

}  // namespace
}  // namespace zib
