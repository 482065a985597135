/*
 * Plays clips for the UI thread, loading each on a spawned thread. A request takes the next
 * generation number and stores it as the pending load; the result comes back as an event and is
 * kept only while that number still matches. The player, its chord, the cached audio and the
 * pending load share one PlaybackSlot, so the order in which a method clears and sets them
 * matters. The idle step drops an ended player and reopens playback through the same load path
 * when the output changes.
 */
#include "app/playback.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "app/app.h"
#include "diag/crash.h"
#include "export/gain.h"
#include "log/log.h"

namespace zib {

namespace {

using namespace std::chrono_literals;

constexpr auto kWatchInterval = 500ms;
constexpr auto kChordClickWait = 250ms;

platform::AudioHost& audio_host(AppState& app) {
  return app.playback.audio_host ? *app.playback.audio_host : platform::system_audio_host();
}

}  // namespace

void stop_playback(AppState& app) {
  PlaybackSlot& pb = app.playback;
  // Clearing the pending generation is what cancels a load in flight: its thread runs on, but
  // on_player_loaded finds no match and drops the result. The cached audio stays for the next
  // start.
  pb.pending_load.reset();
  pb.player.reset();
  pb.paused_at.reset();
  pb.playing_chord.reset();
  app.panes.player_exists = false;
  app.panes.play_position_s.reset();
}

void play_clip_range(AppState& app, const Recording& clip, double start_s, double end_s) {
  PlaybackSlot& pb = app.playback;
  // A chord plays once even in a looping clip, so playing_chord has to be set before this call, as
  // play_chord_span does.
  const bool looping = !pb.playing_chord && pb.looping_clips.contains(clip.id);
  pb.pending_loop_range.reset();
  PlayRequest request;
  request.recording = clip;
  if (pb.player_cache && pb.player_cache->clip_id == clip.id) {
    request.cached = pb.player_cache->audio;
    request.cached_rate = pb.player_cache->file_rate;
  }
  request.start_seconds = start_s;
  request.end_seconds = end_s;
  request.generation = ++pb.load_counter;
  request.gain = playback_gain(clip, app.normalize_volume_flag);
  request.looping = looping;
  request.host = pb.audio_host;
  // Overwriting the number retires the older load: with 7 in flight and 8 requested, 7 fails the
  // comparison on arrival. It is copied here because the request is moved into the thread's lambda
  // next.
  pb.pending_load = request.generation;
  const bool started =
      app.ports.spawner->spawn("", [request = std::move(request), proxy = app.proxy]() mutable {
        start_playback(std::move(request), [&proxy](PlayerLoaded loaded) {
          // A loop that has ended drops the result, and its player with it.
          (void)post_app_event(proxy, app_event::PlayerLoaded{std::move(loaded)});
        });
      });
  if (!started) {
    pb.pending_load.reset();
    log_line("[player] couldn't play: the loader thread could not be started");
  }
  request_redraw(app);
}

void on_player_loaded(AppState& app, PlayerLoaded loaded) {
  PlaybackSlot& pb = app.playback;
  // Only the newest request plays; an older one's player stops as it is dropped.
  if (!pb.pending_load || *pb.pending_load != loaded.generation) return;
  pb.pending_load.reset();
  if (auto* failure = std::get_if<std::string>(&loaded.outcome)) {
    log_line(fmt::format("[player] couldn't play: {}", *failure));
    return;
  }
  auto& ok = std::get<LoadedPlayer>(loaded.outcome);
  if (pb.pending_loop_range) {
    ok.player->set_loop_range(pb.pending_loop_range->first, pb.pending_loop_range->second);
    pb.pending_loop_range.reset();
  }
  // The loop may have been switched while the clip loaded.
  ok.player->cells->looping = !pb.playing_chord && pb.looping_clips.contains(loaded.clip_id);
  // One clip's audio is kept for play_clip_range to reuse; on_output_changed also finds the
  // playing clip by this id.
  pb.player_cache = PlaybackSlot::Cache{loaded.clip_id, std::move(ok.audio), ok.file_rate};
  pb.player = std::move(ok.player);
  request_redraw(app);
}

void play_chord_span(AppState& app, std::size_t index) {
  const Recording* selected = selected_recording(app);
  if (!selected) return;
  const Recording clip = *selected;
  const std::vector<ChordSpan> chords = clip_chords(clip);
  if (index >= chords.size()) return;
  PlaybackSlot& pb = app.playback;
  pb.pending_load.reset();
  pb.player.reset();
  pb.paused_at.reset();
  pb.playing_chord = index;
  const ChordSpan& span = chords[index];
  // A span of -0.2 to 3.5 s in a 3 s clip plays from 0 to 3; a NaN duration sets no cap.
  const double end = std::isnan(clip.duration) ? span.end : std::min(span.end, clip.duration);
  play_clip_range(app, clip, std::max(span.start, 0.0), end);
}

void start_chord_click_timer(AppState& app, std::uint64_t token) {
  const bool started =
      app.ports.spawner->spawn("", [clock = app.ports.clock, proxy = app.proxy, token] {
        // The thread holds copies of the clock, proxy and token; AppState is touched only in the
        // posted task, on the UI thread.
        clock->sleep_for(kChordClickWait);
        (void)post_app_event(proxy, app_event::Task{[token](AppState& a, platform::EventLoop&) {
                               on_chord_click_timer(a, token);
                             }});
      });
  // Without a thread a single chord click could never play: nothing else can run then either.
  if (!started) panic("the chord click timer could not be started");
}

void on_chord_click_timer(AppState& app, std::uint64_t token) {
  PlaybackSlot& pb = app.playback;
  if (!pb.pending_chord_click || pb.pending_chord_click->token != token) return;
  const std::size_t chord = pb.pending_chord_click->chord;
  pb.pending_chord_click.reset();
  // A failed load leaves playing_chord set, so a player or a pending load must exist too before
  // the click counts as a stop.
  if (pb.playing_chord == chord && (pb.player || pb.pending_load)) {
    pb.pending_load.reset();
    pb.player.reset();
    pb.paused_at.reset();
    pb.playing_chord.reset();
  } else {
    play_chord_span(app, chord);
  }
  request_redraw(app);
}

void on_output_changed(AppState& app, const std::optional<std::string>& device_name,
                       const std::optional<std::string>& device_label) {
  PlaybackSlot& pb = app.playback;
  if (!pb.player || !device_name) return;
  if (pb.player->device_name == device_name) return;
  if (!pb.player_cache || app.library.records.empty()) return;
  const auto& records = app.library.records;
  const auto it = std::find_if(records.begin(), records.end(), [&](const Recording& r) {
    return r.id == pb.player_cache->clip_id;
  });
  if (it == records.end()) return;
  const Recording clip = *it;
  const Player& player = *pb.player;
  // Position and loop range are read now because the player is destroyed before the new request.
  // The loop cells count frames: 96000 at a rate of 48000 is 2 s.
  const double x = player.position_seconds();
  const double a = static_cast<double>(player.cells->loop_start.load()) / player.rate;
  const double b = static_cast<double>(player.cells->loop_end.load()) / player.rate;
  log_line(output_changed_line(
      player.device_label.empty() ? player.device_name : std::optional(player.device_label),
      device_label ? device_label : device_name, x));
  pb.player.reset();
  // The lower bound min(a, b) keeps the bounds in the order std::clamp requires.
  play_clip_range(app, clip, std::clamp(x, std::min(a, b), b), b);
  // Set after play_clip_range, which clears it. With a loop of 2 to 8 s and x at 5, the request
  // starts at 5 and on_player_loaded then restores 2 to 8.
  pb.pending_loop_range = {a, b};
}

std::optional<platform::Instant> playback_idle_step(AppState& app, platform::Instant now) {
  PlaybackSlot& pb = app.playback;
  if (pb.player && pb.player->cells->ended.load()) {
    pb.player.reset();
    pb.paused_at.reset();
    pb.playing_chord.reset();
    request_redraw(app);
  }
  if (!pb.player) {
    pb.next_watch_at.reset();
    return std::nullopt;
  }
  // The first check falls one interval after a player is first seen; later ones count from the
  // tick that ran, so late ticks don't pile up.
  if (!pb.next_watch_at) pb.next_watch_at = now + kWatchInterval;
  if (now >= *pb.next_watch_at) {
    pb.next_watch_at = now + kWatchInterval;
    std::optional<std::string> output, label;
    if (auto sink = audio_host(app).default_sink()) {
      output = sink->name;
      label = sink->description;
    }
    const std::optional<std::string> seen =
        pb.watch.check(pb.player->position_seconds(), std::move(output));
    on_output_changed(app, seen, seen == "(stalled)" ? std::nullopt : label);
  }
  return pb.next_watch_at;
}

std::optional<double> player_position_s(const AppState& app) {
  if (!app.playback.player) return std::nullopt;
  return app.playback.player->position_seconds();
}

}  // namespace zib
