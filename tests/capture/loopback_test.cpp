/*
 * Checks two parts of recording what other programs play. The timeline tests hand packets and
 * made-up clock times to a mixer that writes into a sample ring, then compare its frame count and
 * the drained samples with the clock. The session tests group scripted playback streams by
 * executable, using an invented process tree. The watcher test asks the real system about process
 * 1, so part of its outcome depends on the rights it runs with.
 */
#include <gtest/gtest.h>

#include "capture/app_sessions.h"
#include "capture/fake_audio_host.h"
#include "capture/loopback.h"
#include "platform/process_tree.h"

namespace zib {
namespace {

// Nanoseconds in a millisecond. At 48000 Hz one millisecond is 48 frames, which gives most of the
// expected counts below.
constexpr std::int64_t ms = 1'000'000;

// Holds a timeline and the reading end of its ring. Tests pass the time in, so nothing here waits
// on a real clock.
struct Timeline : ::testing::Test {
  Timeline() {
    auto ends = make_sample_ring();
    reader = std::move(ends.reader);
    timeline = std::make_unique<LoopbackTimeline>(std::move(ends.writer), 48000, start);
  }
  std::vector<float> drain() {
    std::vector<float> out;
    reader.take_all(out);
    return out;
  }
  std::vector<float> packet(std::size_t frames, float v) {
    return std::vector<float>(frames * 2, v);
  }
  // Set before the constructor body runs, which hands it to the timeline. It is far from 0 because
  // the second argument of turn uses 0 for no stop and -1 for stop at once.
  std::int64_t start = 1'000'000'000'000;
  RingReader reader;
  std::unique_ptr<LoopbackTimeline> timeline;
};

TEST_F(Timeline, SilentTargetWritesNothingFor750msThenKeepsToTheClock) {
  for (int t = 10; t <= 740; t += 10) ASSERT_TRUE(timeline->turn(start + t * ms, 0));
  EXPECT_EQ(timeline->frames(), 0u);
  // Once past 750 ms the whole gap is filled in one go: 760 * 48 = 36480 frames. From then on the
  // count may trail the clock by at most 4800 frames, or 100 ms.
  timeline->turn(start + 760 * ms, 0);
  EXPECT_EQ(timeline->frames(), 36480u);
  for (int t = 770; t <= 3000; t += 10) {
    timeline->turn(start + t * ms, 0);
    const double clock = t * 48.0;
    EXPECT_LE(clock - double(timeline->frames()), 4800.0);
  }
}

TEST_F(Timeline, PacketsPassThroughAndSeveralStreamsAreMixed) {
  timeline->add_stream(1);
  timeline->add_stream(2);
  timeline->deliver(1, packet(480, 0.25f), start + 10 * ms);
  timeline->turn(start + 10 * ms, 0);
  EXPECT_EQ(timeline->frames(), 0u);  // stream 2 has not delivered yet
  timeline->deliver(2, packet(960, 0.5f), start + 20 * ms);
  timeline->turn(start + 20 * ms, 0);
  // Only the part that both streams have delivered is mixed, 480 of stream 2's 960 frames; the
  // other 480 wait for the next turn.
  EXPECT_EQ(timeline->frames(), 480u);
  auto got = drain();
  EXPECT_EQ(got.size(), 960u);
  EXPECT_FLOAT_EQ(got[0], 0.75f);
  // Stream 1 falls silent (a player delivering nothing): after 100 ms the clock
  // goes on with stream 2's sound alone.
  timeline->turn(start + 200 * ms, 0);
  got = drain();
  EXPECT_FLOAT_EQ(got[0], 0.5f);
  EXPECT_FLOAT_EQ(got[2 * 479], 0.5f);
  EXPECT_FLOAT_EQ(got[2 * 480], 0.0f);
  EXPECT_EQ(timeline->frames(), 9600u);
}

TEST_F(Timeline, StopWhilePacketsFlowEndsExactlyAtTheStopFrame) {
  timeline->add_stream(1);
  std::int64_t t = start;
  bool running = true;
  int turns = 0;
  // The limit on turns keeps a timeline that never stops from hanging the test.
  while (running && turns < 500) {
    t += 10 * ms;
    timeline->deliver(1, packet(480, 0.1f), t);
    // The stop falls inside the packet for 1230 to 1240 ms, so that packet is cut: 123 * 480 + 4 *
    // 48 = 59232 frames.
    running = timeline->turn(t, turns >= 100 ? start + 1'234 * ms : 0);
    ++turns;
  }
  EXPECT_FALSE(running);
  EXPECT_EQ(timeline->frames(), 59232u);  // 1.234 s
}

TEST_F(Timeline, StopAfterPacketsStoppedFillsSilenceAndMinusOneEndsAtOnce) {
  timeline->add_stream(1);
  timeline->deliver(1, packet(4800, 0.1f), start + 100 * ms);
  timeline->turn(start + 100 * ms, 0);
  // Only 50 ms have passed since the last data, so the timeline still waits for late packets. At
  // 230 ms it gives up and fills with silence right up to the stop, 2000 * 48 = 96000 frames,
  // although the clock has not got there.
  EXPECT_TRUE(timeline->turn(start + 150 * ms, start + 2000 * ms));
  EXPECT_FALSE(timeline->turn(start + 230 * ms, start + 2000 * ms));  // 130 ms without data
  EXPECT_EQ(timeline->frames(), 96000u);

  auto ends = make_sample_ring();
  LoopbackTimeline other(std::move(ends.writer), 48000, start);
  other.add_stream(1);
  other.deliver(1, packet(480, 0.1f), start + 10 * ms);
  // With -1 even the 480 frames already delivered are left out.
  EXPECT_FALSE(other.turn(start + 10 * ms, -1));
  EXPECT_EQ(other.frames(), 0u);
}

TEST_F(Timeline, FullRingDropsFramesButTheClockCountsThem) {
  // The capacity is in samples, so 960 holds 480 stereo frames. The other 520 are lost but still
  // counted, which keeps later sound in its place on the clock.
  auto ends = make_sample_ring(960);
  LoopbackTimeline small(std::move(ends.writer), 48000, start);
  small.add_stream(1);
  small.deliver(1, packet(1000, 0.1f), start + 10 * ms);
  small.turn(start + 10 * ms, 0);
  EXPECT_EQ(small.frames(), 1000u);
  std::vector<float> out;
  ends.reader.take_all(out);
  EXPECT_EQ(out.size(), 960u);
}

// The lambdas copy the maps, so the view outlives the arguments. A pid that is missing from a map
// gives nullopt, the same answer as for a process that can't be read.
ProcessView fake_view(std::map<std::uint32_t, std::uint32_t> parents,
                      std::map<std::uint32_t, std::string> paths, std::uint32_t own) {
  ProcessView v;
  v.parent = [parents](std::uint32_t p) -> std::optional<std::uint32_t> {
    auto it = parents.find(p);
    if (it == parents.end()) return std::nullopt;
    return it->second;
  };
  v.image_path = [paths](std::uint32_t p) -> std::optional<std::string> {
    auto it = paths.find(p);
    if (it == paths.end()) return std::nullopt;
    return it->second;
  };
  v.own_pid = own;
  return v;
}

TEST(AppSessions, NamesComeFromTheAppOrTheFileName) {
  EXPECT_EQ(session_name("", "C:\\Apps\\player.exe"), "Player");
  // The suffix is dropped as .exe or .EXE but not in mixed case. Uppercasing the first letter can
  // lengthen the name, as ß becomes SS.
  EXPECT_EQ(session_name("", "/opt/PLAYER.EXE"), "PLAYER");
  EXPECT_EQ(session_name("", "/opt/tool.Exe"), "Tool.Exe");
  EXPECT_EQ(session_name("", "/usr/bin/ßtool"), "SStool");
  EXPECT_EQ(session_name("  Music Player \t", "/usr/bin/mp"), "Music Player");
}

TEST(AppSessions, OneEntryPerExecutableUnderItsTopProcessOwnTreeLeftOut) {
  testing::FakeAudioHost host;
  // 10 browser -> 11 browser child; 20 other tool started by the browser;
  // 30 this program -> 31 its helper; 40, 41 two players; 50, 51 a parent loop.
  auto view = fake_view(
      {{10, 1}, {11, 10}, {20, 10}, {31, 30}, {30, 1}, {40, 1}, {41, 1}, {50, 51}, {51, 50}},
      {{10, "/usr/bin/browser"},
       {11, "/usr/bin/browser"},
       {20, "/usr/bin/tool"},
       {30, "/usr/bin/zib"},
       {31, "/usr/bin/zib"},
       {40, "/usr/bin/apple"},
       {41, "/usr/bin/Banana"},
       {50, "/usr/bin/loop"},
       {51, "/usr/bin/loop"}},
      30);
  auto stream = [](std::uint32_t idx, std::uint32_t pid, bool corked) {
    platform::PlaybackStream s;
    s.index = idx;
    s.pid = pid;
    s.corked = corked;
    return s;
  };
  host.apps = {stream(1, 11, true), stream(2, 11, false), stream(3, 20, true), stream(4, 31, false),
               stream(5, 41, true), stream(6, 40, true),  stream(7, 50, true)};
  auto list = list_audio_sessions(host, view);
  std::vector<std::string> keys;
  for (auto& s : list) keys.push_back(s.key);
  // Keys are lowercased paths. The browser leads because one of its two streams is not corked; the
  // rest follow in alphabetical order, not in stream order. Pids 50 and 51 name each other as
  // parent, so the climb to the top process must notice the loop to end at all.
  EXPECT_EQ(keys, (std::vector<std::string>{"/usr/bin/browser", "/usr/bin/apple", "/usr/bin/banana",
                                            "/usr/bin/loop", "/usr/bin/tool"}));
  EXPECT_TRUE(list[0].playing);
  EXPECT_EQ(list[0].process_ids, std::vector<std::uint32_t>{10});
  EXPECT_EQ(list[4].process_ids, std::vector<std::uint32_t>{20});  // not folded into the browser
  auto chosen = take_session_named(list, "/usr/bin/apple");
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->name, "Apple");
}

TEST(AppSessions, WatcherEndsWhenTheKeyedAppPlaysOrItsOwnerLetsGo) {
  testing::FakeAudioHost host;
  platform::PlaybackStream other;
  other.index = 1;
  other.pid = 1;  // init: a process outside our tree with a readable exe
  other.corked = false;
  host.apps = {other};
  auto flag = std::make_shared<std::atomic<bool>>(false);
  int sleeps = 0;
  // No process matches this key, so the watcher goes on sleeping until the third sleep drops the
  // only owner of the flag.
  watch_others_playing(host, std::string("/no/such/app"), flag, [&] {
    if (++sleeps == 3) flag.reset();
  });
  EXPECT_EQ(sleeps, 3);
  flag = std::make_shared<std::atomic<bool>>(false);
  // A second owner, so that the flag can still be read after the call. The sleep callback releases
  // both, which ends the watch when process 1 can't be read.
  auto keep = flag;
  bool slept = false;
  watch_others_playing(host, std::nullopt, flag, [&] {
    slept = true;
    flag.reset();
    keep.reset();
  });
  // pid 1's executable may be unreadable without privileges; then nothing plays.
  if (platform::process_image_path(1)) {
    EXPECT_FALSE(slept);
    EXPECT_TRUE(keep->load());
  }
}

}  // namespace
}  // namespace zib
