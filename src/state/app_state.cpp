#include "state/app_state.h"

namespace zib {

platform::Instant process_start_instant() {
  static const platform::Instant start = std::chrono::steady_clock::now();
  return start;
}

}  // namespace zib
