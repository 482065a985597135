/*
 * Applies clicks in the source picker to the settings and keeps the lists, channel counts and
 * input probe in step with them. Work given to run_on_worker blocks a worker thread, and its
 * answer comes back as a task on the UI thread, where AppState is changed. A new choice or list
 * leads to start_mic_info, which fetches a missing channel count, and then to start_input_probe,
 * which decides whether a probe should run. The two step functions repeat this from the idle tick
 * and return the time of their next turn.
 */
#include "app/sources.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <compare>

#include <fmt/format.h>

#include "app/app.h"
#include "app/record.h"
#include "log/log.h"

namespace zib {

namespace {

using namespace std::chrono_literals;

constexpr auto kMeterPeriod = 100ms;
constexpr auto kPickerRefresh = 1s;
// The level at which a pair counts as sounding. Below kSilentChannel one side of such a pair is
// left out, and kLoudLevel is the separate threshold for the picker's level dot.
constexpr float kSoundingLevel = 0.01f;
constexpr float kSilentChannel = 0.001f;
constexpr float kLoudLevel = 0.003f;

// Compares position by position, so the same sessions in another order count as a change. Lists of
// different length are unequal.
bool same_sessions(const std::vector<AudioSession>& a, const std::vector<AudioSession>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.playing == y.playing && x.key == y.key && x.name == y.name &&
           x.process_ids == y.process_ids;
  });
}

bool same_mics(const std::vector<Microphone>& a, const std::vector<Microphone>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const auto& x, const auto& y) { return x.id == y.id && x.name == y.name; });
}

bool same_pairs(const std::vector<InputPair>& a, const std::vector<InputPair>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.first == y.first && x.single == y.single;
  });
}

// Runs a blocking capture call on a worker and hands its answer to the UI thread.
template <class Work, class Deliver>
bool run_on_worker(AppState& app, Work work, Deliver deliver) {
  // The worker holds its own shared pointer, so the port outlives the call even if app lets go of
  // it.
  std::shared_ptr<CapturePort> capture = app.ports.capture;
  // False means that `deliver` will not be called. Callers that keep an "in progress" flag set it
  // from this result.
  if (!capture) return false;
  return app.ports.spawner->spawn(
      "", [capture, proxy = app.proxy, work = std::move(work), deliver = std::move(deliver)] {
        auto answer = work(*capture);
        (void)post_app_event(proxy, app_event::Task{[answer = std::move(answer), deliver](
                                                        AppState& a, platform::EventLoop&) mutable {
                               deliver(a, std::move(answer));
                             }});
      });
}

// The channels whose levels show sound, loudest first: each pair of the input
// that sounds, narrowed to its one channel when the other is silent.
std::vector<InputPair> sounding_pairs(const std::vector<float>& levels) {
  struct Sounding {
    InputPair pair;
    float level;
  };
  // Levels {0.2, 0, 0.05, 0.04} give channel 0 alone at 0.2, then channels 2 and 3 as a pair at
  // 0.05. With {0, 0.2} it is channel 1 alone.
  std::vector<Sounding> found;
  const std::size_t c = levels.size();
  for (std::size_t first = 0; first < c; first += 2) {
    const float a = levels[first];
    // With an odd count the last channel has no partner: of five channels, index 4 is judged by
    // itself.
    if (first + 1 >= c) {
      if (std::max(a, 0.0f) >= kSoundingLevel) found.push_back({{first, true}, a});
      continue;
    }
    const float b = levels[first + 1];
    // A NaN in b leaves a to decide. A NaN in a makes m NaN, and the negated comparison below then
    // skips the pair, where a plain "less than" would let it through.
    const float m = std::isnan(b) ? a : std::max(a, b);
    if (!(m >= kSoundingLevel)) continue;
    if (b < kSilentChannel) {
      found.push_back({{first, true}, a});
    } else if (a < kSilentChannel) {
      found.push_back({{first + 1, true}, b});
    } else {
      found.push_back({{first, false}, m});
    }
  }
  // Equal levels keep their channel order, so the candidates don't swap places between readings.
  // strong_order gives the sort a total order over floats.
  std::stable_sort(found.begin(), found.end(), [](const Sounding& x, const Sounding& y) {
    return std::strong_order(x.level, y.level) > 0;
  });
  std::vector<InputPair> pairs;
  for (const Sounding& s : found) pairs.push_back(s.pair);
  return pairs;
}

