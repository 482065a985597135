// The first-run screen's own state beyond its step (which lives beside the
// screen flag in `AppState`): whether the audio-access probe runs, what it last
// found, and the step tracking the frame builder writes for its cross-fades.
// Also what the frame builder remembers for the surfaces over the main view.
#pragma once

#include <optional>
#include <string>

#include "platform/event_loop.h"

namespace zib {

struct FirstRunState {
  bool probing = false;  // the probe runs; the button cannot be pressed
  // The probe's last answer: none before the first one, else whether the
  // sound server answered and, when it did not, why.
  std::optional<bool> server_answered;
  std::string failure;
  // Written by the frame builder only: the step drawn last, the one before it
  // (none on the first frame) and when the step last changed.
  std::optional<int> shown_step, previous_step;
  std::optional<platform::Instant> step_changed_at;
};

// When the Source picker's input level was last loud (at least 0.003) and
// since when it has stayed below that, for the picker's "No sound"; and the
// pointer's y when the row menu opened (the state keeps only its x).
struct SurfaceMemory {
  std::optional<platform::Instant> loud_at, quiet_since;
  std::optional<double> row_menu_y;
};

}  // namespace zib
