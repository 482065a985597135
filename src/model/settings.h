// The user's settings: the `Settings` record, its defaults, the reader of
// "settings.json" (a bad value gives the default for its key only) and the
// writer (2-space pretty JSON in a fixed key order, replaced as a whole).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zib {

// First channel and single flag of an input, by input id text.
using InputPairs = std::map<std::string, std::pair<std::int64_t, std::int64_t>, std::less<>>;
// x, y, width, height of the main window.
using MainFrame = std::array<double, 4>;

inline constexpr std::uint32_t kRecordModCtrl = 0x1000;
inline constexpr std::uint32_t kRecordModAlt = 0x800;
inline constexpr std::uint32_t kRecordModShift = 0x200;
inline constexpr std::uint32_t kRecordModWin = 0x100;

struct Settings {
  std::string export_format = "wav";
  bool auto_trim = true;
  bool mic_on = false;
  std::optional<std::string> mic_device;
  bool mac_sound_on = true;
  std::optional<std::string> source_bundle_id;
  std::optional<std::string> source_name;
  bool list_hidden = false;
  bool shows_in_menu_bar = true;
  bool normalize_volume = false;
  std::string export_quality = "standard";
  bool show_in_dock = true;
  std::optional<std::string> show_shortcut;
  std::optional<std::string> record_shortcut = "Ctrl+Alt+R";
  std::uint32_t record_keycode = 15;  // R
  std::uint32_t record_mods = kRecordModCtrl | kRecordModAlt;
  bool share_usage = true;
  std::optional<std::string> save_folder;
  bool completed_first_run = false;
  bool first_run_reached_denied = false;
  std::optional<std::string> export_folder_bookmark;
  InputPairs input_pairs;
  std::optional<MainFrame> main_frame;

  friend bool operator==(const Settings&, const Settings&) = default;
};

Settings default_settings();

// What could be read of the bytes of "settings.json": each key whose value is
// readable keeps it, a bad one keeps its default and is named in `reset`; the
// keys after a point where the text cannot be read on keep their defaults.
struct SettingsRead {
  Settings settings;
  std::vector<std::pair<std::string, Error>> reset;  // key, why
  std::optional<Error> broken;                       // where the text stopped being readable
  bool had_bom = false;       // a UTF-8 byte-order mark stood before the object
  std::size_t keys_read = 0;  // known keys whose values were taken
};
SettingsRead read_settings_text(std::string_view bytes);
// The strict form: any bad value, a byte-order mark or trailing text fails.
Result<Settings> parse_settings(std::string_view bytes);
// The text `save_settings` writes.
std::string settings_json_text(const Settings& settings);
// Writes "settings.json" in the data folder through "settings.json.tmp".
Result<void> save_settings(const Settings& settings, const std::filesystem::path& data_folder);
// Start-up's read: every readable setting of the file, the defaults for the
// rest (missing file: all defaults). Each setting that was reset is logged by
// name, and the file as it was is kept as "settings.unreadable-<secs>.json"
// (moved when nothing of it was readable) before a save can replace it. Then
// the computer's sound is switched on whenever the microphone is off, so a
// take always has a source.
Settings load_settings(const std::filesystem::path& data_folder);

}  // namespace zib