// While the picker is open its level dot follows the input.
void note_input_level(AppState& app, float level, platform::Instant now) {
  SourceState& src = app.sources;
  auto recent = [&] { return src.input_loud_at && now - *src.input_loud_at < 600ms; };
  auto quiet_long = [&] { return src.input_quiet_since && now - *src.input_quiet_since > 500ms; };
  const bool was_recent = recent(), was_quiet = quiet_long();
  src.input_level = level;
  if (level >= kLoudLevel) {
    src.input_loud_at = now;
    src.input_quiet_since.reset();
  } else if (!src.input_quiet_since) {
    // Set by the first quiet reading after a loud one and kept by the later ones, so the quiet
    // time is measured from its beginning.
    src.input_quiet_since = now;
  }
  if (app.surfaces.source_picker_open &&
      (recent() || recent() != was_recent || quiet_long() != was_quiet))
    request_redraw(app);
}

// The caller must have checked that a probe is open. The reading time is set here on each call,
// and input_probe_step relies on it afterwards.
void read_meters(AppState& app, platform::Instant now) {
  const RunningProbe& probe = *app.sources.probe.probe;
  app.sources.meters_read_at = now;
  const std::size_t c = std::min<std::size_t>(probe.channels, kMeteredChannels);
  std::vector<float> levels(c), holds(c);
  for (std::size_t i = 0; i < c; ++i) {
    // Relaxed loads suffice: each value is read whole, and a meter needs no ordering between
    // channels.
    levels[i] = probe.meters->levels[i].load(std::memory_order_relaxed);
    holds[i] = probe.meters->holds[i].load(std::memory_order_relaxed);
  }
  if (selected_mic_channels(app).second > 0) {
    std::vector<InputPair> pairs = sounding_pairs(levels);
    if (!same_pairs(pairs, app.sources.pair_candidates)) {
      app.sources.pair_candidates = std::move(pairs);
      request_redraw(app);
    }
  }
  // The dot follows the selected pair, or the first one or two channels when no pair is selected.
  // With no channels the list stays empty and the level is 0.
  std::vector<std::size_t> channels;
  if (auto pair = selected_input_pair(app)) {
    channels.push_back(pair->first);
    if (!pair->single) channels.push_back(pair->first + 1);
  } else if (c == 1) {
    channels = {0};
  } else if (c > 1) {
    channels = {0, 1};
  }
  float level = 0;
  // A stored pair can reach past the metered channels, so the index is checked before use: on a
  // four-channel probe, a pair that starts at 3 counts channel 3 alone.
  for (std::size_t ch : channels)
    if (ch < c && !std::isnan(holds[ch])) level = std::max(level, holds[ch]);
  note_input_level(app, level, now);
}

}  // namespace

void save_settings_logged(AppState& app) {
  // After a failed write the changed settings stay in memory and in use.
  if (auto saved = save_settings(app.settings, app.data_dir); !saved)
    log_line(fmt::format("[settings] couldn't save settings.json: {}", saved.error().text));
}

