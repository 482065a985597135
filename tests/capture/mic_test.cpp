/*
 * Checks the microphone path on the scripted host: choosing channels, copying and metering
 * samples, listing and opening inputs, and replacing a device that fails or goes quiet. The
 * fixtures build on each other, the first with a fixed set of devices and a log, the second with a
 * follower whose clock moves only when it sleeps. The follower runs on the test's own thread, and
 * the script given to its sleep decides what the device does before the next check.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "capture/fake_audio_host.h"
#include "capture/input_list.h"
#include "capture/mic_follower.h"
#include "capture/mic_input.h"

namespace zib {
namespace {

using testing::fake_device;
using testing::FakeAudioHost;

TEST(MicInput, ChannelChoiceClampsToTheDevice) {
  struct Case {
    std::uint32_t channels;
    PairKind kind;
    std::uint64_t first;
    std::uint32_t left, right;
  };
  // Both sides are clamped to the last channel: a pair starting at 6 on 4 channels wants 6 and 7
  // and gets 3 and 3. With PairKind::none the stored start is ignored, so 8 channels with 5 give 0
  // and 1.
  for (Case c : {Case{4, PairKind::pair, 2, 2, 3}, Case{4, PairKind::single, 1, 1, 1},
                 Case{4, PairKind::pair, 6, 3, 3}, Case{2, PairKind::pair, 6, 1, 1},
                 Case{1, PairKind::none, 0, 0, 0}, Case{1, PairKind::single, 0, 0, 0},
                 Case{8, PairKind::none, 5, 0, 1}}) {
    auto got = choose_channels(c.channels, c.kind, c.first);
    EXPECT_EQ(got.left, c.left) << c.channels << " " << c.first;
    EXPECT_EQ(got.right, c.right) << c.channels << " " << c.first;
  }
  // The start is counted from 0 and shown from 1, so 2 reads as 3–4.
  EXPECT_EQ(pair_label(2, false), "Inputs\u00A03–4");
  // The line break is replaced so that a device name can't begin a log line of its own.
  EXPECT_EQ(log_safe("Mic\n2026-01-01 [take] forged"), "Mic\uFFFD2026-01-01 [take] forged");
  EXPECT_EQ(pair_label(0, true), "Input\u00A01");
}

TEST(MicInput, CallbackWritesWholeFramesAndCountsThem) {
  auto [writer, reader] = make_sample_ring(16);
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  // The pair {1, 0} swaps the sides, so the frame (1, 2) arrives as (2, 1) and a mix-up of left
  // and right would show.
  MicInputCallback cb{writer, counter, 2, {1, 0}};
  std::vector<float> buf{1, 2, 3, 4, 5, 6, 7};  // 3 frames and a stray sample
  cb(buf);
  EXPECT_EQ(counter->load(), 3u);
  std::vector<float> out;
  reader.take_all(out);
  EXPECT_EQ(out, (std::vector<float>{2, 1, 4, 3, 6, 5}));

  auto small = make_sample_ring(5);
  // One free slot is not enough for a stereo frame. Nothing may be written, as half a frame would
  // swap left and right for everything after it, and the shared counter stays at 3.
  for (int i = 0; i < 4; ++i) small.writer.put(0);  // one slot left
  MicInputCallback full{small.writer, counter, 2, {0, 1}};
  full(buf);
  EXPECT_EQ(counter->load(), 3u);
}

TEST(MicInput, MeterIgnoresPartialFramesMetersAtMost64ChannelsAndSkipsNaN) {
  auto meters = std::make_shared<InputMeters>();
  PairMeterCallback cb{meters, 70, 48000};
  // One sample short of a 70-channel frame, so the callback has no whole frame to measure.
  std::vector<float> partial(69, 1.0f);
  cb(partial);
  EXPECT_EQ(meters->holds[0].load(), 0.0f);
  std::vector<float> frame(70 * 480, 0.5f);
  // Puts NaN on channel 1 in all 480 frames and leaves the other channels at 0.5.
  for (std::size_t k = 1; k < frame.size(); k += 70) frame[k] = std::nanf("");
  cb(frame);
  EXPECT_EQ(meters->holds[0].load(), 0.5f);
  EXPECT_EQ(meters->holds[1].load(), 0.0f);  // all NaN: peak 0
  EXPECT_EQ(meters->holds[63].load(), 0.5f);
  EXPECT_GT(meters->levels[0].load(), 0.0f);
  // The buffer lasts 10 ms, a small part of the smoothing time, so the level has barely left 0
  // while the hold is already at the peak.
  EXPECT_LT(meters->levels[0].load(), 0.01f);  // a slow level, 4-s smoothing
}

// The order matters: source_list[1] is mic4, which the follower fixture opens, and the listing
// test expects ordinary microphones to keep this order.
struct HostFixture : ::testing::Test {
  HostFixture() {
    host.source_list = {fake_device("speakers.monitor", "Monitor of Speakers", 2, 48000, true),
                        fake_device("mic4", "Four_Channel_Mic", 4, 48000),
                        fake_device("krisp", "Krisp Microphone", 2, 48000),
                        fake_device("loop", "Line 1 Loopback", 2, 48000),
                        fake_device("usb", "USB Mic", 1, 44100),
                        fake_device("bh", "BlackHole 2ch", 2, 48000)};
    host.default_source = "mic4";
  }
  FakeAudioHost host;
  std::vector<std::string> logs;
  LogFn log = [this](std::string_view l) { logs.emplace_back(l); };
};

// Ordinary inputs come first and loopback devices last, each group in the host's order. The
// speaker monitor and the Krisp device are missing from the result.
TEST_F(HostFixture, InputListLeavesOutMonitorsAndMeetingDevicesAndPutsLoopbacksLast) {
  auto list = list_microphones(host);
  std::vector<std::string> names;
  for (auto& m : list) names.push_back(m.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Four_Channel_Mic", "USB Mic", "Line 1 Loopback",
                                             "BlackHole 2ch"}));
  EXPECT_EQ(list[0].id, "pulse:mic4");
}

TEST_F(HostFixture, FindInputFallsBackToTheDefaultAndAMonitorIsNoInput) {
  auto found = find_input_device(host, std::string("pulse:usb"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->device.name, "usb");
  found = find_input_device(host, std::string("pulse:gone"));
  ASSERT_TRUE(found);
  // The id returned is that of the device really found, not the one asked for.
  EXPECT_EQ(*found->id, "pulse:mic4");
  EXPECT_FALSE(find_input_device(host, std::string("pulse:speakers.monitor")) &&
               find_input_device(host, std::string("pulse:speakers.monitor"))->device.is_monitor);
  host.default_source = "speakers.monitor";
  EXPECT_FALSE(find_input_device(host, std::nullopt));

  MicInfo info;
  host.default_source = "mic4";
  mic_info_thread(host, "pulse:gone", [&](MicInfo i) { info = i; });
  EXPECT_TRUE(info.ok);
  EXPECT_EQ(info.channels, 4);
  // Here the id asked for comes back, although the four channels are those of the default mic4, so
  // a caller can match the answer to its request.
  EXPECT_EQ(info.id, "pulse:gone");
}

TEST_F(HostFixture, OpenMicLogsTheStoredPairAndRecordsTheClampedChannel) {
  auto ring = make_sample_ring();
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto failed = std::make_shared<std::atomic<bool>>(false);
  platform::AudioDevice two = fake_device("two", "Two", 2, 48000);
  // The stored pair starts at 6 but the device has two channels. The log names the pair as stored,
  // 7–8, while both recorded sides come from channel 1: the frame (0.1, 0.2) becomes (0.2, 0.2).
  auto mic = open_mic(host, two, ring.writer, 6, PairKind::pair, counter, failed, log);
  ASSERT_TRUE(mic);
  EXPECT_EQ(logs, std::vector<std::string>{"[take] Inputs 7–8 of 2 inputs"});
  int id = host.stream_on("two");
  EXPECT_TRUE(host.streams[id].playing);
  std::vector<float> buf{0.1f, 0.2f, 0.3f, 0.4f};
  host.feed(id, buf);
  std::vector<float> out;
  ring.reader.take_all(out);
  EXPECT_EQ(out, (std::vector<float>{0.2f, 0.2f, 0.4f, 0.4f}));
  // The stream's error callback raises the shared flag, which the follower reads to tell a failed
  // input from a silent one.
  host.fail_stream(id, "Entity killed");
  EXPECT_TRUE(failed->load());

  logs.clear();
  auto mono = open_mic(host, fake_device("usb", "USB", 1, 44100), make_sample_ring().writer, 0,
                       PairKind::single, counter, failed, log);
  ASSERT_TRUE(mono);
  EXPECT_EQ(logs, std::vector<std::string>{"[take] Input 1 of 1 inputs"});
  EXPECT_EQ(mono->rate, 44100);
}

// A probe result is accepted only if its id is the slot's current one. The late usb result is
// dropped and its handle destroyed, which leaves one stream in the host.
TEST_F(HostFixture, StaleProbeIsDroppedAndTheRunningOneKept) {
  ProbeSlot slot;
  slot.current_id = "pulse:mic4";
  on_probe_result(slot, open_input_probe(host, "pulse:mic4", log), log);
  ASSERT_TRUE(slot.probe);
  EXPECT_EQ(slot.probe->channels, 4u);
  EXPECT_EQ(logs.back(), "[probe] listening to 4 inputs");
  auto* running = slot.probe->meters.get();
  on_probe_result(slot, open_input_probe(host, "pulse:usb", log), log);
  EXPECT_EQ(slot.probe->meters.get(), running);
  EXPECT_EQ(host.streams.size(), 1u);  // the stale probe's stream is closed

  // Without a default there is nothing to fall back on, so opening fails. The failure is logged,
  // and the probe already running keeps its place.
  host.default_source.reset();
  on_probe_result(slot, open_input_probe(host, "pulse:none", log), log);
  EXPECT_EQ(logs.back(), "[probe] couldn't listen to pulse:none: no input device");
  EXPECT_EQ(slot.probe->meters.get(), running);
}

// The follower on a fake clock: each sleep is half a second; the script decides
// what the device does at each check.
struct FollowerFixture : HostFixture {
  // Builds a follower that has already opened mic4, so host.opened is 1 before it runs.
  // PairKind::none keeps that open out of the log, which lets tests expect an empty one.
  MicFollower make(std::function<void(double)> each_check) {
    MicFollower f;
    f.host = &host;
    f.writer_channel = channel;
    f.stop = stop;
    f.kind = PairKind::none;
    f.log = log;
    f.now = [this] { return clock; };
    // Stands in for waiting: moves the clock, raises the stop once the clock is past end, then
    // runs the script. The script therefore runs one last time after the stop is set; with end at
    // 3 it runs at 0.5 to 3.5, seven times.
    f.sleep = [this, each_check] {
      clock += 0.5;
      if (clock > end) stop->store(true);
      each_check(clock);
    };
    auto ring = make_sample_ring();
    f.counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    f.failed = std::make_shared<std::atomic<bool>>(false);
    auto opened = open_mic(host, host.source_list[1], ring.writer, 0, PairKind::none, f.counter,
                           f.failed, log);
    f.stream = std::move(*opened);
    f.active_id = "pulse:mic4";
    return f;
  }
  // Works only for tests that point the follower's log at timed; the usual log keeps no times.
  std::vector<double> takeovers() const {
    std::vector<double> t;
    for (auto& [time, line] : timed)
      if (line.find("takes over") != std::string::npos) t.push_back(time);
    return t;
  }
  std::shared_ptr<MicChannel> channel = std::make_shared<MicChannel>();
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  double clock = 0, end = 60;
  std::vector<std::pair<double, std::string>> timed;
};

TEST_F(FollowerFixture, SteadyDeviceIsNeverReopened) {
  auto f = make([this](double) {
    std::vector<float> buf(4 * 480, 0.1f);
    host.feed(host.stream_on("mic4"), buf);
  });
  mic_follow(std::move(f));
  EXPECT_EQ(host.opened, 1);
  EXPECT_TRUE(logs.empty());
  // The follower was moved into the call, so its stream is gone when the call returns.
  EXPECT_TRUE(host.streams.empty());
  EXPECT_GE(host.paused, 1);  // paused, then dropped
}

TEST_F(FollowerFixture, SilentDeviceIsRetriedThreeTimesThenBacksOff) {
  end = 20;
  auto f = make([this](double) {});
  // Replaces the log after make so that each line is stored with the fake time at which it was
  // written.
  f.log = [this](std::string_view l) { timed.emplace_back(clock, std::string(l)); };
  mic_follow(std::move(f));
  // Three attempts come 1.5 s apart, then the gaps grow to 6 and 8 s, so a device that stays
  // silent is not reopened all the time.
  EXPECT_EQ(takeovers(), (std::vector<double>{1.5, 3.0, 4.5, 10.5, 18.5}));
  EXPECT_NE(timed[0].second.find(
                "[mic] nothing came in for a second: Four_Channel_Mic takes over at 48000 Hz"),
            std::string::npos);
  int switches = 0;
  while (channel->try_receive()) ++switches;
  EXPECT_EQ(switches, 5);
}

TEST_F(FollowerFixture, NoInputAtAllIsLoggedOncePerAttempt) {
  end = 5;
  auto f = make([](double) {});
  // Has to come after make, which opens source_list[1] and would read past the end of an empty
  // list.
  host.default_source.reset();
  host.source_list.clear();
  mic_follow(std::move(f));
  ASSERT_FALSE(logs.empty());
  for (auto& l : logs) EXPECT_EQ(l, "[mic] nothing came in for a second; no input to take over");
  EXPECT_EQ(logs.size(), 3u);
}

TEST_F(FollowerFixture, NewDefaultThatFailsToOpenKeepsTheWorkingMicrophone) {
  end = 3;
  host.open_failures["usb"] = "Device busy";
  auto f = make([this](double t) {
    std::vector<float> buf(4 * 480, 0.1f);
    host.feed(host.stream_on("mic4"), buf);
    if (t >= 1.0) host.default_source = "usb";
  });
  // Taken before the follower is moved away, so that the count can still be read afterwards.
  auto counter = f.counter;
  mic_follow(std::move(f));
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs[0], "[mic] another input; USB Mic couldn't open: Device busy");
  // Refused opens are not counted, so this is still the one from make.
  EXPECT_EQ(host.opened, 1);
  EXPECT_EQ(host.paused, 1);             // only at the stop
  // The script feeds 480 frames at each of its seven runs, so a total of 3360 shows that no
  // delivery was missed after usb failed to open.
  EXPECT_EQ(counter->load(), 7u * 480);  // mic4 went on delivering
}

TEST_F(FollowerFixture, AnotherInputTakesOverAndAFailedOneIsReplaced) {
  end = 3;
  auto f = make([this](double t) {
    // Comparing for equality works because the clock moves in steps of 0.5, which a double holds
    // exactly.
    if (t == 1.0) host.default_source = "usb";
    if (t == 2.0) host.fail_stream(host.stream_on("usb"), "Entity killed");
  });
  mic_follow(std::move(f));
  // Nothing feeds usb after it takes over, so more lines may follow these two before the stop.
  ASSERT_GE(logs.size(), 2u);
  EXPECT_EQ(logs[0], "[mic] another input: USB Mic takes over at 44100 Hz");
  EXPECT_EQ(logs[1], "[mic] the input failed: USB Mic takes over at 44100 Hz");
  // Messages arrive in order, so this is the switch from mic4 to usb, and it carries the new
  // device's rate.
  auto first = channel->try_receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->rate, 44100);
}

}  // namespace
}  // namespace zib
