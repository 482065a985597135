/*
 * Fixes the process start at the first call and derives a take's recorded time.
 */
#include "state/app_state.h"

#include <algorithm>

namespace zib {

platform::Instant process_start_instant() {
  static const platform::Instant start = std::chrono::steady_clock::now();
  return start;
}

double take_elapsed_s(const TakeSlot& take, platform::Instant now) {
  if (!take_active(take)) return 0;
  // While paused the clock stands still: started at 10, paused at 25 with 5 already paused gives
  // 10.
  const platform::Instant until = take.paused_at.value_or(now);
  const double elapsed = std::chrono::duration<double>(until - take.started_at).count();
  return std::max(elapsed - take.paused_total_s, 0.0);
}

}  // namespace zib
