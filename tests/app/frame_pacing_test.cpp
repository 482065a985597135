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
  std::optional<std::chrono::nanoseconds> wait_for_refresh() override {
    if (++rounds_done >= rounds) ++animation_generation;
    return ahead;
  }
  platform::Instant now() const override { return platform::Instant(10s); }
  int rounds = 10;
  int rounds_done = 0;
  std::optional<std::chrono::nanoseconds> ahead = 5ms;
};

TEST(FramePacing, AtMostOneTickInFlightAndTheGenerationEndsTheThread) {
  std::uint64_t g = ++animation_generation;
  tick_in_flight = false;
  ScriptedRefresh source;
  std::vector<platform::Instant> ticks;
  pace_frames([&](platform::Instant at) { ticks.push_back(at); }, g, source);
  // Ten refreshes without the UI clearing the flag give one tick, and the
  // thread returned once the generation moved on.
  ASSERT_EQ(ticks.size(), 1u);
  EXPECT_EQ(ticks[0], platform::Instant(10s) + 5ms);
  EXPECT_EQ(source.rounds_done, 10);
}

TEST(FramePacing, ClearingTheFlagLetsTheNextTickThroughAndAheadIsClamped) {
  std::uint64_t g = ++animation_generation;
  tick_in_flight = false;
  ScriptedRefresh source;
  source.rounds = 3;
  source.ahead = 1s;  // a very slow display: never more than 0.1 s ahead
  std::vector<platform::Instant> ticks;
  pace_frames(
      [&](platform::Instant at) {
        ticks.push_back(at);
        tick_in_flight = false;
      },
      g, source);
  // The third refresh ended the generation before its tick.
  ASSERT_EQ(ticks.size(), 2u);
  EXPECT_EQ(ticks[0], platform::Instant(10s) + 100ms);
  source.ahead = std::nullopt;  // no timing: the tick is for now
  source.rounds_done = 0;
  source.rounds = 2;
  g = animation_generation.load();
  ticks.clear();
  pace_frames(
      [&](platform::Instant at) {
        ticks.push_back(at);
        tick_in_flight = false;
      },
      g, source);
  ASSERT_EQ(ticks.size(), 1u);
  EXPECT_EQ(ticks[0], platform::Instant(10s));
}

TEST(FramePacing, AStaleGenerationPostsNothing) {
  std::uint64_t g = ++animation_generation;
  ++animation_generation;
  tick_in_flight = false;
  ScriptedRefresh source;
  int calls = 0;
  pace_frames([&](platform::Instant) { ++calls; }, g, source);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(source.rounds_done, 0);
}

TEST(FramePacing, TheTimedSourceLooksAheadLessThanOnePeriod) {
  auto source = timed_refresh_source(0);  // unknown rate: 60 Hz
  for (int i = 0; i < 3; ++i) {
    auto ahead = source->wait_for_refresh();
    ASSERT_TRUE(ahead.has_value());
    EXPECT_GE(*ahead, 0ns);
    EXPECT_LE(*ahead, 16'666'667ns);
  }
}

}  // namespace
}  // namespace zib
