/*
 * Carries a take from the press of Record to a clip in the library. A press builds a request and
 * hands it to a capture thread; that thread's answer comes back as an app event, which turns the
 * pending take into a running one and starts its helper threads. Finishing joins the writer and
 * either files a clip, drops an empty recording or reports the error. Progress lives in two places
 * that must change together: `app.record` owns the pending or running take, and `app.take` holds
 * the state the window shows. The clip id ties request, answer and files together, so an answer
 * that comes after its take was withdrawn can be recognised and cleaned up.
 */
#include "app/record.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "analysis/live.h"
#include "analysis/queue.h"
#include "app/analysis_merge.h"
#include "app/app.h"
#include "app/playback.h"
#include "app/sources.h"
#include "caf/peaks.h"
#include "log/alert.h"
#include "log/log.h"
#include "model/clip_id.h"
#include "model/library.h"
#include "platform/folders.h"
#include "state/source_choice.h"
#include "usage/usage.h"

namespace zib {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kStartFailedTitle = "Couldn’t start recording";
// Shown both when a take ends with no frames and when a start gets no answer in time.
constexpr std::string_view kNoSoundBody =
    "This PC’s sound didn’t respond. Try again, and if it keeps happening, restart your\u00A0PC.";
constexpr std::string_view kDemoSongTitle = "Orrin - Lumenfall";

// The path follows from the id alone, so a withdrawn take's file can be removed when nothing but
// its id is left.
std::filesystem::path master_path_of(const std::string& clip_id) {
  return recordings_dir() / (clip_id + ".caf");
}

void remove_quietly(const std::filesystem::path& path) {
  // The overload with an error code doesn't throw, so a file that was never created or can't be
  // removed doesn't interrupt the caller.
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

double seconds_between(platform::Instant from, platform::Instant to) {
  // Clamped at zero, so a `to` before `from` never gives a negative length.
  return std::max(std::chrono::duration<double>(to - from).count(), 0.0);
}

// The seconds the running take has recorded: since it started, minus its pauses.
double take_running_s(const TakeSlot& slot, platform::Instant now) {
  // During a pause the count stands still at the moment the pause began. Started at 0 s, 5 s of
  // earlier pauses, paused again at 20 s: at 30 s the result is still 20 - 5 = 15 s.
  const platform::Instant until = slot.paused_at.value_or(now);
  return std::max(seconds_between(slot.started_at, until) - slot.paused_total_s, 0.0);
}

// The application the settings choose, when it can be recorded. One that no
// longer runs is forgotten (the take records all sound); one that runs
// without a stream of sound right now is kept, its sound joins when it plays.
std::optional<AudioSession> chosen_application(AppState& app) {
  Settings& s = app.settings;
  // With the computer's sound off the choice is left in the settings untouched, ready for when it
  // is switched on again.
  if (!s.mac_sound_on || !s.source_bundle_id) return std::nullopt;
  CapturePort* capture = app.ports.capture.get();
  std::vector<AudioSession> sessions;
  if (capture) sessions = capture->audio_sessions();
  if (auto found = take_session_named(std::move(sessions), *s.source_bundle_id)) return found;
  if (capture && capture->application_running(*s.source_bundle_id)) {
    AudioSession waiting;
    waiting.key = *s.source_bundle_id;
    waiting.name = s.source_name.value_or(*s.source_bundle_id);
    return waiting;
  }
  log_line(
      fmt::format("[take] {} isn't playing anything: all the sound instead", *s.source_bundle_id));
  // Key and name go together and are saved at once, so later takes start from all sound without
  // looking for this application again.
  s.source_bundle_id.reset();
  s.source_name.reset();
  save_settings_logged(app);
  return std::nullopt;
}

// The input's channel pair for the take; stored for the input when it has
// more than two channels, so the next take and the picker agree.
std::optional<InputPair> take_input_pair(AppState& app) {
  const auto key = selected_input_key(app);
  // No pair is chosen, and nothing is stored, without a selected input or when its channel count
  // calls for no choice.
  if (!key || !selected_mic_channels(app).first) return std::nullopt;
  // Without an earlier choice the pair starts at channel 0 and is not single. It is stored as two
  // integers: channel 2 taken as a single channel becomes {2, 1}.
  const InputPair pair = selected_input_pair(app).value_or(InputPair{0, false});
  app.settings.input_pairs[*key] = {static_cast<std::int64_t>(pair.first), pair.single ? 1 : 0};
  save_settings_logged(app);
  return pair;
}

// The thread gets its own share of the capture port and its own request, and never touches `app`;
// its result returns through the proxy as a TakeStarted event.
void start_capture_thread(AppState& app, TakeRequest request) {
  std::shared_ptr<CapturePort> capture = app.ports.capture;
  const bool started = app.ports.spawner->spawn(
      "", [capture, proxy = app.proxy, request = std::move(request)]() mutable {
        // Copied before the request is moved into `start_take`, because the answer must carry the
        // id even when the start fails.
        std::string clip_id = request.clip_id;
        Result<std::unique_ptr<TakeHandle>> take =
            capture ? capture->start_take(std::move(request))
                    : Result<std::unique_ptr<TakeHandle>>(fail(Error::other("no sound server")));
        (void)post_app_event(proxy, app_event::TakeStarted{std::move(clip_id), std::move(take)});
      });
  if (!started) {
    log_line("[take] couldn't start the capture thread");
    std::abort();
  }
}

void begin_take(AppState& app, std::string how, bool song, std::optional<SongPlayback> playback) {
  RecordState& r = app.record;
  Settings& s = app.settings;
  const platform::Instant now = app.ports.clock->now();
  // Playback ends before the request goes out, so a clip being played isn't running into the new
  // take.
  stop_playback(app);
  app.surfaces.source_picker_open = false;
  r.take_how = how;
  queue_usage_event(app.usage, "recording_started", {{"how", json::Value(how)}});

  TakeRequest request;
  request.clip_id = new_clip_id();
  request.master_path = master_path_of(request.clip_id);
  request.application = chosen_application(app);
  if (s.mic_on) {
    stop_input_probe(app);
    request.pair = take_input_pair(app);
    // Being set at all is what later marks the clip as recorded with a microphone, even when the
    // default input is used.
    request.microphone = s.mic_device;  // none inside: the default input
  }
  request.computer_sound = s.mac_sound_on;
  if (song && playback) {
    request.song_samples = playback->samples;
    request.song_state = playback->state;
  }
  // The pending take keeps a copy, since the original moves to the thread below. Its id is
  // compared with the answer's, and its time starts the limit for a start that never answers.
  r.pending_take = PendingTake{request, now};
  r.song_take = song;
  r.song_playback = std::move(playback);
  // A fresh slot clears pauses and readings left from an earlier take before the new one is marked
  // as requested.
  app.take = TakeSlot{};
  app.take.requested = true;
  app.take.demo_song = song;
  start_capture_thread(app, std::move(request));
  app.list_scroll = 0;
  request_redraw(app);
}

// The take back to idle in the main window's picture.
void clear_take_slot(AppState& app) {
  app.take = TakeSlot{};
}

std::string usage_source(const RunningTake& take, bool input_only) {
  if (input_only) return "input";
  return take.request.application ? "app" : "all";
}

// Needs a result with frames and a rate above zero, which `finish_take` checks first: the length
// and the trim fractions divide by them.
void keep_take(AppState& app, const RunningTake& take, TakeResult result) {
  const TakeRequest& request = take.request;
  const std::string& id = request.clip_id;
  const double duration = static_cast<double>(result.frames) / result.rate;
  (void)write_peaks_file(peaks_dir() / (id + ".peaks"), result.peaks);

  Recording rec;
  rec.id = id;
  rec.title = take.song_take ? std::string(kDemoSongTitle)
                             : fmt::format("Clip {}", next_clip_title_number(app.library.records));
  rec.created_at = format_utc_timestamp(take.start_unix_s);
  rec.duration = duration;
  rec.mic_used = request.microphone.has_value();
  // True only for a microphone take without the computer's sound; such a clip is named after its
  // input, others after the application or all audio.
  rec.input_only = rec.mic_used && !request.computer_sound;
  if (rec.input_only) {
    rec.source_name = result.input_name.value_or("Mic");
  } else {
    rec.source_name = request.application ? request.application->name : "All audio";
    if (request.application) rec.source_bundle_id = request.application->key;
    rec.mic_name = result.input_name;
  }
  rec.silence_start = result.lead_in_fraction;
  rec.silence_end = result.tail_fraction;
  const auto frames = static_cast<double>(result.frames);
  // A complete demo song is trimmed to the song itself, whatever the auto-trim setting says. With
  // 1,000,000 frames and the song from 20,000 to 900,000, the trim runs from 0.02 to 0.9.
  if (take.song_take && result.song_complete) {
    rec.in_f = static_cast<double>(result.song_start_frame) / frames;
    rec.out_f = static_cast<double>(result.song_end_frame) / frames;
  } else if (app.settings.auto_trim) {
    rec.in_f = rec.silence_start;
    // The closing silence is measured back from the end, so 0.1 of silence there puts the trim's
    // end at 0.9.
    rec.out_f = 1.0 - rec.silence_end;
  }
  rec.master_file = id + ".caf";
  rec.peaks_file = id + ".peaks";
  rec.master_peak = static_cast<double>(result.peak);

  log_line(fmt::format("[take] kept {:.2f} s at {} Hz, loudest {:.3f}, silence {:.3f}/{:.3f}",
                       duration, result.rate, result.peak, rec.silence_start, rec.silence_end));
  queue_usage_event(app.usage, "recording_done",
                    {{"secs", json::Value(std::max(std::round(duration), 0.0))},
                     {"source", json::Value(usage_source(take, rec.input_only))},
                     {"mic", json::Value(rec.mic_used)},
                     {"song", json::Value(take.song_take)},
                     {"how", json::Value(app.record.take_how)}});
  // Exactly zero means not one sample carried sound. The clip is kept all the same; this only adds
  // a usage event after the one for a finished recording.
  if (result.peak == 0.0f) {
    if (rec.input_only) {
      queue_usage_event(app.usage, "recording_failed", {{"why", json::Value("silent")}});
    } else if (!rec.mic_used) {
      // Silence while something else was heard playing points to a missing permission; otherwise
      // there was simply nothing to record.
      const bool others = take.others_playing && take.others_playing->load();
      queue_usage_event(app.usage, "recording_failed",
                        {{"why", json::Value(others ? "permission" : "silent")}});
    }
  }

  // The peaks are moved out here, so the peaks file has to be written before this point.
  app.peaks_cache.insert_or_assign(id, std::move(result.peaks));
  // Queued while `rec` is still whole; the insert below moves it into the library.
  queue_analysis(app, rec);
  const platform::Instant now = app.ports.clock->now();
  const bool animations = !app.ports.system || app.ports.system->animations_enabled();
  app.anim.take_clip_at = std::pair{id, animations ? std::optional(now) : std::nullopt};
  app.library.records.insert(app.library.records.begin(), std::move(rec));
  // Matches the insert at the front: index 0 is the new clip.
  app.selected = 0;
  schedule_library_save(app.library_save, now);
}

void start_take_threads(AppState& app, RunningTake& take) {
  // The live estimate; without its thread the take just shows none.
  app.take.live = std::make_shared<LiveEstimate>();
  LiveLoopOptions options;
  options.helper = analysis_helper_executable();
  (void)app.ports.spawner->spawn(
      "live analysis", [slot = std::weak_ptr<LiveEstimate>(app.take.live),
                        shared = take.handle->shared(), options = std::move(options)]() mutable {
        live_helper_loop(std::move(slot), std::move(shared), std::move(options));
      });
  // Created even when nobody watches, in which case it stays false. The take owns it and the
  // watcher holds it weakly.
  take.others_playing = std::make_shared<std::atomic<bool>>(false);
  if (take.request.computer_sound && app.ports.capture) {
    // An empty key stands for a take of all sound, with no application singled out.
    std::optional<std::string> key;
    if (take.request.application) key = take.request.application->key;
    (void)app.ports.spawner->spawn(
        "others playing", [capture = app.ports.capture, key = std::move(key),
                           flag = std::weak_ptr<std::atomic<bool>>(take.others_playing)]() mutable {
          capture->watch_others_playing(std::move(key), std::move(flag));
        });
  }
}

}  // namespace

void toggle_record(AppState& app, platform::EventLoop&) {
  toggle_record(app, false, std::nullopt);
}

void toggle_record(AppState& app, bool song, std::optional<SongPlayback> playback) {
  RecordState& r = app.record;
  // Used up by each press, also one that stops a take, so a label set for one press never sticks
  // to the next.
  std::string how = std::exchange(r.next_take_how, "window");
  if (r.take) {
    finish_take(app);
    return;
  }
  if (r.pending_take) {
    // Pressed again while the take was starting: the start is withdrawn and
    // the capture thread's answer will find nothing waiting for it.
    r.pending_take.reset();
    r.song_playback.reset();
    r.song_take = false;
    clear_take_slot(app);
    request_redraw(app);
    return;
  }
  begin_take(app, std::move(how), song, std::move(playback));
}

Result<TakeResult> join_take_writer(RunningTake& take) {
  if (!take.handle) return fail(Error::other("no writer"));
  return take.handle->join();
}

void finish_take(AppState& app) {
  if (!app.record.take) return;
  RunningTake take = std::move(*app.record.take);
  // A moved-from optional still counts as filled, so it needs the reset. The state is idle before
  // the join, and a second call finds no take.
  app.record.take.reset();
  clear_take_slot(app);  // drops the live estimate, which ends its thread
  Result<TakeResult> result = join_take_writer(take);
  if (!result) {
    // The master stays where it is: the next start takes it in as an
    // interrupted take.
    log_line(fmt::format("[take] couldn't finish: {}", result.error().text));
    show_error_alert("The take couldn’t be saved", result.error().text + ".");
  } else if (result->frames == 0 || !(result->rate > 0)) {
    log_line("[take] nothing came through");
    queue_usage_event(app.usage, "recording_failed",
                      {{"why", json::Value("other")},
                       {"step", json::Value("no_audio")},
                       {"output", json::Value("other")}});
    // Done after the join, when the writer has finished with the file.
    remove_quietly(take.request.master_path);
    show_error_alert(kStartFailedTitle, kNoSoundBody);
  } else {
    keep_take(app, take, std::move(*result));
  }
  // The tray icon follows the take once the notification area has one.
  request_redraw(app);
  // The rest of the take goes here, the demo song with it.
}

void discard_take(AppState& app, platform::EventLoop&) {
  RecordState& r = app.record;
  r.pending_take.reset();
  r.song_playback.reset();
  r.song_take = false;
  std::optional<RunningTake> take = std::move(r.take);
  r.take.reset();
  if (take) {
    // Read before the slot is cleared below, since the start time and the pauses live there.
    const double secs = std::round(take_running_s(app.take, app.ports.clock->now()));
    queue_usage_event(app.usage, "recording_discarded", {{"secs", json::Value(secs)}});
    (void)join_take_writer(*take);
    remove_quietly(take->request.master_path);
  }
  clear_take_slot(app);
  request_redraw(app);
}

void on_song_started(AppState& app, SongStarted result) {
  app.record.song_starting = false;
  if (auto* error = std::get_if<std::string>(&result)) {
    log_line(fmt::format("[song] couldn't play: {}", *error));
    show_error_alert("Couldn’t play the song", *error + ".");
    return;
  }
  // The toggle would finish a running take or withdraw a starting one, so the song is dropped if
  // Record was pressed in the meantime.
  if (!app.record.take && !app.record.pending_take)
    toggle_record(app, true, std::move(std::get<SongPlayback>(result)));
}

void on_take_started(AppState& app, app_event::TakeStarted event) {
  RecordState& r = app.record;
  // Comparing ids matters when Record is pressed, withdrawn and pressed again: the first answer
  // then meets the second pending take and must not be taken for its own.
  if (!r.pending_take || r.pending_take->request.clip_id != event.clip_id) {
    // Withdrawn while it started: nothing of it is kept.
    if (event.take) (void)(*event.take)->join();
    remove_quietly(master_path_of(event.clip_id));
  } else if (!event.take) {
    // Moved out before the reset, because the file's path is still needed for the removal below.
    TakeRequest request = std::move(r.pending_take->request);
    r.pending_take.reset();
    r.song_playback.reset();
    r.song_take = false;
    clear_take_slot(app);
    log_line(fmt::format("[take] couldn't start: {}", event.take.error().text));
    queue_usage_event(app.usage, "recording_failed",
                      {{"why", json::Value("other")},
                       {"step", json::Value("start")},
                       {"output", json::Value("other")}});
    remove_quietly(request.master_path);
    show_error_alert(kStartFailedTitle, event.take.error().text + ".");
  } else {
    PendingTake pending = std::move(*r.pending_take);
    r.pending_take.reset();
    RunningTake take;
    take.handle = std::move(*event.take);
    take.request = std::move(pending.request);
    take.requested_at = pending.requested_at;
    take.song_take = std::exchange(r.song_take, false);
    if (r.song_playback) {
      take.song = std::move(r.song_playback);
      r.song_playback.reset();
      // The song starts from its first frame together with the take.
      take.song->state->playing.store(true);
    }
    take.start_unix_s = app.ports.clock->wall_seconds();
    // The running time counts from this answer, not from the press; the press time stays in the
    // take for the first-audio note.
    app.take = TakeSlot{};
    app.take.phase = TakePhase::starting;
    app.take.shared = take.handle->shared();
    app.take.started_at = app.ports.clock->now();
    app.take.demo_song = take.song_take;
    // Comes after the slot is set up, as it stores the live estimate there, and before the take is
    // moved into `app.record`, as it fills in the take's flag.
    start_take_threads(app, take);
    r.take = std::move(take);
  }
  request_redraw(app);
}

void on_capture_stopped(AppState& app, const std::string& reason) {
  if (!app.record.take) return;
  // The clip is filed first, then the reason is shown. Without a running take there is nothing to
  // report.
  finish_take(app);
  show_error_alert("Recording stopped",
                   fmt::format("{}. What ZIB recorded until then is kept as a\u00A0clip.", reason));
}

std::optional<platform::Instant> stuck_take_step(AppState& app, platform::Instant now) {
  RecordState& r = app.record;
  if (!r.pending_take) return std::nullopt;
  const platform::Instant limit = r.pending_take->requested_at + kTakeStartLimit;
  // The limit itself still counts as in time, so the wake-up is set 1 ms past it: for a press at 0
  // s, at 10.001 s, when the test fails and the start is given up.
  if (now <= limit) return limit + 1ms;
  // If the thread answers after this, its id matches no pending take, and `on_take_started` joins
  // the take and removes its file.
  r.pending_take.reset();
  r.song_playback.reset();
  r.song_take = false;
  clear_take_slot(app);
  show_error_alert(kStartFailedTitle, kNoSoundBody);
  request_redraw(app);
  return std::nullopt;
}

std::optional<platform::Instant> running_take_step(AppState& app, platform::Instant now) {
  if (!app.record.take || !app.take.shared) return std::nullopt;
  RunningTake& take = *app.record.take;
  const TakeShared& shared = *app.take.shared;
  std::optional<platform::Instant> wake;
  // The first audio the writer put in the file, measured from the press.
  if (!take.first_audio_noted) {
    if (shared.frames_written.load(std::memory_order_acquire) > 0) {
      take.first_audio_noted = true;
      log_line(fmt::format("[take] first audio {:.0f} ms after the press",
                           seconds_between(take.requested_at, now) * 1000));
    } else {
      // Looked at every 5 ms until the first frames are written, which keeps the logged delay
      // close to the real one.
      wake = now + 5ms;
    }
  }
  if (!take.song_take) return wake;
  // A take of the demo song ends 0.15 s after the song's last frame.
  const double t = take_running_s(app.take, now);
  const std::uint64_t song_end = shared.song_end.load();
  const std::uint64_t written = shared.frames_written.load();
  const auto tail =
      static_cast<std::uint64_t>(std::max(std::round(0.15 * shared.rate.load()), 0.0));
  // Three ways to end: without a playback after 16.15 s, with no song end reported after 19 s, or
  // by frames written. At 48,000 Hz the tail is 7,200 frames, so a song end of 480,000 finishes
  // the take at 487,199 written frames.
  const bool done = (!take.song && t >= 16.15) || (song_end == 0 && t >= 19.0) ||
                    (song_end > 0 && written >= tail + song_end - 1);
  // The earlier wake-up wins: 5 ms while the first audio is awaited, 20 ms afterwards.
  if (!done) return wake ? std::min(*wake, now + 20ms) : now + 20ms;
  // Empties both the take and the slot, so `take` and `shared` must not be used after this call.
  finish_take(app);
  return std::nullopt;
}

}  // namespace zib
