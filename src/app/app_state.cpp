/*
 * Holds the process start time, fixed by the first call, and three process-wide atomic flags.
 */
#include "app/app_state.h"

namespace zib {

platform::Instant process_start_instant() {
  static const platform::Instant start = std::chrono::steady_clock::now();
  return start;
}

std::atomic<bool> high_contrast_on{false};
std::atomic<bool> main_window_focused{false};
std::atomic<bool> normalize_volume_flag{false};

}  // namespace zib
