/*
 * Runs the microphone follower on its own thread against a real sound server and changes the
 * default input under it. The test opens the first stream itself, hands it to the follower, and
 * then waits on the channel for the replacement ring and its rate. Setting the stop flag ends the
 * thread.
 */
#include <mutex>

#include "capture/mic_follower.h"
#include "capture_service/pulse_fixture.h"

namespace zib {
namespace {

using namespace std::chrono_literals;

// The default input changes under a running follower (no requested id): the new
// default takes over within about a second, at its own rate.
TEST(FollowerService, NewDefaultInputTakesOver) {
  ZIB_REQUIRE_SERVER();
  auto& host = platform::system_audio_host();
  auto found = find_input_device(host, std::nullopt);
  ASSERT_TRUE(found);
  if (found->device.name != "mic4") GTEST_SKIP() << "the default input is not mic4";
  auto ring = make_sample_ring();
  MicFollower f;
  f.host = &host;
  f.counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  f.failed = std::make_shared<std::atomic<bool>>(false);
  auto opened = open_mic(host, found->device, std::move(ring.writer), 0, PairKind::none, f.counter,
                         f.failed, [](std::string_view) {});
  ASSERT_TRUE(opened);
  f.stream = std::move(*opened);
  f.active_id = found->id;
  f.writer_channel = std::make_shared<MicChannel>();
  f.stop = std::make_shared<std::atomic<bool>>(false);
  std::mutex m;
  std::vector<std::string> logs;
  // The follower's thread calls this, so m and logs must outlive it; the join below sees to that.
  f.log = [&](std::string_view l) {
    std::lock_guard g(m);
    logs.emplace_back(l);
  };
  // Copies of the shared pointers, taken before f is moved into the thread, keep the channel and
  // the flag within reach.
  auto channel = f.writer_channel;
  auto stop = f.stop;
  std::thread follower(mic_follow, std::move(f));
  std::this_thread::sleep_for(700ms);
  testing::run({"pactl", "set-default-source", "sine440"});
  std::optional<MicSwitch> sw;
  // Waits up to 1.5 s and leaves as soon as a switch arrives.
  for (int i = 0; i < 150 && !sw; ++i) {
    std::this_thread::sleep_for(10ms);
    sw = channel->try_receive();
  }
  // Restored before the assertions, so a failure doesn't leave the server with another default.
  testing::run({"pactl", "set-default-source", "mic4"});
  const auto stop_at = std::chrono::steady_clock::now();
  stop->store(true);
  follower.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stop_at, 700ms);
  ASSERT_TRUE(sw);
  EXPECT_EQ(sw->rate, 44100);
  std::lock_guard g(m);
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs[0].rfind("[mic] another input: ", 0), 0u) << logs[0];
  EXPECT_NE(logs[0].find("takes over at 44100 Hz"), std::string::npos) << logs[0];
}

}  // namespace
}  // namespace zib
