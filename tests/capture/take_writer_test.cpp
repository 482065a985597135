/*
 * Drives the take writer by hand, without a thread or a real clock. A test feeds samples into the
 * ring writers, calls pass() to let the writer consume and mix them, and ends with stop_at() or
 * finish() to get the result. The outcome is read from that result, the fake file's interleaved
 * stereo frames, the log lines and the state shared with the writer. Inputs are set on the harness
 * before start(); afterwards tests act through the rings and the shared pointers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "capture/fake_master_sink.h"
#include "capture/take_writer.h"

namespace zib {
namespace {

using testing::FakeMasterFile;

// What a harness take records from.
struct Sources {
  double rate = 48000;  // the take's rate, Hz
  bool computer = true;
  bool mic = false;
  double mic_rate = 0;  // Hz
};

// A take driven pass by pass on a fake clock (10 ms a pass).
struct Harness {
  // The callbacks capture this and read clock and logs in place, so a harness must stay at its
  // address while its writer lives.
  explicit Harness(Sources sources = {}) {
    const double rate = sources.rate;
    in.rate = rate;
    in.shared = std::make_shared<TakeShared>();
    in.shared->rate = rate;
    in.stop_requested = std::make_shared<std::atomic<bool>>(false);
    in.open_master = testing::fake_master(file);
    in.log = [this](std::string_view l) { logs.emplace_back(l); };
    in.now = [this] { return clock; };
    in.capture_stopped = [this](std::string m) { stopped.push_back(std::move(m)); };
    if (sources.computer) {
      auto ends = make_sample_ring();
      computer_w = std::move(ends.writer);
      in.computer = std::move(ends.reader);
    }
    if (sources.mic) {
      auto ends = make_sample_ring();
      mic_w = std::move(ends.writer);
      in.mic = std::move(ends.reader);
      // Microphone frames consumed per take frame: 44100 / 48000 = 0.91875.
      in.mic_step = sources.mic_rate / rate;
    }
  }
  void start() {
    writer = std::make_unique<TakeWriter>(in);
    ASSERT_TRUE(writer->start());
  }
  // Writes the same value to both channels. With freq above zero, phase must be non-null; it
  // counts frames across calls so that the sine continues without a jump.
  static void put(RingWriter& w, std::size_t frames, float value, double freq = 0,
                  double rate = 48000, std::uint64_t* phase = nullptr) {
    for (std::size_t i = 0; i < frames; ++i) {
      float v = value;
      if (freq > 0)
        v = value * float(std::sin(2 * std::numbers::pi * freq * double((*phase)++) / rate));
      w.put_frame(v, v);
    }
  }
  bool pass() {
    bool more = writer->pass();
    // Advances after the pass, so the first pass sees 100 s and the next one 100.01 s.
    clock += 0.01;
    return more;
  }
  // Sets the stop time, lets the sources deliver `tail` more 10-ms pieces (they
  // run on until they are stopped), then raises stop requested.
  Result<TakeResult> stop_at(std::uint64_t micros, int tail = 0) {
    // The time goes in before the flag, so the writer knows where to cut while later samples are
    // still arriving.
    in.shared->set_stop_time(micros);
    for (int i = 0; i < tail; ++i) {
      if (computer_w) put(computer_w, 480, 0.25f);
      pass();
    }
    in.stop_requested->store(true);
    // Passes go on until the writer reports that it is done; finish() comes after that.
    while (pass()) {
    }
    return writer->finish();
  }
  bool logged(std::string_view text) const {
    for (auto& l : logs)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  std::shared_ptr<FakeMasterFile> file = std::make_shared<FakeMasterFile>();
  TakeWriterInputs in;
  RingWriter computer_w, mic_w;
  std::unique_ptr<TakeWriter> writer;
  std::vector<std::string> logs, stopped;
  double clock = 100;
};

TEST(TakeWriter, StopCutEndsTheFileAtTheStopInstant) {
  Harness h;
  h.start();
  for (int i = 0; i < 240; ++i) {  // 2.4 s arrive, in 10-ms pieces
    Harness::put(h.computer_w, 480, 0.25f);
    h.pass();
  }
  // 240 pieces are 115200 frames and the tail brings the total to 144000, so the cut at 2.5 s
  // (120000) falls inside data that has arrived.
  auto r = h.stop_at(2'500'000, 60);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->frames, 120000u);
  EXPECT_EQ(h.in.shared->frames_written.load(), 120000u);
  EXPECT_EQ(r->peaks.size(), 500u);  // 200 a second
  EXPECT_FLOAT_EQ(r->peak, 0.25f);
  EXPECT_TRUE(h.file->finished);
  EXPECT_TRUE(h.logged("[take] 2.500 s written;"));
}

TEST(TakeWriter, PausedFramesAreSkippedAndTheStopIsStillMet) {
  Harness h;
  h.start();
  for (int i = 0; i < 240; ++i) {
    // Fifty pieces of 480 frames are dropped. The stop time still counts them, so the file ends
    // 24000 frames short of 120000.
    h.in.shared->paused = (i >= 50 && i < 100);  // 0.5 s paused
    Harness::put(h.computer_w, 480, 0.25f);
    h.pass();
  }
  auto r = h.stop_at(2'500'000, 60);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->frames, 120000u - 24000u);
}

TEST(TakeWriter, ShortTakesBecomeOneSecondAndEmptyTakesStayEmpty) {
  Harness h;
  h.start();
  for (int i = 0; i < 30; ++i) {
    Harness::put(h.computer_w, 480, 0.5f);
    h.pass();
  }
  // A stop time of 0 makes no cut: the 14400 frames that arrived are kept and silence fills the
  // rest of the second.
  auto r = h.stop_at(0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->frames, 48000u);
  EXPECT_EQ(h.file->frames[2 * 47999], 0.0f);

  Harness empty;
  empty.start();
  for (int i = 0; i < 30; ++i) empty.pass();
  auto e = empty.stop_at(0);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->frames, 0u);
  // Without frames there is no length to divide by, so both fractions stay 0 and the log gives -1
  // ms for the first frames.
  EXPECT_EQ(e->lead_in_fraction, 0.0);
  EXPECT_EQ(e->tail_fraction, 0.0);
  EXPECT_TRUE(empty.logged("the first frames -1 ms in"));
}

TEST(TakeWriter, CushionFollowsTheLargestMicrophoneBurst) {
  // Bursts bigger than the cushion plus the overfill allowance are trimmed on
  // arrival, so the largest burst is reached after smaller ones.
  struct Case {
    std::size_t burst;
    const char* line;
  };
  // The cushion comes to the largest piece plus 20 ms: 480 frames are 10 ms and give 30, 4800 give
  // 120, 8640 give 200.
  for (Case c : {Case{480, "cushion 30 ms, largest piece 10 ms"},
                 Case{4800, "cushion 120 ms, largest piece 100 ms"},
                 Case{8640, "cushion 200 ms, largest piece 180 ms"}}) {
    Harness h({.mic = true, .mic_rate = 48000});
    h.start();
    std::size_t owed = 0;
    for (int i = 0; i < 800; ++i) {
      Harness::put(h.computer_w, 480, 0.1f);
      owed += 480;
      // The 180 ms case spends its first 50 passes on 100 ms bursts, so the cushion has already
      // grown when the large ones begin.
      const std::size_t burst = (i < 50 && c.burst > 4800) ? 4800 : c.burst;
      // Frames are owed at the steady rate and paid out in one burst, so the average stays at
      // 48000 Hz however large the bursts are.
      if (owed >= burst) {
        Harness::put(h.mic_w, burst, 0.2f);
        owed -= burst;
      }
      h.pass();
    }
    EXPECT_TRUE(h.logged(c.line)) << c.burst;
    // The largest case is left out: its 180 ms gaps can outlast the 120 ms cushion that the
    // earlier bursts built up.
    if (c.burst <= 4800) {
      EXPECT_FALSE(h.logged("ran dry")) << c.burst;
    }
    auto r = h.stop_at(8'000'000);
    ASSERT_TRUE(r);
    // Once active, the microphone is mixed in: the sum of both sources shows.
    EXPECT_NEAR(h.file->frames[2 * 300000], 0.3f, 1e-6) << c.burst;
  }
}

TEST(TakeWriter, MicrophoneThatStopsDeliveringRunsDryAndTheCushionGrows) {
  Harness h({.mic = true, .mic_rate = 48000});
  h.start();
  for (int i = 0; i < 400; ++i) {
    Harness::put(h.computer_w, 480, 0.1f);
    // The microphone falls silent after 3 s while computer sound runs on, so the mixer drains the
    // cushion and then raises it from 30 to 50 ms.
    if (i < 300) Harness::put(h.mic_w, 480, 0.2f);
    h.pass();
  }
  EXPECT_TRUE(h.logged("[mixer] input ran dry after"));
  EXPECT_TRUE(h.logged("s: the cushion grows to 50 ms"));
}

TEST(TakeWriter, MicrophoneAloneIsConvertedToTheTakeRate) {
  Harness h({.computer = false, .mic = true, .mic_rate = 44100});
  h.start();
  for (int i = 0; i < 100; ++i) {
    Harness::put(h.mic_w, 441, 0.3f);
    h.pass();
  }
  auto r = h.stop_at(0);
  ASSERT_TRUE(r);
  EXPECT_NEAR(double(r->frames), 48000.0, 2.0);
}

TEST(TakeWriter, MicSwitchKeepsTheOldRestAndTakesTheNewRate) {
  Harness h({.computer = false, .mic = true, .mic_rate = 48000});
  h.in.mic_switches = std::make_shared<MicChannel>();
  h.start();
  Harness::put(h.mic_w, 480, 0.1f);
  h.pass();
  // Still unread when the switch is sent. The writer has to finish these 100 frames before it
  // turns to the new ring, or they would be lost.
  Harness::put(h.mic_w, 100, 0.1f);  // the old ring's rest
  auto fresh = make_sample_ring();
  Harness::put(fresh.writer, 441, 0.2f);
  h.in.mic_switches->send({std::move(fresh.reader), 44100});
  h.pass();
  auto r = h.stop_at(0);
  ASSERT_TRUE(r);
  // The old input fills frames 0 to 579 (480 + 100). The new one's 441 frames become 480 at the
  // take rate, so frame 600 lies well inside them; silence then pads the take to one second.
  EXPECT_EQ(h.file->frames[2 * 579], 0.1f);
  EXPECT_NEAR(h.file->frames[2 * 600], 0.2f, 1e-6);
  EXPECT_NEAR(double(r->frames), 48000, 0);
}

TEST(TakeWriter, AClickInLongSilenceIsWidenedToEightPercent) {
  Harness h;
  h.start();
  for (int i = 0; i < 1000; ++i) {
    Harness::put(h.computer_w, 480, i == 500 ? 0.5f : 0.0f);
    h.pass();
  }
  auto r = h.stop_at(0);
  ASSERT_TRUE(r);
  // The click lasts 10 ms of 10 s, or 0.1%. Widened to 8% around its middle it leaves 92% outside,
  // about 46% on either side.
  EXPECT_NEAR(r->lead_in_fraction + r->tail_fraction, 0.92, 1e-9);
  EXPECT_NEAR(r->lead_in_fraction, 0.5 - 0.04, 0.01);
}

TEST(TakeWriter, FullDiskKeepsEveryWholeFrameAndSaysSo) {
  Harness h;
  h.file->room = 20000;
  h.start();
  bool more = true;
  int passes = 0;
  // The failed write ends the take without a stop request; the limit of 200 passes keeps the loop
  // finite if it doesn't.
  while (more && passes < 200) {
    Harness::put(h.computer_w, 480, 0.25f);
    more = h.pass();
    ++passes;
  }
  EXPECT_FALSE(more);
  auto r = h.writer->finish();
  ASSERT_TRUE(r);
  // 41 blocks of 480 fit into the room of 20000; the next would reach 20160 and is refused whole.
  // At 240 frames a peak that makes 82 peaks.
  EXPECT_EQ(r->frames, 19680u);  // the whole blocks accepted before the failing one
  EXPECT_EQ(h.file->frames.size(), 19680u * 2);
  EXPECT_EQ(r->peaks.size(), std::size_t(std::ceil(200.0 * 19680 / 48000)));
  ASSERT_EQ(h.stopped.size(), 1u);
  EXPECT_EQ(h.stopped[0], "ZIB couldn’t write any more of the take (the disk is full)");
  EXPECT_TRUE(h.logged("[take] write failed:"));
  EXPECT_FALSE(r->song_complete);
}

TEST(TakeWriter, MasterThatCannotBeCreatedStopsTheTakeAtOnce) {
  Harness h;
  h.in.open_master = [](const std::filesystem::path&,
                        double) -> Result<std::unique_ptr<MasterSink>> {
    return fail(Error::from_errno(EACCES));
  };
  // Built directly because Harness::start() asserts success, and here the failure itself is
  // wanted.
  TakeWriter w(h.in);
  auto started = w.start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().code, EACCES);  // the system's failure reaches the caller
  ASSERT_EQ(h.stopped.size(), 1u);
}

TEST(TakeWriter, DemoSongLiesCompletelyInsideTheTake) {
  Harness h;
  auto song = std::make_shared<std::vector<float>>(48000 * 2, 0.5f);
  h.in.song_samples = song;
  h.in.song_state = std::make_shared<SongState>();
  h.in.song_state->frame_count = 48000;
  h.in.song_state->rate = 48000;
  h.start();
  for (int i = 0; i < 300; ++i) {
    // The position runs on past the song's 48000 frames, so the end must come from the song's
    // length and not from the player stopping.
    if (i >= 20) h.in.song_state->position += 480;  // the player began 0.2 s in
    Harness::put(h.computer_w, 480, 0.0f);
    h.pass();
  }
  auto r = h.stop_at(0);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->song_complete);
  EXPECT_EQ(r->song_end_frame - r->song_start_frame, 48000u);
  EXPECT_NEAR(double(r->song_start_frame), 9600, 480);
  // The shared value is the end frame plus one, unlike the one in the result.
  EXPECT_EQ(h.in.shared->song_end.load(), r->song_end_frame + 1);
  // Computer sound is silent here, so the step from 0 to 0.5 marks the exact frame where the song
  // was mixed in.
  EXPECT_EQ(h.file->frames[2 * r->song_start_frame], 0.5f);
  EXPECT_EQ(h.file->frames[2 * (r->song_start_frame - 1)], 0.0f);
}

TEST(TakeWriter, SongHeardThroughTheOutputLoopbackIsTimedButNotAddedAgain) {
  Harness h;
  h.in.song_samples = std::make_shared<std::vector<float>>(48000 * 2, 0.5f);
  h.in.song_state = std::make_shared<SongState>();
  h.in.song_state->frame_count = 48000;
  h.in.song_state->rate = 48000;
  h.in.song_in_computer_sound = true;
  h.start();
  for (int i = 0; i < 300; ++i) {
    if (i >= 20) h.in.song_state->position += 480;
    Harness::put(h.computer_w, 480, 0.1f);
    h.pass();
  }
  auto r = h.stop_at(0);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->song_complete);
  EXPECT_EQ(r->song_end_frame - r->song_start_frame, 48000u);
  // Adding the song again would give 0.6 here; 0.1 is the computer sound alone.
  EXPECT_EQ(h.file->frames[2 * (r->song_start_frame + 10)], 0.1f);
}

TEST(TakeWriter, HistoryStartsAtTheFirstSoundAndStaysNearThirtySeconds) {
  Harness h({.rate = 8000});
  h.start();
  for (int i = 0; i < 4000; ++i) {  // 40 s at 8 kHz
    Harness::put(h.computer_w, 80, i < 100 ? 0.0f : 0.1f);
    h.pass();
  }
  std::lock_guard g(h.in.shared->history_lock);
  // The history may overshoot 240000 by up to 8000 values, one second at this rate, before it is
  // trimmed. sound_frames isn't trimmed: it counts the 39 s since the first sound.
  EXPECT_GE(h.in.shared->history.size(), 30u * 8000);
  EXPECT_LE(h.in.shared->history.size(), 30u * 8000 + 50 * 160);
  EXPECT_EQ(h.in.shared->sound_frames, 39u * 8000);
}

}  // namespace
}  // namespace zib
