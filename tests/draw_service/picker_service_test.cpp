// The Source picker over what the private sound server reports: two players
// of their own (outside this process's tree) and the four-channel microphone
// with its channel pairs, listed by the capture code, sampled and drawn by the
// frame builder. The picture is left in the build's test-output folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "capture/app_sessions.h"
#include "capture/input_list.h"
#include "capture_service/pulse_fixture.h"
#include "draw/frame_builder.h"
#include "draw/frame_probe.h"
#include "draw/helpers.h"
#include "draw/palette.h"
#include "render/command_info.h"
#include "render/png.h"
#include "render/rasterise.h"
#include "text/hermetic_engine.h"

namespace zib {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A copy of the player under its own name, so that the listing sees a
// separate application; it plays a tone and ends by itself after 4 s.
void start_player(const std::string& file_name, const std::string& client_name, double freq) {
  const fs::path copy = fs::path(std::getenv("ZIB_PULSE_DIR")) / file_name;
  std::error_code ec;
  fs::copy_file("/usr/bin/pacat", copy, fs::copy_options::overwrite_existing, ec);
  ASSERT_FALSE(ec) << ec.message();
  testing::run({"setsid", "--fork", "timeout", "4", copy.string(), "--latency-msec=20",
                "--client-name=" + client_name, testing::tone_file(freq).string()});
}

std::vector<AudioSession> wait_for_sessions(platform::AudioHost& host, std::size_t count) {
  std::vector<AudioSession> sessions;
  for (int i = 0; i < 60 && sessions.size() < count; ++i) {
    std::this_thread::sleep_for(50ms);
    sessions = list_audio_sessions(host);
  }
  return sessions;
}

void build(AppState& app, FrameOutput& out, double now_s) {
  app.frame_tick_time =
      test::probe_epoch() +
      std::chrono::duration_cast<platform::Instant::duration>(std::chrono::duration<double>(now_s));
  build_frame(out, app, testing_support::hermetic_engine(), 1200, 760);
}

TEST(PickerService, ShowsTheServersApplicationsAndTheInputsChannelPairs) {
  ZIB_REQUIRE_SERVER();
  platform::AudioHost& host = platform::system_audio_host();
  start_player("nightplay", "Night Radio", 440);
  start_player("drumplay", "Drum Machine", 660);
  const std::vector<AudioSession> sessions = wait_for_sessions(host, 2);

  auto app = test::probe_state(R"({"settings": {"micOn": true}, "open": {"picker": true}})");
  app->sources.audio_sessions = sessions;
  app->sources.microphones = list_microphones(host);
  const auto mic = find_input_device(host, std::nullopt);  // mic4 is the default input
  ASSERT_TRUE(mic && mic->id);
  ASSERT_EQ(mic->device.channels, 4u);
  app->settings.mic_device = *mic->id;
  app->sources.mic_channels[*mic->id] = mic->device.channels;
  app->sources.probe.current_id = *mic->id;
  on_probe_result(app->sources.probe, open_input_probe(host, *mic->id));
  ASSERT_TRUE(app->sources.probe.probe);
  std::this_thread::sleep_for(300ms);

  FrameOutput out;
  build(*app, out, 100);
  build(*app, out, 101);
  for (const char* name : {"Night Radio", "Drum Machine"})
    EXPECT_TRUE(test::frame_shows_text(out.display, name, STYLE_ROW)) << name;
  for (const AudioSession& s : sessions)
    EXPECT_TRUE(test::find_region(out.regions, element_text(UiElement::app(s.key)))) << s.key;
  EXPECT_TRUE(test::find_region(out.regions, element_text(UiElement::input(*mic->id))));
  // No pair stored yet: the picker says it listens; a stored pair can be stepped.
  EXPECT_TRUE(test::frame_shows_text(out.display, "Listening\u2026", STYLE_SMALL));
  EXPECT_FALSE(test::find_region(out.regions, "InputPair"));
  app->settings.input_pairs[*mic->id] = {2, 0};
  build(*app, out, 101.5);
  const std::string pair = "Inputs\u00A03\u20134 \u203A";
  EXPECT_TRUE(test::frame_shows_text(out.display, pair, STYLE_SMALL));
  // The microphone's tones are heard: its level bars stand right of the pair.
  const auto pair_region = test::find_region(out.regions, "InputPair");
  ASSERT_TRUE(pair_region);
  const double card_right = pair_region->x1 + 8;
  EXPECT_NEAR(pair_region->x0,
              card_right - 24 - 22.5 -
                  text_width(testing_support::hermetic_engine(), pair, STYLE_SMALL) - 8,
              1e-6);

  std::vector<Rect> bounds;
  for (const auto& c : out.display.commands) bounds.push_back(command_bounds(c));
  const Pixmap picture = rasterise_region(out.display.commands, bounds, 0, 0, 1200, 760, 1);
  const char* bin = std::getenv("ZIB_BINARY_DIR");
  const fs::path dir = fs::path(bin ? bin : ZIB_BINARY_DIR) / "test-output" / "draw";
  fs::create_directories(dir);
  EXPECT_TRUE(write_png(picture, dir / "picker_service.png").has_value());

  // The players are gone before the next test lists applications.
  auto ours = [](const AudioSession& a) {
    return a.name == "Night Radio" || a.name == "Drum Machine";
  };
  for (int i = 0; i < 100; ++i) {
    const std::vector<AudioSession> now = list_audio_sessions(host);
    if (std::none_of(now.begin(), now.end(), ours)) break;
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace
}  // namespace zib
