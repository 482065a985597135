// Frame pacing: while anything animates, a thread waits for each display
// refresh and posts a FrameTick carrying the predicted time of the coming
// refresh. At most one tick is in flight (the UI thread clears the flag after
// handling one), and a generation counter ends a pacing thread as soon as
// animating stops or restarts.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "platform/event_loop.h"
#include "state/app_state.h"
#include "state/ports.h"

namespace zib {

// How the pacing thread meets the display.
class RefreshSource {
 public:
  virtual ~RefreshSource() = default;
  // Blocks until the next display refresh and returns how far ahead the coming
  // refresh lies, or none when no timing is known (the caller then slept one
  // 60-Hz period instead).
  virtual std::optional<std::chrono::nanoseconds> wait_for_refresh() = 0;
  virtual platform::Instant now() const = 0;
};

// Sleeps to the next refresh of a display refreshing at `hz` (60 when 0 or
// unknown), phase-locked to the moment it was made, on the given clock.
std::unique_ptr<RefreshSource> timed_refresh_source(double hz, std::shared_ptr<Clock> clock);

// The pacing thread body: returns as soon as the ticks' generation differs
// from `generation`. `callback` gets the coming refresh instant, at most 0.1 s
// ahead, and only when no tick was in flight.
void pace_frames(const std::function<void(platform::Instant)>& callback, std::uint64_t generation,
                 RefreshSource& source, FrameTicks& ticks);

// The pacing callback: posts FrameTick through the shared proxy.
void post_frame_tick(platform::Instant at);

}  // namespace zib
