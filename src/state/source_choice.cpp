/*
 * Works out from the settings and the listed inputs which input and channel pair a take would
 * record, and the text that names the source. The selected key leads to the channel count, and the
 * count decides whether a pair applies at all. Nothing here changes the application's state.
 */
#include "state/source_choice.h"

#include <algorithm>

#include "state/app_state.h"

namespace zib {

std::optional<std::string> selected_input_key(const AppState& app) {
  // A stored device wins even when it isn't among the listed inputs.
  if (app.settings.mic_device) return app.settings.mic_device;
  if (!app.sources.microphones.empty()) return app.sources.microphones.front().id;
  return std::nullopt;
}

std::pair<bool, std::uint32_t> selected_mic_channels(const AppState& app) {
  const auto key = selected_input_key(app);
  if (!key) return {false, 0};
  const auto it = app.sources.mic_channels.find(*key);
  // An unknown count gives the same answer as no input, so no pair is chosen until the count is
  // known.
  if (it == app.sources.mic_channels.end()) return {false, 0};
  return {it->second > 2, it->second};
}

std::optional<InputPair> selected_input_pair(const AppState& app) {
  if (!selected_mic_channels(app).first) return std::nullopt;
  const auto key = selected_input_key(app);
  if (auto it = app.settings.input_pairs.find(*key); it != app.settings.input_pairs.end()) {
    // Clamped before the cast, since a negative number would turn into a huge channel index: a
    // stored (-1, 1) becomes channel 0, single.
    return InputPair{static_cast<std::uint64_t>(std::max<std::int64_t>(it->second.first, 0)),
                     it->second.second == 1};
  }
  if (!app.sources.pair_candidates.empty()) return app.sources.pair_candidates.front();
  return std::nullopt;
}

std::vector<InputPair> input_pairs_for(std::uint32_t channels) {
  std::vector<InputPair> pairs;
  // Five channels give 0, 2 and 4, the last one single because 4 + 1 reaches 5. The 64-bit counter
  // can't wrap near the largest 32-bit count.
  for (std::uint64_t first = 0; first < channels; first += 2)
    pairs.push_back({first, first + 1 >= channels});
  return pairs;
}

std::string selected_mic_label(const AppState& app) {
  std::vector<Microphone> listed;
  const std::vector<Microphone>* mics = &app.sources.microphones;
  if (mics->empty() && app.ports.capture) {
    listed = app.ports.capture->microphones();  // for this call only, never stored
    mics = &listed;
  }
  if (app.settings.mic_device) {
    for (const Microphone& m : *mics)
      if (m.id == *app.settings.mic_device) return m.name;
  }
  if (!mics->empty()) return mics->front().name;
  return "Mic";
}

std::string source_label(const AppState& app) {
  const Settings& s = app.settings;
  const std::string app_text =
      s.source_name && s.source_bundle_id ? *s.source_name : std::string("All audio");
  std::string label;
  if (s.mac_sound_on && s.mic_on) {
    label = app_text + " + " + selected_mic_label(app);
  } else if (s.mic_on) {
    label = selected_mic_label(app);
  } else {
    label = app_text;
  }
  // The pair comes from the running take's request, so changing the settings meanwhile doesn't
  // alter it in the label.
  if (app.record.take && app.record.take->request.pair) {
    const InputPair& pair = *app.record.take->request.pair;
    label += " · " + pair_label(pair.first, pair.single);
  }
  return label;
}

}  // namespace zib
