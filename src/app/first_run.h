// The first-run screen's steps. On this system "audio access" means a sound
// server that answers: the probe connects to it and lists its applications and
// inputs. Step 0 asks, the probe runs (the button waits), and the screen goes to
// step 2 ("Let's go") when the server answered or to step 1, which says that
// none did and whose button tries again. Step 2's button opens the main view.
#pragma once

#include <cstddef>
#include <string>

#include "platform/audio_host.h"
#include "platform/event_loop.h"
#include "state/app_state.h"

namespace zib {

struct AudioAccess {
  bool answered = false;
  std::size_t applications = 0, inputs = 0;
  std::string failure;  // when it did not answer: where the server was looked for
};

// Connects to the sound server through `host` and lists what it has; blocks.
AudioAccess probe_audio_access(platform::AudioHost& host);

// The first-run button: step 0 and step 1 start the probe, step 2 opens the
// main view 0.45 s later (the window keeps the first-run size until then).
// Nothing happens while the probe runs or the screen is already finishing.
void advance_first_run(AppState& app, platform::EventLoop& loop);
void advance_first_run(AppState& app, platform::EventLoop& loop, platform::AudioHost& host);

// Runs the probe on a spawned thread; its answer comes back as a task.
void start_access_probe(AppState& app, platform::AudioHost& host);
// The probe's answer on the UI thread: the step it leads to, logged.
void on_access_probe(AppState& app, const AudioAccess& access);

}  // namespace zib
