/*
 * Exercises the real audio host against the test sound server: listing devices, recording channels
 * and losing a device. Recording tests find the device by its id, open a stream with a data and an
 * error callback, and call play() before any samples are expected. What the callbacks gather is
 * shared with the test body, so it sits behind a mutex or in an atomic.
 */
#include <atomic>
#include <mutex>

#include "capture/input_list.h"
#include "capture/mic_input.h"
#include "capture_service/pulse_fixture.h"
#include "platform/audio_host.h"

namespace zib {
namespace {

using namespace std::chrono_literals;

TEST(PulseHost, ListsInputsWithoutMonitorsAndKnowsTheDefaults) {
  ZIB_REQUIRE_SERVER();
  auto& host = platform::system_audio_host();
  auto mics = list_microphones(host);
  bool mic4 = false;
  for (auto& m : mics) {
    EXPECT_EQ(m.id.find(".monitor"), std::string::npos) << m.id;
    if (m.id == "pulse:mic4") mic4 = m.name == "Four_Channel_Mic";
  }
  EXPECT_TRUE(mic4);
  auto sink = host.default_sink();
  ASSERT_TRUE(sink);
  EXPECT_EQ(sink->name, "speakers");
  EXPECT_EQ(sink->rate, 48000);
  EXPECT_EQ(sink->monitor_source, "speakers.monitor");
}

TEST(PulseHost, RecordsEachChannelOfTheFourChannelMicInSmallFragments) {
  ZIB_REQUIRE_SERVER();
  auto& host = platform::system_audio_host();
  auto found = find_input_device(host, std::string("pulse:mic4"));
  ASSERT_TRUE(found);
  ASSERT_EQ(found->device.channels, 4u);
  std::mutex m;
  std::vector<float> got;
  std::size_t largest = 0;
  auto stream = host.open_input(
      found->device, 4, found->device.rate,
      [&](std::span<const float> s) {
        std::lock_guard g(m);
        got.insert(got.end(), s.begin(), s.end());
        // The span is interleaved, so dividing by the 4 channels gives the fragment's length in
        // frames.
        largest = std::max(largest, s.size() / 4);
      },
      [](std::string_view) {});
  ASSERT_TRUE(stream) << stream.error().text;
  ASSERT_TRUE((*stream)->play());
  std::this_thread::sleep_for(1200ms);
  // Destroys the stream held inside the result, which ends the recording before the samples are
  // examined.
  stream->reset();
  std::lock_guard g(m);
  // 1.2 s would be 57600 frames at 48000 Hz; the lower limit leaves room for a slow start.
  ASSERT_GT(got.size(), 4u * 40000);
  // Channels carry different tones, so a swapped or mixed channel shows up as the wrong frequency.
  const double tones[] = {300, 500, 700, 900};
  const std::size_t skip = 4800;  // the start may ramp in
  for (std::size_t ch = 0; ch < 4; ++ch) {
    const double own = testing::steady_tone_level(got, 4, ch, tones[ch], 48000, skip);
    EXPECT_NEAR(own, 0.5, 0.05) << ch;
    for (std::size_t other = 0; other < 4; ++other) {
      if (other == ch) continue;
      // The other channels' tones must lie more than 40 dB below this channel's own.
      EXPECT_GT(testing::db(own, testing::tone_level(got, 4, ch, tones[other], 48000, skip)), 40)
          << ch << " " << other;
    }
  }
  EXPECT_LE(largest, 960u);  // fragments of about 10 ms, never the server's 2-s default
}

TEST(PulseHost, UnpluggedInputFailsItsStreamInsteadOfMoving) {
  ZIB_REQUIRE_SERVER();
  auto& host = platform::system_audio_host();
  // A virtual source over two channels of the feed; unloading its module later acts as pulling the
  // plug.
  std::string module = testing::pactl_output(
      "load-module module-remap-source source_name=unplug master=micfeed.monitor channels=2 "
      "master_channel_map=aux0,aux1 channel_map=front-left,front-right remix=no");
  ASSERT_FALSE(module.empty());
  auto found = find_input_device(host, std::string("pulse:unplug"));
  ASSERT_TRUE(found);
  ASSERT_EQ(found->device.name, "unplug");
  std::atomic<bool> failed{false};
  auto stream = host.open_input(
      found->device, 2, found->device.rate, [](std::span<const float>) {},
      [&](std::string_view) { failed = true; });
  ASSERT_TRUE(stream);
  ASSERT_TRUE((*stream)->play());
  std::this_thread::sleep_for(200ms);
  testing::run({"pactl", "unload-module", module.substr(0, module.find('\n'))});
  // The failure arrives asynchronously, so this polls for up to 1 s and stops early once it is
  // seen.
  for (int i = 0; i < 100 && !failed; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(failed.load());
}

}  // namespace
}  // namespace zib
