// The UI side of playback: what the main window starts and stops. A load runs
// on a thread of its own and comes back as PlayerLoaded; only the newest
// request's player is kept. The idle tick drops an ended player and reopens
// playback when the output changes or stalls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/event_loop.h"
#include "state/app_event.h"
#include "state/app_state.h"

namespace zib {

// Stops what plays and forgets a load in flight, the paused position and the
// playing chord.
void stop_playback(AppState& app);

// Starts loading `clip` to play from `start_s` to `end_s` (clip seconds),
// replacing any load in flight. The caller drops the current player first when
// the old sound must stop at once.
void play_clip_range(AppState& app, const Recording& clip, double start_s, double end_s);

// The loader's result on the UI thread: the pending generation's player is
// kept (with a loop range waiting for it), any other is dropped.
void on_player_loaded(AppState& app, PlayerLoaded loaded);

// Plays chord `index` of the selected clip once, without looping.
void play_chord_span(AppState& app, std::size_t index);

// The 250-ms timer of a single chord click: started by the click, it hands
// `token` back to `on_chord_click_timer` on the UI thread.
void start_chord_click_timer(AppState& app, std::uint64_t token);
// A single click's chord plays, or stops when it is the one playing; a second
// click (a new token) has already taken the pending click away.
void on_chord_click_timer(AppState& app, std::uint64_t token);

// The default output is now `device_name` ("(stalled)" when the position stood
// still): playback reopens where it was, with the same loop range. The log
// names the device by `device_label` when one is given.
void on_output_changed(AppState& app, const std::optional<std::string>& device_name,
                       const std::optional<std::string>& device_label = std::nullopt);

// The idle tick's playback duties: an ended player is dropped; every 0.5 s the
// stall and output check runs. Returns when it wants to run again.
std::optional<platform::Instant> playback_idle_step(AppState& app, platform::Instant now);

// Where the selected clip plays, in clip seconds, while a player exists.
std::optional<double> player_position_s(const AppState& app);

}  // namespace zib
