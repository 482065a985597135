// Per-application capture on PipeWire's pulse server (scripts/services.d/21-pipewire),
// when PipeWire can start here.
#include <cstdlib>

#include "caf/caf.h"
#include "capture/fake_master_sink.h"
#include "capture/take.h"
#include "capture_service/pulse_fixture.h"

namespace zib {
namespace {

using namespace std::chrono_literals;

// Points this test process (and the players it starts) at PipeWire; each test
// runs in its own process, before the audio host first connects.
bool use_pipewire() {
  const char* server = std::getenv("ZIB_PIPEWIRE_PULSE_SERVER");
  const char* dir = std::getenv("ZIB_PIPEWIRE_DIR");
  // Both variables are needed; without them the environment is left alone and the test is skipped.
  if (!server || !dir) return false;
  setenv("PULSE_SERVER", server, 1);
  setenv("ZIB_PULSE_DIR", dir, 1);
  return true;
}

TEST(PipeWire, OneApplicationIsRecordedAndFollowedAcrossAMove) {
  if (!use_pipewire()) GTEST_SKIP() << "PipeWire did not start here";
  // A second sink to move the player to. pactl prints the new module's index, which is needed to
  // unload it later.
  std::string module = testing::pactl_output(
      "load-module module-null-sink sink_name=elsewhere rate=48000 channels=2");
  auto target = testing::play_tone(1000);
  auto other = testing::play_tone(440);
  std::string index;
  // The move command wants a stream index, but only the player's process id is known, so the
  // stream is looked up by process. It may have no id, hence the check before the comparison.
  for (auto& s : platform::system_audio_host().playback_streams())
    if (s.pid && *s.pid == std::uint32_t(target->pid())) index = std::to_string(s.index);
  ASSERT_FALSE(index.empty());
  auto shared = std::make_shared<testing::FakeMasterFile>();
  TakeRequest req;
  req.clip_id = "pw";
  // The fake master takes the frames, so nothing is written to this path.
  req.master_path = "/nonexistent/pw.caf";
  req.open_master = testing::fake_master(shared);
  req.log = [](std::string_view) {};
  req.computer_sound = true;
  req.application = AudioSession{"k", "n", {std::uint32_t(target->pid())}, true};
  auto take = start_take(req);
  ASSERT_TRUE(take) << take.error().text;
  std::this_thread::sleep_for(2000ms);
  testing::run({"pactl", "move-sink-input", index, "elsewhere"});
  std::this_thread::sleep_for(2000ms);
  // The take is still running here; joining also ends it.
  auto r = join_take_writer(**take);
  // Unloads before the assertions, so a failed one doesn't leave the sink behind.
  if (!module.empty())
    testing::run({"pactl", "unload-module", module.substr(0, module.find('\n'))});
  ASSERT_TRUE(r) << r.error().text;
  const auto& f = shared->frames;
  EXPECT_NEAR(double(r->frames), 4 * 48000, 9600);
  // The move comes at about frame 96000. This window ends at 90000 and the next starts at 120000,
  // so neither includes the switch itself.
  const double before = testing::steady_tone_level(f, 2, 0, 1000, 48000, 24000, 90000);
  const double after = testing::steady_tone_level(f, 2, 0, 1000, 48000, 120000, r->frames - 4800);
  EXPECT_NEAR(before, 0.5, 0.06);
  EXPECT_NEAR(after, 0.5, 0.06);
  // The 440 Hz player runs alongside, so its tone would show here if the whole output were
  // recorded instead of one application.
  EXPECT_GT(testing::db(before, testing::tone_level(f, 2, 0, 440, 48000, 24000, 90000)), 40);
}

}  // namespace
}  // namespace zib