void choose_source(AppState& app, const UiElement& element) {
  Settings& s = app.settings;
  switch (element.kind) {
    case UiKind::MacPart:
      // With the sound on and the input off, the input is switched on before the sound goes off,
      // so a take still has a source.
      if (s.mac_sound_on && !s.mic_on) s.mic_on = true;
      s.mac_sound_on = !s.mac_sound_on;
      break;
    case UiKind::AllMacAudio:
      s.mac_sound_on = true;
      // No stored application stands for all of the computer's sound.
      s.source_bundle_id.reset();
      s.source_name.reset();
      app.surfaces.source_picker_open = false;
      break;
    case UiKind::App: {
      const auto& sessions = app.sources.audio_sessions;
      auto it = std::find_if(sessions.begin(), sessions.end(),
                             [&](const AudioSession& a) { return a.key == element.text; });
      // The application may have left the list since its row was drawn. The choice and the open
      // picker then stay as they are.
      if (it == sessions.end()) break;
      s.source_name = it->name;
      s.source_bundle_id = it->key;
      s.mac_sound_on = true;
      app.surfaces.source_picker_open = false;
      break;
    }
    case UiKind::InputsPart:
      if (s.mic_on) {
        s.mic_on = false;
        s.mac_sound_on = true;
      } else {
        s.mic_on = true;
      }
      break;
    case UiKind::Input:
      // Pairs heard on the previous input say nothing about another one. The comparison comes
      // before mic_device is overwritten, while the old choice can still be told from the new.
      if (selected_input_key(app) != element.text) app.sources.pair_candidates.clear();
      s.mic_device = element.text;
      s.mic_on = true;
      break;
    default:
      return;
  }
  save_settings_logged(app);
  // Needed after changes to the computer's sound too, because those can switch the input on and so
  // change whether a probe is wanted.
  start_mic_info(app);
  request_redraw(app);
}

void pair_inputs(AppState& app) {
  const auto [more_than_two, channels] = selected_mic_channels(app);
  if (!more_than_two || app.record.take) return;
  const std::string key = *selected_input_key(app);
  // The pairs that sound are stepped through when there are at least two. With fewer there would
  // be nothing to move on to, so the pairs for the whole channel count are used.
  const std::vector<InputPair> candidates = app.sources.pair_candidates.size() >= 2
                                                ? app.sources.pair_candidates
                                                : input_pairs_for(channels);
  const std::optional<InputPair> current = selected_input_pair(app);
  // The first candidate is taken when no pair is selected or the current one is not among them.
  // Otherwise the next follows with wrap-around: of three, index 2 leads to (2 + 1) % 3 = 0.
  InputPair next = candidates.front();
  if (current) {
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (candidates[i].first == current->first && candidates[i].single == current->single) {
        next = candidates[(i + 1) % candidates.size()];
        break;
      }
    }
  }
  // Stored as the first channel's index and a flag for a single channel: channels 2 and 3 become
  // {2, 0}, channel 2 alone {2, 1}.
  app.settings.input_pairs[key] = {static_cast<std::int64_t>(next.first), next.single ? 1 : 0};
  save_settings_logged(app);
  // The input now has a stored pair, so a probe that ran just to find one ends here when the
  // picker is closed.
  start_input_probe(app);
  request_redraw(app);
}

void try_demo_song(AppState& app) {
  RecordState& r = app.record;
  if (r.take || r.pending_take || r.song_starting) return;
  const bool started = run_on_worker(
      app, [](CapturePort& capture) { return capture.play_song(); },
      [](AppState& a, SongStarted result) { on_song_started(a, std::move(result)); });
  // Without a worker the flag would never clear again.
  r.song_starting = started;
}

void press_first_run_button(AppState& app) {
  if (!app.first_run_screen || app.first_run_finishing || app.first_run_step != 2) return;
  // Makes a second press do nothing, and report_moment_suits holds back the report prompt while it
  // is set.
  app.first_run_finishing = true;
  post_window_limits_later(app);
  request_redraw(app);
}

void start_mic_listing(AppState& app) {
  // A listing under way is not doubled, but the current choice still gets its channel count and
  // probe.
  if (app.sources.mic_listing) {
    start_mic_info(app);
    return;
  }
  // Stays false when no worker could start, so the next call tries again.
  app.sources.mic_listing = run_on_worker(
      app, [](CapturePort& capture) { return capture.microphones(); },
      [](AppState& a, std::vector<Microphone> list) { on_mic_list(a, std::move(list)); });
}

void on_mic_list(AppState& app, std::vector<Microphone> list) {
  app.sources.mic_listing = false;
  if (!same_mics(list, app.sources.microphones)) {
    app.sources.microphones = std::move(list);
    request_redraw(app);
  }
  // Runs for an unchanged list too, since the wish for a probe also depends on focus, the picker
  // and takes.
  start_mic_info(app);
}

