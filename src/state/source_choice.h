// What the settings and the UI's picture of the inputs say a take records: the
// selected input, its channel count and pair, and the source button's text
// (also what the tray menu and the screen reader read).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/mic_input.h"

namespace zib {

struct AppState;

// `micDevice` when set, else the first listed input's id; none without either.
std::optional<std::string> selected_input_key(const AppState& app);
// Whether the selected input is known to have more than two channels, and its count.
std::pair<bool, std::uint32_t> selected_mic_channels(const AppState& app);
// The pair of the selected input's channels a take records: the stored one,
// else the first candidate that carries signal; none for inputs of two
// channels or fewer.
std::optional<InputPair> selected_input_pair(const AppState& app);
// The pairs of an input of `channels` channels: from 0, 2, 4, ...; the last
// one single when the count is odd.
std::vector<InputPair> input_pairs_for(std::uint32_t channels);

// The selected input's display name, "Mic" when there is none.
std::string selected_mic_label(const AppState& app);
std::string source_label(const AppState& app);

}  // namespace zib
