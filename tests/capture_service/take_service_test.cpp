/*
 * Records takes from the test sound server and judges them by the tones found in the recorded
 * samples. TakeRun holds a request whose master is a fake file in memory; start_take begins the
 * take, a sleep lets sound run into it, and join_take_writer ends it, after which frames() can be
 * read. Each source plays its own frequency, so the level of a tone tells whether that source was
 * recorded. Positions are frames at 48000 Hz: 4800 is 100 ms.
 */
#include <mutex>
#include <numbers>

#include "caf/caf.h"
#include "capture/fake_master_sink.h"
#include "capture/take.h"
#include "capture_service/pulse_fixture.h"

namespace zib {
namespace {

using namespace std::chrono_literals;
using testing::db;
using testing::steady_tone_level;
using testing::tone_level;

// Where a tone begins in a take: a new monitor can take a moment to deliver,
// so captured audio is judged from there on.
std::size_t tone_onset(const std::vector<float>& f, double freq) {
  // Looks at the left channel in blocks of 480 frames (10 ms) and wants a fifth of the 0.5 at
  // which the tones are played.
  for (std::size_t i = 0; i + 480 <= f.size() / 2; i += 480)
    if (tone_level(f, 2, 0, freq, 48000, i, i + 480) > 0.1) return i;
  // A tone that never comes yields the frame count, which the tests catch by requiring an early
  // onset.
  return f.size() / 2;
}

struct TakeRun {
  TakeRun() {
    request.clip_id = "clip";
    request.master_path = "/nonexistent/master.caf";
    // Member initialisers run before this body, so file already exists when the fake master is
    // made from it.
    request.open_master = testing::fake_master(file);
    request.log = [this](std::string_view l) {
      std::lock_guard g(mutex);
      logs.emplace_back(l);
    };
  }
  Result<TakeResult> record(std::chrono::milliseconds length,
                            const std::function<void()>& midway = {}) {
    // midway runs on this thread between the two halves of the sleep, so the time it takes
    // lengthens the take.
    auto take = start_take(request);
    if (!take) return fail(take.error());
    if (midway) {
      std::this_thread::sleep_for(length / 2);
      midway();
      std::this_thread::sleep_for(length / 2);
    } else {
      std::this_thread::sleep_for(length);
    }
    return join_take_writer(**take);
  }
  bool logged(std::string_view text) {
    std::lock_guard g(mutex);
    for (auto& l : logs)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  // Interleaved stereo, read without a lock: use it after the take has been joined.
  const std::vector<float>& frames() const { return file->frames; }

  std::shared_ptr<testing::FakeMasterFile> file = std::make_shared<testing::FakeMasterFile>();
  TakeRequest request;
  std::mutex mutex;
  std::vector<std::string> logs;
};

// Our own playback stream: a tone this program plays, which "all sound" must leave out.
struct OwnTone {
  explicit OwnTone(double freq) {
    auto& host = platform::system_audio_host();
    auto sink = host.default_sink();
    auto s = host.open_output(
        *sink, sink->channels, sink->rate,
        [this, freq, rate = sink->rate, c = sink->channels](std::span<float> out) {
          // Fills whole frames only. n counts frames across calls, so the sine goes on at the same
          // phase from one buffer to the next.
          for (std::size_t i = 0; i + c <= out.size(); i += c) {
            const float v =
                0.5f * float(std::sin(2 * std::numbers::pi * freq * double(n++) / rate));
            for (std::size_t k = 0; k < c; ++k) out[i + k] = v;
          }
        },
        [](std::string_view) {});
    if (s) {
      stream = std::move(*s);
      (void)stream->play();
    }
  }
  std::uint64_t n = 0;
  // Declared after n, so it is destroyed first, while the counter its callback uses still exists.
  platform::AudioStreamPtr stream;
};

TEST(TakeService, OneApplicationIsRecordedAndNoOtherOne) {
  ZIB_REQUIRE_SERVER();
  auto target = testing::play_tone(1000);
  auto other = testing::play_tone(440);
  TakeRun run;
  run.request.computer_sound = true;
  // Both players are the same program, so only the process id tells the 1000 Hz one from the 440
  // Hz one.
  run.request.application =
      AudioSession{"/usr/bin/pacat", "Pacat", {std::uint32_t(target->pid())}, true};
  auto r = run.record(2500ms);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->rate, 48000);
  // 2.5 s at 48000 Hz is 120000 frames; the tolerance of 7200 is 150 ms.
  EXPECT_NEAR(double(r->frames), 120000, 7200);
  const auto& f = run.frames();
  const std::size_t from = tone_onset(f, 1000) + 4800, to = r->frames - 4800;
  EXPECT_LT(from, 72000u);
  const double tone = steady_tone_level(f, 2, 0, 1000, 48000, from, to);
  EXPECT_NEAR(tone, 0.5, 0.05);
  // 40 dB is a factor of 100: beside a tone at 0.5, the other player must stay below 0.005.
  EXPECT_GT(db(tone, tone_level(f, 2, 0, 440, 48000, from, to)), 40);
  EXPECT_TRUE(run.logged("[take] 48000 Hz, mac true, input None at 0 Hz"));
}

TEST(TakeService, ChosenApplicationWithoutAStreamIsAttachedWhenItPlays) {
  ZIB_REQUIRE_SERVER();
  TakeRun run;
  run.request.computer_sound = true;
  // The process list is empty, so a pid can't tie the later stream to this choice.
  run.request.application = AudioSession{application_key("/usr/bin/pacat"), "Pacat", {}, false};
  auto take = start_take(run.request);
  ASSERT_TRUE(take) << take.error().text;
  std::this_thread::sleep_for(500ms);
  auto app = testing::play_tone(1000);  // the application starts playing mid-take
  std::this_thread::sleep_for(1500ms);
  auto r = join_take_writer(**take);
  ASSERT_TRUE(r) << r.error().text;
  const auto& f = run.frames();
  const std::size_t onset = tone_onset(f, 1000);
  // The player starts about 24000 frames in; an onset after 12000 shows that the tone wasn't there
  // from the start.
  EXPECT_GT(onset, 12000u);
  // Below, 4800 frames are cut from each end, so fewer than 9600 after the onset would leave
  // nothing to measure.
  ASSERT_LT(onset + 9600, r->frames);
  EXPECT_NEAR(steady_tone_level(f, 2, 0, 1000, 48000, onset + 4800, r->frames - 4800), 0.5, 0.06);
}

TEST(TakeService, AllSoundLeavesOutThisProgramsOwnPlayback) {
  ZIB_REQUIRE_SERVER();
  OwnTone own(1234);
  ASSERT_TRUE(own.stream);
  testing::play_tone_detached(1777, 10);
  auto child = testing::play_tone(1500);  // started by us: part of our tree
  TakeRun run;
  run.request.computer_sound = true;
  auto r = run.record(2500ms);
  ASSERT_TRUE(r) << r.error().text;
  const auto& f = run.frames();
  const std::size_t from = tone_onset(f, 1777) + 4800, to = r->frames - 4800;
  EXPECT_LT(from, 72000u);
  const double theirs = steady_tone_level(f, 2, 0, 1777, 48000, from, to);
  EXPECT_NEAR(theirs, 0.5, 0.06);
  EXPECT_GT(db(theirs, tone_level(f, 2, 0, 1234, 48000, from, to)), 40);
  EXPECT_GT(db(theirs, tone_level(f, 2, 0, 1500, 48000, from, to)), 40);
}

TEST(TakeService, MicrophonePairIsMixedWithTheApplication) {
  ZIB_REQUIRE_SERVER();
  auto app = testing::play_tone(1000);
  TakeRun run;
  run.request.computer_sound = true;
  run.request.application = AudioSession{"k", "n", {std::uint32_t(app->pid())}, true};
  run.request.microphone = std::optional<std::string>("pulse:mic4");
  // The first channel counts from 0, so 2 means the third and fourth inputs.
  run.request.pair = InputPair{2, false};
  auto r = run.record(2500ms);
  ASSERT_TRUE(r) << r.error().text;

  EXPECT_TRUE(run.logged("[take] Inputs 3–4 of 4 inputs"));
  EXPECT_TRUE(run.logged("input Some(\"Four_Channel_Mic\") at 48000 Hz"));
  EXPECT_EQ(r->input_name, "Four_Channel_Mic");
  const auto& f = run.frames();
  const std::size_t from = tone_onset(f, 1000) + 4800, to = r->frames - 4800;
  EXPECT_LT(from, 72000u);
  EXPECT_NEAR(steady_tone_level(f, 2, 0, 1000, 48000, from, to), 0.5, 0.06);
  // The sources are added without being turned down: 1000 Hz and 700 Hz both keep 0.5 in the left
  // channel.
  EXPECT_NEAR(steady_tone_level(f, 2, 0, 700, 48000, from, to), 0.5, 0.06);
  EXPECT_NEAR(steady_tone_level(f, 2, 1, 900, 48000, from, to), 0.5, 0.06);
  EXPECT_GT(db(steady_tone_level(f, 2, 0, 700, 48000, from, to),
               tone_level(f, 2, 0, 300, 48000, from, to)),
            40);
}

TEST(TakeService, MovedApplicationStreamKeepsBeingRecorded) {
  ZIB_REQUIRE_SERVER();
  std::string module = testing::pactl_output(
      "load-module module-null-sink sink_name=elsewhere rate=48000 channels=2 format=float32le");
  auto keeper = testing::keep_sink_latency_low("elsewhere");
  auto app = testing::play_tone(1000);
  std::string index;
  // pactl moves a stream by its index, found here through the player's process id.
  for (auto& s : platform::system_audio_host().playback_streams())
    if (s.pid && *s.pid == std::uint32_t(app->pid())) index = std::to_string(s.index);
  ASSERT_FALSE(index.empty());
  TakeRun run;
  run.request.computer_sound = true;
  run.request.application = AudioSession{"k", "n", {std::uint32_t(app->pid())}, true};
  auto r = run.record(4000ms, [&] {
    testing::run({"pactl", "move-sink-input", index, "elsewhere"});
  });
  testing::run({"pactl", "unload-module", module.substr(0, module.find('\n'))});
  ASSERT_TRUE(r) << r.error().text;
  const auto& f = run.frames();
  // The tone before and after the move, and no gap in it longer than 100 ms.
  const std::size_t onset = tone_onset(f, 1000);
  ASSERT_LT(onset, 72000u);
  // The move comes about 2 s in, near frame 96000. The two level windows stop at 90000 and resume
  // at 120000, leaving the move itself to the gap check.
  EXPECT_NEAR(steady_tone_level(f, 2, 0, 1000, 48000, onset + 4800, 90000), 0.5, 0.06);
  EXPECT_NEAR(steady_tone_level(f, 2, 0, 1000, 48000, 120000, r->frames - 4800), 0.5, 0.06);
  std::size_t silent = 0, longest = 0;
  for (std::size_t i = onset; i + 480 < r->frames - 4800; i += 480) {
    // Adds up neighbouring quiet blocks and starts again at 0 on a loud one. Ten in a row make
    // 4800 and pass; eleven make 5280 and fail.
    silent = tone_level(f, 2, 0, 1000, 48000, i, i + 480) < 0.1 ? silent + 480 : 0;
    longest = std::max(longest, silent);
  }
  EXPECT_LE(longest, 4800u);
}

TEST(TakeService, NoInputDeviceStopsTheComputerSourceAgain) {
  ZIB_REQUIRE_SERVER();
  // With a monitor as the server's default source there is no default input.
  testing::run({"pactl", "set-default-source", "speakers.monitor"});
  TakeRun run;
  run.request.computer_sound = true;
  run.request.microphone = std::optional<std::string>("pulse:nothing-here");
  const auto t0 = std::chrono::steady_clock::now();
  // The result is checked only after the default source is set back, since a failing ASSERT
  // returns at once and would leave the server changed for later tests.
  auto take = start_take(run.request);
  testing::run({"pactl", "set-default-source", "mic4"});
  ASSERT_FALSE(take);
  EXPECT_EQ(take.error().text, "no input device");
  // The computer's sound had started; it was stopped and its thread joined.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  TakeRun song_only;
  // A song alone is no source: with neither computer sound nor a microphone asked for, the take is
  // refused.
  song_only.request.song_state = std::make_shared<SongState>();
  EXPECT_EQ(start_take(song_only.request).error().text, "nothing to record");
}

}  // namespace
}  // namespace zib
