/*
 * Runs the loop that turns display refreshes into frame ticks. pace_frames waits on a
 * RefreshSource and hands the predicted instant to its callback; post_frame_tick is the callback
 * that posts it as an event. The timed source computes refreshes from a clock, not from the
 * display itself. The pacing thread and the UI thread share the atomics in FrameTicks.
 */
#include "app/frame_pacing.h"

#include <algorithm>

#include "state/app_event.h"

namespace zib {

namespace {

constexpr std::chrono::nanoseconds kFallbackPeriod{16'666'667};
constexpr std::chrono::nanoseconds kMaxAhead{100'000'000};

class TimedRefreshSource final : public RefreshSource {
 public:
  // A rate outside 1 to 1000 Hz, NaN included, gets the fallback, which also keeps the period
  // above zero for the divisions below.
  TimedRefreshSource(double hz, std::shared_ptr<Clock> clock)
      : period_(hz >= 1 && hz <= 1000
                    ? std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / hz))
                    : kFallbackPeriod),
        clock_(std::move(clock)),
        origin_(clock_->now()) {}

  std::optional<std::chrono::nanoseconds> wait_for_refresh() override {
    auto before = clock_->now();
    // With a 10 ms period, 25 ms after the origin gives 2 + 1 periods, so the sleep is 5 ms.
    // Counting from the origin keeps late wake-ups from adding up.
    auto refresh = origin_ + ((before - origin_) / period_ + 1) * period_;
    clock_->sleep_for(std::chrono::duration_cast<std::chrono::nanoseconds>(refresh - before));
    // Woken at a refresh: the coming one is the next on the grid.
    auto after = clock_->now();
    auto next = origin_ + ((after - origin_) / period_ + 1) * period_;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(next - after);
  }
  platform::Instant now() const override { return clock_->now(); }

 private:
  std::chrono::nanoseconds period_;
  std::shared_ptr<Clock> clock_;
  platform::Instant origin_;
};

}  // namespace

std::unique_ptr<RefreshSource> timed_refresh_source(double hz, std::shared_ptr<Clock> clock) {
  return std::make_unique<TimedRefreshSource>(hz, std::move(clock));
}

void pace_frames(const std::function<void(platform::Instant)>& callback, std::uint64_t generation,
                 RefreshSource& source, FrameTicks& ticks) {
  while (ticks.generation.load() == generation) {
    std::optional<std::chrono::nanoseconds> ahead = source.wait_for_refresh();
    auto lead = std::clamp(ahead.value_or(std::chrono::nanoseconds(0)), std::chrono::nanoseconds(0),
                           kMaxAhead);
    // The generation may have changed during the wait. It is tested first so that an outdated
    // thread doesn't claim the flag and hold back its successor's tick.
    if (ticks.generation.load() == generation && !ticks.tick_in_flight.exchange(true)) {
      callback(source.now() + lead);
    }
  }
}

void post_frame_tick(platform::Instant at) {
  (void)post_shared(app_event::FrameTick{at});
}

}  // namespace zib
