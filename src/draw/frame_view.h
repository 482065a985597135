// The frame view: one sample of the application state per frame, taken before
// anything is drawn, so that every pane of a frame sees the same instant, the
// same playback position, the same hovered element and the same texts. Pane
// painters read this record (and the pane layout beside it), never the state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "draw/clip_view.h"
#include "draw/easing.h"
#include "model/recording.h"
#include "platform/event_loop.h"
#include "state/source_choice.h"  // source_label
#include "ui/ui_element.h"

namespace zib {

struct AppState;

// The geometry every pane of the main view shares (logical px).
struct PaneLayout {
  double width = 0;
  double height_offset = 0;  // window height - 760, negative in lower windows
  double list_width = 325;   // also computed while the list is hidden
  double pane_left = 0;      // the clip pane's left edge
  double clip_view_height = 272;
  bool list_shown = false;
};

PaneLayout pane_layout(double width, double height, bool list_hidden);

// The number of 5-px columns of the clip pane's timeline.
std::uint64_t timeline_columns(const PaneLayout& layout);

// What the trim handles and the chord lane need to know this frame.
struct TransientHints {
  bool on_grid = false;
  std::int64_t grid_line = 0;
  std::optional<double> loop_fade, loop_bounce, copied_flash;
  std::optional<std::pair<double, double>> handout_progress;  // (fraction, opacity)
  std::optional<double> copied_fade, hint_fade;
  std::vector<std::uint8_t> pill_list;  // 0 start handle, 1 end handle
  std::optional<std::string> hint_text;
  double snap_bounce = 0;
  bool loop_on = false;
  bool selecting = false;
};

// Why a selected clip shows the silent-take notice.
struct SilentNotice {
  enum class Kind : std::uint8_t { InputSilent, CannotHear, Silent };
  Kind kind = Kind::Silent;
  std::string source_name;  // for InputSilent: the input the clip was taken from
};

struct SourceAppEntry {
  std::string name, id;
  bool playing = false;  // it makes sound right now
};
struct InputEntry {
  std::string name, id;  // the label shown and the input's identity
  float level = 0;
  std::vector<float> channel_levels;
  bool flag = false;
};

struct FrameView {
  platform::Instant now{};  // the frame's one instant
  // The desktop's high-contrast state and the main window's focus, as the
  // application state holds them.
  bool high_contrast = false;
  bool main_window_focused = false;

  // Selection and playback.
  std::optional<std::size_t> selected;
  bool position_known = false;
  double position_s = 0;
  std::optional<std::pair<double, double>> list_overlay;  // (slide px, opacity)
  bool export_menu_open = false;
  std::size_t export_format_index = 0;
  bool share_menu_open = false;
  std::size_t share_format_index = 0;
  std::optional<std::size_t> hovered_chord, current_chord;
  std::optional<std::pair<double, double>> auditioned_span;  // seconds
  std::vector<double> chip_highlight;
  std::optional<std::string> hovered_row_chord;
  double chord_change = 1;
  TransientHints hints;
  std::optional<std::pair<double, double>> clip_menu_at, row_menu_at;
  std::optional<ClipWindow> zoom_range;
  AnimationValues anim;

  // Recording.
  int take_status = 2;  // 2 idle, 0 requested or not yet delivering, 1 delivering
  std::uint64_t take_count = 0;
  double take_audio_at_s = 0;
  bool demo_song_take = false;
  std::vector<float> live_peaks;
  std::uint64_t live_peaks_first = 0;
  std::optional<std::string> take_notice;
  double take_notice_at_s = 0;
  double take_elapsed_s = 0;
  bool take_paused = false;
  // The live estimate as shown, with the clock times (`clock_s`) at which
  // each value appeared or last changed.
  std::optional<std::int64_t> live_bpm;
  double live_bpm_at_s = 0;
  std::optional<std::string> live_key;
  double live_key_at_s = 0;
  bool animations_off = false;

  // Top bar, search, rename.
  std::string source_label;
  std::string search_text;
  std::size_t search_cursor = 0, search_anchor = 0;
  bool search_focused = false, search_caret_on = false;
  std::optional<std::string> search_preedit;
  std::optional<std::string> rename_text;
  std::size_t rename_index = 0;
  std::optional<std::string> rename_preedit;
  std::size_t rename_cursor = 0, rename_anchor = 0;
  bool rename_caret_on = false;
  std::optional<std::vector<std::size_t>> visible_clips;
  std::optional<std::pair<std::string, std::string>> midi_hints;

  // Source picker.
  std::optional<std::vector<SourceAppEntry>> sources;
  std::vector<InputEntry> inputs;
  std::optional<std::string> source_bundle_id;
  std::optional<std::string> chosen_input;
  std::optional<std::string> input_pair_label;
  bool input_pair_known = false;
  bool input_heard = false;
  float input_level = 0;
  double clock_s = 0;  // seconds since the application started
  bool mac_sound_on = true, mic_on = false, input_quiet = false;

  // Surfaces over the main view. The settings panel's rows, while it is open.
  struct SettingsPanel {
    bool waiting_for_keys = false;
    std::optional<std::string> shortcut_message;
    std::optional<std::string> record_shortcut;
    bool shows_in_tray = true, normalize_volume = false, share_usage = true;
    std::string export_quality;
  };
  std::optional<SettingsPanel> settings_panel;
  std::optional<UiElement> focused;
  // While files are dragged over the window: the audio files among them, when counted.
  std::optional<std::optional<std::size_t>> drop_files;

  // Texts while shown.
  std::optional<std::string> toast_text;
  std::optional<std::string> export_flash;
  std::optional<std::string> handout_percent;
  std::optional<std::string> status_text;

  // Clip and pointer.
  std::optional<SilentNotice> silent_notice;
  std::optional<UiElement> hovered, pressed;
  std::span<const Recording> clips;
  double width = 0, height = 0;
  std::optional<std::span<const float>> peaks;  // the selected clip's, 200 per second
  double list_scroll = 0;
  bool player_exists = false;
  bool auto_trim = true;
  bool normalize_volume = false;
  bool list_hidden = false;
  std::optional<double> navigator_hover_x;
  bool navigator_dragging = false;
  double scale = 1;
};

// The window of newest live peaks a frame copies: enough for the visible columns.
std::uint64_t live_peaks_kept(std::uint64_t columns);

// The `exportFormat` setting as the menus' index: wav 0, mp3 1, aiff 2, m4a 3, else 0.
std::size_t export_format_index(std::string_view format);

// The library indices of the clips the search text lets through, in library
// order; none while the text holds no search terms (every clip shows).
std::optional<std::vector<std::size_t>> visible_clips(const AppState& app);

// The selected clip's peaks through the peaks cache, read from its file once.
const std::vector<float>* selected_clip_peaks(AppState& app, const Recording& clip);

// Samples the state into a frame view (writing only the peaks cache and the
// take's latched times); `animations_on` is the desktop's setting this frame.
FrameView sample_frame_view(AppState& app, const PaneLayout& layout, const TransientHints& hints,
                            platform::Instant now, bool animations_on);

}  // namespace zib
