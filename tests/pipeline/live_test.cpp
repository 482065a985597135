// Live estimation: the steadying rules, and the loop with a helper, without
// one, and with one that dies.
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "analysis/live.h"
#include "pipeline_support.h"

namespace zib {
namespace {

using namespace std::chrono_literals;

TEST(PipelineLive, BpmRule) {
  struct Step {
    std::optional<std::int64_t> guess;
    double seconds;
    std::optional<std::int64_t> shown;
  };
  // First value after three guesses within 1; a shown value changes only after
  // five in a row; a stray guess restarts the count; near the shown value clears it.
  std::vector<Step> steps = {
      {120, 3.0, {}},   {120, 5.0, {}},  {121, 6.0, {}},  {120, 7.0, 120}, {90, 8.0, 120},
      {89, 9.0, 120},   {91, 10.0, 120}, {60, 11.0, 120}, {90, 12.0, 120}, {90, 13.0, 120},
      {121, 14.0, 120}, {90, 15.0, 120}, {89, 16.0, 120}, {90, 17.0, 120}, {91, 18.0, 120},
      {90, 19.0, 90},   {{}, 20.0, 90},
  };
  LiveEstimate slot;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    apply_live_guess(slot, {steps[i].guess, std::nullopt}, steps[i].seconds);
    EXPECT_EQ(slot.bpm.shown, steps[i].shown) << "step " << i;
  }
}

TEST(PipelineLive, KeyRule) {
  LiveEstimate slot;
  for (double s : {4.0, 5.0, 5.5}) apply_live_guess(slot, {{}, "A minor"}, s);
  EXPECT_FALSE(slot.key.shown);  // no key before 6 s of sound
  for (double s : {6.0, 7.0}) apply_live_guess(slot, {{}, "A minor"}, s);
  EXPECT_FALSE(slot.key.shown);
  apply_live_guess(slot, {{}, "A minor"}, 8.0);
  EXPECT_EQ(slot.key.shown, "A minor");
  for (int i = 0; i < 4; ++i) apply_live_guess(slot, {{}, "C major"}, 9.0 + i);
  apply_live_guess(slot, {{}, std::nullopt}, 14.0);
  EXPECT_EQ(slot.key.shown, "A minor");  // the count was reset, nothing is cleared
  for (int i = 0; i < 5; ++i) apply_live_guess(slot, {{}, "C major"}, 15.0 + i);
  EXPECT_EQ(slot.key.shown, "C major");
}

// A take whose history holds `seconds` of a 100-BPM song.
std::shared_ptr<TakeShared> take_with(double seconds) {
  auto take = std::make_shared<TakeShared>();
  auto stereo = test::beat_song(22050.0, 100.0, seconds);
  std::lock_guard lock(take->history_lock);
  take->history_rate = 22050.0;
  for (std::size_t i = 0; i < stereo.size(); i += 2) take->history.push_back(stereo[i]);
  take->sound_frames = take->history.size();
  return take;
}

// Runs the loop, growing the take by 1 s a round, until a BPM is shown or time is up.
std::optional<std::int64_t> run_loop(std::optional<std::filesystem::path> helper) {
  auto slot = std::make_shared<LiveEstimate>();
  auto take = take_with(12.0);
  LiveLoopOptions options;
  options.helper = std::move(helper);
  options.period = 20ms;
  options.reply_limit = 30s;
  options.models = test::failing_model_source("no models");
  std::thread loop(live_helper_loop, std::weak_ptr<LiveEstimate>(slot), take, options);
  std::optional<std::int64_t> shown;
  // Bounded by time, not by rounds: a sanitizer build's helper is many times slower.
  auto until = std::chrono::steady_clock::now() + 60s;
  while (!shown && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
    {
      std::lock_guard lock(take->history_lock);
      take->sound_frames += 220;
    }
    std::lock_guard lock(slot->lock);
    shown = slot->bpm.shown;
  }
  slot.reset();  // the take ended: the loop ends its helper and returns
  loop.join();
  return shown;
}

TEST(PipelineLive, LoopShowsTheTempoWithOrWithoutAHelper) {
  test::TempDir dir;
  auto dying = dir.path / "dying";
  std::ofstream(dying) << "#!/bin/sh\nexit 0\n";
  std::filesystem::permissions(dying, std::filesystem::perms::owner_all);
  for (std::optional<std::filesystem::path> helper :
       {std::optional<std::filesystem::path>(ZIB_EXE), std::optional<std::filesystem::path>(),
        std::optional(dying), std::optional(dir.path / "missing")}) {
    EXPECT_EQ(run_loop(helper), 100) << (helper ? helper->string() : "in-process");
  }
}

TEST(PipelineLive, NothingBeforeFourSecondsOfSound) {
  auto slot = std::make_shared<LiveEstimate>();
  auto take = take_with(3.5);
  LiveLoopOptions options;
  options.period = 5ms;
  std::thread loop(live_helper_loop, std::weak_ptr<LiveEstimate>(slot), take, options);
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lock(slot->lock);
    EXPECT_FALSE(slot->bpm.candidate);
  }
  slot.reset();
  loop.join();
}

}  // namespace
}  // namespace zib

namespace zib {
namespace {

TEST(PipelineLive, PausedTakesSendNothingAndAStalledHelperNeverHoldsTheTakeLock) {
  test::TempDir dir;
  auto stalled = dir.path / "stalled";
  std::ofstream(stalled) << "#!/bin/sh\nexec sleep 30\n";
  std::filesystem::permissions(stalled, std::filesystem::perms::owner_all);
  auto slot = std::make_shared<LiveEstimate>();
  auto take = take_with(40.0);
  take->paused = true;
  LiveLoopOptions options;
  options.helper = stalled;
  options.period = 5ms;
  options.reply_limit = 1s;
  options.models = test::failing_model_source("no models");
  std::thread loop(live_helper_loop, std::weak_ptr<LiveEstimate>(slot), take, options);
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lock(slot->lock);
    EXPECT_FALSE(slot->bpm.candidate);  // paused: no round ran
  }
  take->paused = false;
  // The helper reads nothing: 30 s of audio fills the pipe and the write waits,
  // but the take writer can take its lock all the while.
  auto until = std::chrono::steady_clock::now() + 500ms;
  while (std::chrono::steady_clock::now() < until) {
    auto asked = std::chrono::steady_clock::now();
    std::lock_guard lock(take->history_lock);
    // Held for a whole write to the stalled helper, the wait would last the reply
    // limit (1 s); a copy takes far less even on a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 500ms);
    take->sound_frames += 10;
    std::this_thread::sleep_for(1ms);
  }
  // After the reply limit the helper is ended and the guess made here.
  std::optional<std::int64_t> candidate;
  auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!candidate && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(10ms);
    std::lock_guard lock(slot->lock);
    candidate = slot->bpm.candidate ? slot->bpm.candidate : slot->bpm.shown;
  }
  EXPECT_EQ(candidate, 100);
  slot.reset();
  loop.join();
}

}  // namespace
}  // namespace zib
