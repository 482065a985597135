/*
 * Copies the state behind the menus, panels and toasts into the frame view, and decides whether
 * any of them needs continuous frames. sample_surfaces is the entry point; with the picker open
 * and no take active it goes through sample_picker to sample_levels. The loud and quiet times and
 * the row menu's y live in app.surface_memory, since they must last from one frame to the next.
 * The view's `now` has to be set beforehand, because level timing and toast expiry are both
 * measured against it.
 */
#include "draw/surface_view.h"

#include <algorithm>

#include "capture/mic_input.h"
#include "state/app_state.h"

namespace zib {

namespace {

std::optional<std::string> shown_text(const std::optional<Toast>& slot, platform::Instant now) {
  // The end time is exclusive: at exactly `until` the text is already gone.
  if (slot && now < slot->until) return slot->text;
  return std::nullopt;
}

// The loudest channel of the running probe, when it meters `input_id`.
std::optional<float> probe_level(const SourceState& sources, const std::string& input_id) {
  const ProbeSlot& slot = sources.probe;
  // The slot's id must match, so that a probe of one input is not shown as the level of another.
  if (!slot.probe || !slot.probe->meters || slot.current_id != input_id) return std::nullopt;
  const auto channels = std::min<std::size_t>(slot.probe->channels, kMeteredChannels);
  float level = 0;
  for (std::size_t i = 0; i < channels; ++i)
    level = std::max(level, slot.probe->meters->levels[i].load(std::memory_order_relaxed));
  return level;
}

// Two times smooth the raw level. If the last loud sample is at 10.00 s and the next, silent one
// at 10.02 s, `input_heard` holds until 10.60 and `input_quiet` starts at 10.52, so both are true
// for a moment. A single loud sample clears `quiet_since`, so the half second of quiet has to be
// unbroken.
void sample_levels(AppState& app, FrameView& v, const std::string& input_id) {
  SurfaceMemory& m = app.surface_memory;
  const std::optional<float> level = probe_level(app.sources, input_id);
  if (!level) {
    // With no level to read, both times are dropped, so a later probe starts its timing afresh.
    m.loud_at.reset();
    m.quiet_since.reset();
    return;
  }
  if (*level >= kHeardLevel) {
    m.loud_at = v.now;
    m.quiet_since.reset();
  } else if (!m.quiet_since) {
    // Set only on the first silent sample; renewing it each frame would keep the half second from
    // ever elapsing.
    m.quiet_since = v.now;
  }
  v.input_level = *level;
  v.input_heard = m.loud_at && elapsed_s(*m.loud_at, v.now) < 0.6;
  v.input_quiet = m.quiet_since && elapsed_s(*m.quiet_since, v.now) >= 0.5;
}

void sample_picker(AppState& app, FrameView& v) {
  std::vector<SourceAppEntry> apps;
  for (const AudioSession& s : app.sources.audio_sessions)
    apps.push_back({s.name, s.key, s.playing});
  v.sources = std::move(apps);
  v.inputs.clear();
  for (const Microphone& m : app.sources.microphones) {
    InputEntry& entry = v.inputs.emplace_back();
    entry.name = m.name;
    entry.id = m.id;
  }
  const std::optional<std::string>& device = app.settings.mic_device;
  const bool listed = device && std::any_of(v.inputs.begin(), v.inputs.end(),
                                            [&](const InputEntry& e) { return e.id == *device; });
  // A saved device that is not among the current inputs counts as no choice, and the first input
  // then stands in for the label and the level. The setting itself stays as it is.
  v.chosen_input = listed ? device : std::nullopt;
  // front() below needs at least one input.
  if (v.inputs.empty()) return;
  const std::string& selected = v.chosen_input ? *v.chosen_input : v.inputs.front().id;
  if (auto pair = input_pair_text(app, selected)) {
    v.input_pair_label = pair->first;
    v.input_pair_known = pair->second;
  }
  sample_levels(app, v, selected);
}

}  // namespace

std::optional<std::pair<std::string, bool>> input_pair_text(const AppState& app,
                                                            const std::string& input_id) {
  const auto channels = app.sources.mic_channels.find(input_id);
  // An input whose channel count is not known yet is treated like one with two channels or fewer:
  // no label.
  if (channels == app.sources.mic_channels.end() || channels->second <= 2) return std::nullopt;
  const auto stored = app.settings.input_pairs.find(input_id);
  if (stored == app.settings.input_pairs.end())
    return std::pair{std::string("Listening\u2026"), false};
  // A negative stored channel is raised to 0 first, since converting it to unsigned would wrap to
  // a huge number.
  const auto first = std::uint64_t(std::max<std::int64_t>(stored->second.first, 0));
  return std::pair{pair_label(first, stored->second.second != 0), true};
}

bool surfaces_animate(const AppState& app, platform::Instant now) {
  if (app.first_run_screen) {
    // Without a system port animations count as on. With animations off, the first-run screen asks
    // for frames only in the 0.4 s after a step change.
    const bool animations_on = !app.ports.system || app.ports.system->animations_enabled();
    const auto& changed = app.first_run.step_changed_at;
    return animations_on || (changed && elapsed_s(*changed, now) < 0.4);
  }
  const OpenSurfaces& s = app.surfaces;
  if (s.settings_open && s.shortcut_capture) return true;
  if (!s.source_picker_open) return false;
  const auto& sessions = app.sources.audio_sessions;
  return app.sources.probe.probe.has_value() ||
         std::any_of(sessions.begin(), sessions.end(),
                     [](const AudioSession& a) { return a.playing; });
}

void sample_surfaces(AppState& app, FrameView& v) {
  const OpenSurfaces& s = app.surfaces;
  const bool take_idle = !take_active(app.take);
  if (s.source_picker_open && take_idle) {
    sample_picker(app, v);
  } else {
    // Closing the picker or starting a take forgets the level times, so reopening it does not
    // judge by old sound.
    app.surface_memory.loud_at.reset();
    app.surface_memory.quiet_since.reset();
  }
  v.export_menu_open = s.export_menu_open;
  v.share_menu_open = s.share_menu_open;
  v.clip_menu_at = s.clip_menu;
  // The row menu opens at the pointer on the selected clip's row; the state
  // keeps its x, and the pointer's y when it opened is latched here.
  std::optional<double>& row_y = app.surface_memory.row_menu_y;
  if (s.row_menu) {
    // Latched once per opening, so the menu stays put while the pointer moves; the reset below
    // lets the next opening take a new position.
    if (!row_y) row_y = app.pointer_y;
    v.row_menu_at = {{*s.row_menu, *row_y}};
  } else {
    row_y.reset();
  }
  if (s.settings_open) {
    const Settings& set = app.settings;
    v.settings_panel = FrameView::SettingsPanel{
        s.shortcut_capture,   s.shortcut_message, set.record_shortcut, set.shows_in_menu_bar,
        set.normalize_volume, set.share_usage,    set.export_quality};
  }
  v.focused = s.focused_element;
  if (!app.hovered_files.empty()) v.drop_files = app.drop_hint;
  v.toast_text = shown_text(app.toast_card, v.now);
  // A flash already in the view takes precedence over the stored one.
  if (!v.export_flash) v.export_flash = shown_text(app.export_flash, v.now);
}

}  // namespace zib
