/*
 * Starts whole takes against a fake audio host and a fake master file, then checks which source
 * sets the rate, what is logged and which error comes back. The fixture offers a 44100 Hz output
 * with a monitor and a 48000 Hz microphone, so the take's rate shows which one was used. A test
 * adjusts the request or the host, calls start_take, and joins the writer of a take that started.
 */
#include <gtest/gtest.h>

#include <thread>

#include "capture/fake_audio_host.h"
#include "capture/fake_master_sink.h"
#include "capture/take.h"

namespace zib {
namespace {

using namespace std::chrono_literals;

struct TakeFixture : ::testing::Test {
  TakeFixture() {
    host.sink = testing::fake_device("speakers", "Speakers", 2, 44100);
    host.sink->monitor_source = "speakers.monitor";
    host.source_list = {testing::fake_device("speakers.monitor", "Monitor", 2, 44100, true),
                        testing::fake_device("mic", "Desk Mic", 1, 48000)};
    host.default_source = "mic";
    request.host = &host;
    request.open_master = testing::fake_master(file);
    // Captures the fixture, so a running take must be joined before the fixture is destroyed.
    request.log = [this](std::string_view l) { logs.emplace_back(l); };
    request.computer_sound = true;
    // Keeps the fallback test short; the logged text says 5 s whatever wait is set here.
    request.loopback_wait = 100ms;
  }
  bool logged(std::string_view text) const {
    for (auto& l : logs)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  testing::FakeAudioHost host;
  std::shared_ptr<testing::FakeMasterFile> file = std::make_shared<testing::FakeMasterFile>();
  TakeRequest request;
  std::vector<std::string> logs;
};

TEST_F(TakeFixture, SilentProcessLoopbackFallsBackToTheOutputsLoopbackAtItsRate) {
  // Returns once the stop value is nonzero, so the body's thread can end after the take has given
  // up on it.
  request.loopback_body = [](LoopbackRequest r) {
    while (r.stop->load() == 0) std::this_thread::sleep_for(1ms);  // never answers
  };
  auto take = start_take(request);
  ASSERT_TRUE(take) << take.error().text;
  EXPECT_TRUE(
      logged("[take] process loopback: process loopback didn't start in 5 s; the output's loopback "
             "instead"));
  EXPECT_EQ((*take)->rate, 44100);
  EXPECT_TRUE(logged("[take] 44100 Hz, mac true, input None at 0 Hz"));
  EXPECT_GE(host.stream_on("speakers.monitor"), 0);
  auto r = join_take_writer(**take);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->rate, 44100);
}

TEST_F(TakeFixture, LoopbackThatEndsWithoutAnsweringGivesTheSameReasonAtOnce) {
  request.loopback_body = [](LoopbackRequest) {};
  const auto t0 = std::chrono::steady_clock::now();
  // With a 5 s wait, finishing in under 1 s shows that the body's return ends the wait early.
  request.loopback_wait = 5s;
  auto take = start_take(request);
  ASSERT_TRUE(take);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_TRUE(logged("process loopback didn't start in 5 s"));
  EXPECT_TRUE(join_take_writer(**take));  // the writer logs into this fixture
}

TEST_F(TakeFixture, MicrophoneAloneSetsTheRateAndStopIsIdempotent) {
  request.computer_sound = false;
  // The outer optional is set and the inner one empty: a microphone is wanted, but none is named.
  request.microphone = std::optional<std::string>();  // the default input
  auto take = start_take(request);
  ASSERT_TRUE(take) << take.error().text;
  EXPECT_EQ((*take)->rate, 48000);
  EXPECT_EQ((*take)->input_name, "Desk Mic");
  EXPECT_TRUE(logged("[take] 48000 Hz, mac false, input Some(\"Desk Mic\") at 48000 Hz"));
  stop_take(**take);
  const auto first = (*take)->shared->stop_time_us.load();
  // Lets the clock move on, so a second stop that overwrote the time would show a different value.
  std::this_thread::sleep_for(5ms);
  stop_take(**take);
  EXPECT_EQ((*take)->shared->stop_time_us.load(), first);
  auto r = join_take_writer(**take);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->input_name, "Desk Mic");
}

TEST_F(TakeFixture, NoSourceAndNoInputAreRefused) {
  request.computer_sound = false;
  EXPECT_EQ(start_take(request).error().text, "nothing to record");
  // The named input isn't listed and the default is removed next, which leaves nothing to open.
  request.microphone = std::optional<std::string>("pulse:gone");
  host.default_source.reset();
  EXPECT_EQ(start_take(request).error().text, "no input device");
  host.sink.reset();
  // The microphone request still can't be met, so this also shows that the missing output is
  // reported first.
  request.computer_sound = true;
  request.loopback_body = [](LoopbackRequest) {};
  EXPECT_EQ(start_take(request).error().text, "no output device");
}

}  // namespace
}  // namespace zib
