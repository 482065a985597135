/*
 * Plays a clip through the real player and listens on the output's monitor, then checks how a load
 * fails when the file is missing. The first test writes a finished clip, starts recording the
 * monitor, and loads the player, which begins playback by itself. The outcome of a load is a
 * variant: a loaded player or an error text.
 */
#include <unistd.h>

#include <mutex>
#include <numbers>

#include "capture/mic_input.h"
#include "capture_service/pulse_fixture.h"
#include "player/player.h"

namespace zib {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A 1-s clip at 44.1 kHz plays on the speakers: their monitor hears the tone.
TEST(PlayerService, PlaysAClipOnTheDefaultOutput) {
  ZIB_REQUIRE_SERVER();
  // The process id keeps runs that share the server's directory apart.
  const fs::path dir =
      fs::path(std::getenv("ZIB_PULSE_DIR")) / ("player-" + std::to_string(getpid()));
  auto w = create_caf_writer(dir / "clip.caf", 44100);
  ASSERT_TRUE(w);
  std::vector<float> s(2 * 44100);
  for (std::size_t i = 0; i < 44100; ++i)
    s[2 * i] = s[2 * i + 1] =
        0.5f * float(std::sin(2 * std::numbers::pi * 2345 * double(i) / 44100));
  ASSERT_TRUE(write_caf_frames(*w, s));
  ASSERT_TRUE(finish_caf_writer(std::move(*w)));

  auto& host = platform::system_audio_host();
  auto sink = host.default_sink();
  ASSERT_TRUE(sink);
  platform::AudioDevice monitor;
  for (auto& src : host.sources())
    if (src.name == sink->monitor_source) monitor = src;
  std::mutex m;
  std::vector<float> heard;
  // Recording starts before the player is loaded, so the beginning of the tone isn't missed.
  auto rec = host.open_input(
      monitor, 2, 48000,
      [&](std::span<const float> d) {
        std::lock_guard g(m);
        heard.insert(heard.end(), d.begin(), d.end());
      },
      [](std::string_view) {});
  ASSERT_TRUE(rec);
  ASSERT_TRUE((*rec)->play());

  PlayRequest req;
  req.recording.id = "clip";
  req.recording.master_file = "clip.caf";
  req.recordings = dir;
  req.start_seconds = 0;
  req.end_seconds = 1;
  auto loaded = load_player(req);
  // The text is fetched only if the assertion fails; getting it from a successful load would
  // throw.
  ASSERT_TRUE(std::holds_alternative<LoadedPlayer>(loaded.outcome))
      << std::get<std::string>(loaded.outcome);
  auto& player = *std::get<LoadedPlayer>(loaded.outcome).player;
  EXPECT_EQ(player.rate, 48000);
  EXPECT_EQ(player.device_name, "speakers");
  for (int i = 0; i < 200 && !player.cells->ended.load(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(player.cells->ended.load());
  // The position counts frames at the output's rate: 44100 clip frames become 48000.
  EXPECT_EQ(player.cells->position.load(), 48000u);
  // Gives the last samples time to pass through the server to the monitor.
  std::this_thread::sleep_for(200ms);
  rec->reset();
  std::lock_guard g(m);
  // The limit is 0.2 for a tone of amplitude 0.5, as the silence recorded around the clip lowers
  // the measured level.
  EXPECT_GT(testing::tone_level(heard, 2, 0, 2345, 48000), 0.5 * 0.5 * 0.8);
  fs::remove_all(dir);
}

TEST(PlayerService, MissingMasterFailsTheLoadWithTheReadersText) {
  ZIB_REQUIRE_SERVER();
  PlayRequest req;
  req.recording.id = "clip";
  req.recording.master_file = "missing.caf";
  req.recordings = std::getenv("ZIB_PULSE_DIR");
  auto loaded = load_player(req);
  ASSERT_TRUE(std::holds_alternative<std::string>(loaded.outcome));
  EXPECT_NE(std::get<std::string>(loaded.outcome).find("missing.caf"), std::string::npos);
}

}  // namespace
}  // namespace zib
