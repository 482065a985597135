/*
 * Finds out whether a sound server answers and moves the first-run screen on accordingly. The
 * button starts a probe on a spawned thread, the thread posts its result as a task, and
 * on_access_probe applies that result to the state. The probing flag covers this whole path and
 * blocks further presses, so a started probe has to end in on_access_probe.
 */
#include "app/first_run.h"

#include "app/sources.h"

#include <fmt/format.h>

#include "app/app.h"
#include "capture/app_sessions.h"
#include "capture/input_list.h"
#include "log/log.h"

namespace zib {

AudioAccess probe_audio_access(platform::AudioHost& host) {
  AudioAccess access;
  // Every running server has a source (a sink's monitor at least) or a sink;
  // a host that reaches no server reports neither.
  const bool has_sources = !host.sources().empty();
  if (!has_sources && !host.default_sink()) {
    access.failure = platform::sound_server_description();
    return access;
  }
  access.answered = true;
  access.applications = list_audio_sessions(host).size();
  access.inputs = list_microphones(host).size();
  return access;
}

void start_access_probe(AppState& app, platform::AudioHost& host) {
  app.first_run.probing = true;
  // The thread holds `host` by reference, so the host must outlive the probe. AppState is touched
  // in the posted task, not on this thread.
  const bool started = app.ports.spawner->spawn("access probe", [&host, proxy = app.proxy] {
    AudioAccess access = probe_audio_access(host);
    post_app_event(
        proxy,
        app_event::Task{AppTask([access = std::move(access)](AppState& a, platform::EventLoop&) {
          on_access_probe(a, access);
        })});
  });
  // Without a thread no task would arrive and the button would stay blocked. `answered` keeps its
  // default of false, which leads to step 1.
  if (!started) on_access_probe(app, AudioAccess{.failure = "the probe thread didn't start"});
  request_redraw(app);
}

void on_access_probe(AppState& app, const AudioAccess& access) {
  app.first_run.probing = false;
  app.first_run.server_answered = access.answered;
  app.first_run.failure = access.failure;
  if (access.answered) {
    log_line(fmt::format("[first-run] the sound server answered: {} applications, {} inputs",
                         access.applications, access.inputs));
    app.first_run_step = 2;
  } else {
    log_line(fmt::format("[first-run] no sound server answered ({})", access.failure));
    app.first_run_step = 1;
    // A later retry that succeeds leaves this set.
    app.settings.first_run_reached_denied = true;
  }
  request_redraw(app);
}

void advance_first_run(AppState& app, platform::EventLoop& loop, platform::AudioHost& host) {
  (void)loop;
  if (!app.first_run_screen || app.first_run.probing || app.first_run_finishing) return;
  if (app.first_run_step == 2) {
    press_first_run_button(app);
    return;
  }
  start_access_probe(app, host);
}

void advance_first_run(AppState& app, platform::EventLoop& loop) {
  advance_first_run(app, loop, platform::system_audio_host());
}

}  // namespace zib
