#include "app/frame_pacing.h"

#include <algorithm>
#include <thread>

#include "app/app_event.h"

namespace zib {

std::atomic<std::uint64_t> animation_generation{0};
std::atomic<bool> tick_in_flight{false};

namespace {

constexpr std::chrono::nanoseconds fallback_period{16'666'667};
constexpr std::chrono::nanoseconds max_ahead{100'000'000};

class TimedRefreshSource final : public RefreshSource {
 public:
  explicit TimedRefreshSource(double hz)
      : period_(hz >= 1 && hz <= 1000
                    ? std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / hz))
                    : fallback_period),
        origin_(std::chrono::steady_clock::now()) {}

  std::optional<std::chrono::nanoseconds> wait_for_refresh() override {
    auto now = std::chrono::steady_clock::now();
    auto k = (now - origin_) / period_ + 1;
    auto refresh = origin_ + k * period_;
    std::this_thread::sleep_until(refresh);
    // Woken at a refresh: the coming one is the next on the grid.
    auto after = std::chrono::steady_clock::now();
    auto next = origin_ + ((after - origin_) / period_ + 1) * period_;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(next - after);
  }
  platform::Instant now() const override { return std::chrono::steady_clock::now(); }

 private:
  std::chrono::nanoseconds period_;
  platform::Instant origin_;
};

}  // namespace

std::unique_ptr<RefreshSource> timed_refresh_source(double hz) {
  return std::make_unique<TimedRefreshSource>(hz);
}

void pace_frames(const std::function<void(platform::Instant)>& callback, std::uint64_t generation,
                 RefreshSource& source) {
  while (animation_generation.load() == generation) {
    std::optional<std::chrono::nanoseconds> ahead = source.wait_for_refresh();
    auto lead = std::clamp(ahead.value_or(std::chrono::nanoseconds(0)), std::chrono::nanoseconds(0),
                           max_ahead);
    if (animation_generation.load() == generation && !tick_in_flight.exchange(true)) {
      callback(source.now() + lead);
    }
  }
}

void post_frame_tick(platform::Instant at) {
  (void)post_shared(app_event::FrameTick{at});
}

}  // namespace zib
