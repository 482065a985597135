// The record toggle and what becomes of a take: every way of pressing Record
// ends in `toggle_record`; a finished take becomes a titled clip at the top of
// the library with its peaks file, queued for analysis.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "capture/demo_song.h"
#include "capture/take_writer.h"
#include "platform/event_loop.h"
#include "state/app_event.h"
#include "state/app_state.h"

namespace zib {

// How long a take may take to start before the press is given up.
inline constexpr std::chrono::seconds kTakeStartLimit{10};

// A take runs, or Record was pressed and its take is starting.
inline bool take_running_or_starting(const AppState& app) {
  return app.record.take.has_value() || app.record.pending_take.has_value();
}

// Starts a take when none runs or is starting, finishes the running one
// otherwise; a press while a take starts withdraws it.
void toggle_record(AppState& app, platform::EventLoop& loop);
// The same with the demo song: `song` is set and `playback` given only when
// the song's player has just started; an unused playback is dropped (the
// song stops).
void toggle_record(AppState& app, bool song, std::optional<SongPlayback> playback);
// Stops the running take and keeps it as a clip; nothing without a take.
void finish_take(AppState& app);
// Stops the take, waits for its writer and hands over its result.
Result<TakeResult> join_take_writer(RunningTake& take);
// Stops the running take without keeping it; a starting one is withdrawn.
void discard_take(AppState& app, platform::EventLoop& loop);
// The demo song's player answered: with a playback, a take of the song starts.
void on_song_started(AppState& app, SongStarted result);

// The capture thread's answer to a request.
void on_take_started(AppState& app, app_event::TakeStarted event);
// The take writer stopped by itself (a full disk): what it wrote is kept.
void on_capture_stopped(AppState& app, const std::string& reason);

// The idle tick's take steps, each returning when to look again: the note of
// a take's first audio and the end of a demo-song take; a start that never
// answered.
std::optional<platform::Instant> running_take_step(AppState& app, platform::Instant now);
std::optional<platform::Instant> stuck_take_step(AppState& app, platform::Instant now);

}  // namespace zib