void start_mic_info(AppState& app) {
  const auto key = selected_input_key(app);
  if (!key) return;
  if (app.settings.mic_on && !app.sources.mic_channels.contains(*key)) {
    (void)run_on_worker(
        app, [key = *key](CapturePort& capture) { return capture.mic_info(key); },
        [](AppState& a, MicInfo info) { on_mic_info(a, std::move(info)); });
    return;
  }
  start_input_probe(app);
}

void on_mic_info(AppState& app, MicInfo info) {
  // A failed answer stores nothing, so a later start_mic_info asks again. Going straight to the
  // probe below, and not back through start_mic_info, keeps a failure from repeating itself at
  // once.
  if (info.ok) app.sources.mic_channels.insert_or_assign(info.id, info.channels);
  start_input_probe(app);
  request_redraw(app);
}

void stop_input_probe(AppState& app) {
  // Replacing the slot also forgets the input's key, so start_input_probe won't take the old probe
  // for a current one. Clearing the reading time makes the next probe's meters be read without
  // delay.
  app.sources.probe = ProbeSlot{};
  app.sources.meters_read_at.reset();
  app.sources.input_level = 0;
  app.sources.input_loud_at.reset();
  app.sources.input_quiet_since.reset();
}

void start_input_probe(AppState& app) {
  const auto key = selected_input_key(app);
  // An input with more than two channels and no stored pair is probed even with the picker closed,
  // so that its sounding channels can be found.
  const bool needs_pair =
      key && selected_mic_channels(app).first && !app.settings.input_pairs.contains(*key);
  const bool wanted = key && app.settings.mic_on && !app.record.take && !app.record.pending_take &&
                      app.main_window_focused && (app.surfaces.source_picker_open || needs_pair);
  // The same input keeps its probe. This also covers one that is still opening, because the key is
  // stored before the worker answers.
  if (wanted && app.sources.probe.current_id == key) return;
  // Stops before testing `wanted`, so an unwanted probe and one for another input both end here.
  stop_input_probe(app);
  if (!wanted) return;
  app.sources.probe.current_id = key;
  (void)run_on_worker(
      app, [key = *key](CapturePort& capture) { return capture.open_probe(key); },
      [](AppState& a, ProbeResult result) { on_probe_result(a.sources.probe, std::move(result)); });
}

void refresh_sources(AppState& app) {
  // Set before the port is checked, because source_picker_step reads the time afterwards even when
  // there is no capture port.
  app.sources.sessions_refreshed_at = app.ports.clock->now();
  if (!app.ports.capture) return;
  std::vector<AudioSession> list = app.ports.capture->audio_sessions();
  if (same_sessions(list, app.sources.audio_sessions)) return;
  app.sources.audio_sessions = std::move(list);
  request_redraw(app);
}

std::optional<platform::Instant> input_probe_step(AppState& app, platform::Instant now) {
  // A take always ends the probe: it is looked at during one while it still runs.
  if (!app.record.take || app.sources.probe.current_id) start_input_probe(app);
  if (!app.sources.probe.probe) return std::nullopt;
  const auto& read_at = app.sources.meters_read_at;
  if (!read_at || now - *read_at >= kMeterPeriod) read_meters(app, now);
  // The time is present here: either it was already set or read_meters has just set it.
  return *app.sources.meters_read_at + kMeterPeriod;
}

std::optional<platform::Instant> source_picker_step(AppState& app, platform::Instant now) {
  if (!app.surfaces.source_picker_open) return std::nullopt;
  const auto& at = app.sources.sessions_refreshed_at;
  // Lists refreshed at 5.0 s are left alone at 5.4 s, and the answer is 6.0 s. Reopening the
  // picker after a longer pause refreshes them at once.
  if (!at || now - *at >= kPickerRefresh) {
    refresh_sources(app);
    start_mic_listing(app);
  }
  return *app.sources.sessions_refreshed_at + kPickerRefresh;
}

}  // namespace zib
