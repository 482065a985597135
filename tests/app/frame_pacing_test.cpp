#include "app/frame_pacing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace zib {
namespace {

using namespace std::chrono_literals;

// Refreshes on demand; ends the pacing thread's generation after `rounds`.
class ScriptedRefresh final : public RefreshSource {
 public:
  explicit ScriptedRefresh(FrameTicks& ticks) : ticks_(ticks) {}
  std::optional<std::chrono::nanoseconds> wait_for_refresh() override {
    if (++rounds_done >= rounds) ++ticks_.generation;
    return ahead;
  }
  platform::Instant now() const override { return platform::Instant(10s); }
  int rounds = 10;
  int rounds_done = 0;
  std::optional<std::chrono::nanoseconds> ahead = 5ms;

 private:
  FrameTicks& ticks_;
};

TEST(FramePacing, AtMostOneTickInFlightAndTheGenerationEndsTheThread) {
  FrameTicks pacing;
  std::uint64_t g = ++pacing.generation;
  ScriptedRefresh source(pacing);
  std::vector<platform::Instant> ticks;
  pace_frames([&](platform::Instant at) { ticks.push_back(at); }, g, source, pacing);
  // Ten refreshes without the UI clearing the flag give one tick, and the
  // thread returned once the generation moved on.
  ASSERT_EQ(ticks.size(), 1u);
  EXPECT_EQ(ticks[0], platform::Instant(10s) + 5ms);
  EXPECT_EQ(source.rounds_done, 10);
}

TEST(FramePacing, ClearingTheFlagLetsTheNextTickThroughAndAheadIsClamped) {
  FrameTicks pacing;
  std::uint64_t g = ++pacing.generation;
  ScriptedRefresh source(pacing);
  source.rounds = 3;
  source.ahead = 1s;  // a very slow display: never more than 0.1 s ahead
  std::vector<platform::Instant> ticks;
  pace_frames(
      [&](platform::Instant at) {
        ticks.push_back(at);
        pacing.tick_in_flight = false;
      },
      g, source, pacing);
  // The third refresh ended the generation before its tick.
  ASSERT_EQ(ticks.size(), 2u);
  EXPECT_EQ(ticks[0], platform::Instant(10s) + 100ms);
  source.ahead = std::nullopt;  // no timing: the tick is for now
  source.rounds_done = 0;
  source.rounds = 2;
  g = pacing.generation.load();
  ticks.clear();
  pace_frames(
      [&](platform::Instant at) {
        ticks.push_back(at);
        pacing.tick_in_flight = false;
      },
      g, source, pacing);
  ASSERT_EQ(ticks.size(), 1u);
  EXPECT_EQ(ticks[0], platform::Instant(10s));
}

TEST(FramePacing, AStaleGenerationPostsNothing) {
  FrameTicks pacing;
  std::uint64_t g = ++pacing.generation;
  ++pacing.generation;
  ScriptedRefresh source(pacing);
  int calls = 0;
  pace_frames([&](platform::Instant) { ++calls; }, g, source, pacing);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(source.rounds_done, 0);
}

TEST(FramePacing, TheTimedSourceLooksAheadLessThanOnePeriod) {
  auto source = timed_refresh_source(0, system_ports().clock);  // unknown rate: 60 Hz
  for (int i = 0; i < 3; ++i) {
    auto ahead = source->wait_for_refresh();
    ASSERT_TRUE(ahead.has_value());
    EXPECT_GE(*ahead, 0ns);
    EXPECT_LE(*ahead, 16'666'667ns);
  }
}

}  // namespace
}  // namespace zib
