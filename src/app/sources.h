// What a take records, chosen in the source picker and kept in the settings:
// the computer's sound (all of it or one application's), an input with the
// pair of its channels, or both. Also the UI thread's lists of inputs and of
// applications playing sound, kept current while they matter, and the input
// probe that meters the chosen input.
#pragma once

#include <optional>
#include <vector>

#include "capture/input_list.h"
#include "state/app_state.h"
#include "state/source_choice.h"
#include "ui/ui_element.h"

namespace zib {

// Writes settings.json; a failure is logged.
void save_settings_logged(AppState& app);

// A click on a row of the source picker: MacPart and InputsPart switch the
// computer's sound and the input (one of them always stays on), AllMacAudio
// and App(identity) choose what of the computer's sound is recorded,
// Input(device id) chooses the input. Other elements do nothing.
void choose_source(AppState& app, const UiElement& element);
// The InputPair control: the selected input's next pair of channels.
void pair_inputs(AppState& app);
// The TrySong control: plays the demo song and records it.
void try_demo_song(AppState& app);
// The first-run screen's button ("Let's go"): the screen closes shortly after.
void press_first_run_button(AppState& app);

// The list of inputs, listed again on a worker (at most one at a time).
void start_mic_listing(AppState& app);
void on_mic_list(AppState& app, std::vector<Microphone> list);
// The selected input's channel count, asked on a worker when it is not known.
void start_mic_info(AppState& app);
void on_mic_info(AppState& app, MicInfo info);
// Starts, keeps or stops the probe as the state asks for.
void start_input_probe(AppState& app);
void stop_input_probe(AppState& app);
// The applications playing sound, listed now.
void refresh_sources(AppState& app);

// The idle tick's source steps, each returning when to look again: the probe
// and its meters; the picker's lists, once a second while it is open.
std::optional<platform::Instant> input_probe_step(AppState& app, platform::Instant now);
std::optional<platform::Instant> source_picker_step(AppState& app, platform::Instant now);

}  // namespace zib
