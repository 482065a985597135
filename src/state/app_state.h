// `AppState`: the application's whole mutable state, owned by the UI thread
// from the end of `new_app` until the process exits (never torn down). Other
// threads get copies and report back through the event-loop proxy. Fields are
// grouped by the subsystem that owns them; later subsystems add their groups.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "analysis/live.h"
#include "capture/app_sessions.h"
#include "capture/demo_song.h"
#include "capture/input_list.h"
#include "capture/mic_input.h"
#include "capture/take_shared.h"
#include "handout/render_cache.h"
#include "model/library.h"
#include "model/settings.h"
#include "platform/audio_host.h"
#include "platform/event_loop.h"
#include "platform/tray.h"
#include "platform/window.h"
#include "player/player.h"
#include "state/app_event.h"
#include "state/edit_state.h"
#include "state/first_run_state.h"
#include "state/pointer_state.h"
#include "state/ports.h"
#include "state/update_state.h"
#include "text/text.h"
#include "ui/text_field.h"
#include "ui/tray_menu_items.h"
#include "ui/ui_element.h"
#include "usage/upload.h"
#include "usage/usage.h"

namespace zib {

class AnalysisQueue;

// The monotonic instant the process started at; `main` forces it first thing.
platform::Instant process_start_instant();

// An error alert handed to the UI thread (`show_error_alert`), waiting for the
// alert popup to queue and show it.
struct ErrorAlert {
  std::string title, body;
};

// A short message shown while now < `until`, in one of the state's three
// slots (a new toast replaces the old one in its slot). A toast card's text
// holds a title and a detail separated by a line feed.
struct Toast {
  std::string text;
  platform::Instant until;
};

// What one alert button runs, once, on the UI thread; it may be empty.
using AlertAction = AppTask;

// One queued popup message with one or two buttons.
struct Alert {
  std::string title, body;
  std::string first_label = "OK";
  std::optional<std::string> second_label;
  AlertAction first_action, second_action;
};

// Shared with the frame-pacing thread: its generation (a new one ends the
// running thread) and whether a posted tick still waits for the UI thread.
struct FrameTicks {
  std::atomic<std::uint64_t> generation{0};
  std::atomic<bool> tick_in_flight{false};
};

// The instants every main-window animation is eased from. The frame builder's
// watches stamp most of them; a few handlers stamp the rest. An empty instant
// (animations off) puts its animation at its end at once.
struct AnimationInstants {
  std::optional<std::size_t> row_hover, row_unhover;  // clip rows
  std::optional<platform::Instant> row_hover_at, row_unhover_at;
  std::optional<UiElement> hover, unhover;
  std::optional<platform::Instant> hover_at, unhover_at;
  std::optional<platform::Instant> toast_card_at, popover_open_at, clip_switch_at;
  std::optional<platform::Instant> take_began_at, take_ended_at, record_release_at;
  std::optional<platform::Instant> snap_at, loop_wrap_at, copied_at, copied_plain_at;
  std::optional<platform::Instant> hint_shown_at;
  bool handles_marked = false;
  std::optional<platform::Instant> handles_marked_at;
  bool loop_flag = false;
  std::optional<platform::Instant> loop_toggled_at;
  // The clip that New clip or a finished take added last, and when.
  std::optional<std::pair<std::string, std::optional<platform::Instant>>> new_clip_at, take_clip_at;
  std::optional<platform::Instant> list_toggled_at;
};

// What the frame builder compared against in the previous frame.
struct FrameWatchMemory {
  std::optional<platform::Instant> last_frame_now;  // frames never go back in time
  std::optional<std::string> toast_text;
  bool popover_open = false;
  std::optional<std::string> switch_clip_id, loop_clip_id;
  bool take_running = false;
  std::optional<UiElement> hovered;
  std::optional<std::size_t> hovered_row;
  bool record_pressed = false;
  bool copied_showing = false;
  bool hint_showing = false;
  std::optional<std::int64_t> snap_line;  // the beat line a dragged trim edge sits on
  bool player_existed = false;
  double last_position_s = 0;
  // The live estimate as last shown, with the clock times (seconds since
  // start) at which each value appeared or changed.
  std::optional<std::int64_t> live_bpm;
  double live_bpm_at_s = 0;
  std::optional<std::string> live_key;
  double live_key_at_s = 0;
};

// Where a take stands, as the main window sees it.
enum class TakePhase { starting, delivering_audio, idle };

// The take slot as the main window sees it: the phase, the running take's
// published state and the recorded times the frame builder latches once.
struct TakeSlot {
  TakePhase phase = TakePhase::idle;
  bool requested = false;  // Record pressed, the take not yet starting
  std::shared_ptr<TakeShared> shared;
  platform::Instant started_at{};
  std::optional<platform::Instant> paused_at;
  double paused_total_s = 0;
  bool demo_song = false;
  double take_audio_at_s = 0;
  bool notice_latched = false;
  double take_notice_at_s = 0;
  std::shared_ptr<LiveEstimate> live;  // the live tempo and key of the running take
};

// Whether a take runs or is starting (Record was pressed and not yet undone).
inline bool take_active(const TakeSlot& take) {
  return take.phase != TakePhase::idle || take.requested;
}
// The recorded time of the take in seconds: from its start to now (or to the
// pause), without the paused spans; 0 for a take not yet started.
double take_elapsed_s(const TakeSlot& take, platform::Instant now);

// What the list and clip panes show beyond the library and the take.
struct PaneState {
  TextField search_field;
  bool search_focused = false;
  std::optional<std::size_t> rename_index;  // the row whose title is being edited
  TextField rename_field;
  bool player_exists = false;
  std::optional<double> play_position_s;  // seconds into the selected clip
  // The selected clip's zoom window (start and end fractions); none unzoomed.
  std::optional<std::pair<double, double>> zoom_range;
  bool list_overlay_open = false;  // the list card of narrow windows
};

// What is open over the main view, and where the keyboard focus is.
struct OpenSurfaces {
  bool source_picker_open = false, export_menu_open = false, share_menu_open = false;
  bool settings_open = false;
  std::optional<std::pair<double, double>> clip_menu;  // where the clip's menu opened
  std::optional<double> row_menu;                      // the x the row menu opened at
  bool shortcut_capture = false;                       // the Record shortcut row waits for keys
  std::optional<std::string> shortcut_message;
  std::optional<UiElement> focused_element;
};

// The UI thread's picture of what can be recorded: the inputs, their channel
// counts, the probe metering the chosen one and the applications playing sound.
struct SourceState {
  std::vector<Microphone> microphones;
  bool mic_listing = false;
  std::map<std::string, std::uint32_t> mic_channels;
  ProbeSlot probe;
  std::vector<InputPair> pair_candidates;
  std::vector<AudioSession> audio_sessions;
  std::optional<platform::Instant> sessions_refreshed_at;
  // The probe's meters as the idle tick last read them: when, and the level
  // of the chosen channels with the instants it was last loud and went quiet.
  std::optional<platform::Instant> meters_read_at;
  float input_level = 0;
  std::optional<platform::Instant> input_loud_at, input_quiet_since;
};

// A take asked of the capture thread that has not answered yet.
struct PendingTake {
  TakeRequest request;
  platform::Instant requested_at;
};

// The running take with what the UI keeps beside it until the take ends.
struct RunningTake {
  std::unique_ptr<TakeHandle> handle;
  TakeRequest request;      // what it records: application, input, pair, computer sound
  double start_unix_s = 0;  // when it started, for the clip's creation time
  std::shared_ptr<std::atomic<bool>> others_playing;  // an application was heard playing
  platform::Instant requested_at{};                   // when Record was pressed for it
  bool first_audio_noted = false;
  bool song_take = false;
  std::optional<SongPlayback> song;  // the demo song's playback it records
};

// The record machinery: idle, the demo song starting, a take starting (a
// request pending) or running; never a request and a take at once.
struct RecordState {
  std::optional<RunningTake> take;
  std::optional<PendingTake> pending_take;
  // How the next take is started ("window", "menubar", "shortcut"); taken and
  // put back to "window" by every press. `take_how` is the running take's.
  std::string next_take_how = "window", take_how = "window";
  bool song_take = false;      // the pending take records the demo song
  bool song_starting = false;  // the demo song's player is being started
  std::optional<SongPlayback> song_playback;
};

// Dropped audio files waiting to be imported one at a time, and what the
// batch (every file queued since the last summary) has gone through so far.
struct ImportState {
  std::deque<std::filesystem::path> import_queue;
  bool importing = false;  // an import thread runs
  std::size_t import_batch_count = 0;
  std::optional<std::size_t> drop_cut;  // audio files of a drop cut to its first 50
  std::vector<std::string> unreadable_files, no_space_files;  // display names
  std::optional<std::string> last_import_id;  // the next clip of the batch goes after it
};

// The alert popup's pointer state and the buttons of its last painted card.
struct AlertPopupState {
  std::optional<UiElement> hovered, pressed;
  std::vector<HitRegion> regions;
  std::uint64_t render_id = 0;  // the renderer's id of the popup window
};

// Playback as the UI thread keeps it: the player, the load in flight and what
// the next Play, chord click or double click compares against.
struct PlaybackSlot {
  std::unique_ptr<Player> player;             // dropping it stops the sound
  std::optional<std::uint64_t> pending_load;  // the generation whose load is awaited
  std::uint64_t load_counter = 0;
  std::optional<double> paused_at;                              // seconds where Play resumes
  std::optional<std::size_t> playing_chord;                     // the chord whose span plays
  std::optional<std::pair<double, double>> pending_loop_range;  // seconds, for the next player
  struct Cache {
    std::string clip_id;
    std::shared_ptr<const PlayerAudio> audio;
    double file_rate = 0;
  };
  std::optional<Cache> player_cache;  // the last opened clip's audio
  std::set<std::string> looping_clips;
  struct ChordClick {
    platform::Instant at;
    std::size_t chord = 0;
    std::uint64_t token = 0;
  };
  std::optional<ChordClick> pending_chord_click;
  std::uint64_t chord_click_counter = 0;
  std::optional<std::pair<std::size_t, platform::Instant>> last_row_click;
  std::optional<platform::Instant> last_play_press;
  // The half-second stall and output check while a player exists.
  PlaybackWatch watch;
  std::optional<platform::Instant> next_watch_at;
  platform::AudioHost* audio_host = nullptr;  // none: the system's sound server
};

// The element behind each element node of the main window's last tree, in
// reading order; screen-reader actions name nodes by id.
using A11yNodeTable = std::vector<std::pair<std::uint64_t, UiElement>>;

// The windows' accessibility bridges and what was last handed to them.
struct A11yState {
  // The main window's, the alert popup's and the update window's bridges.
  std::unique_ptr<platform::A11yAdapter> main_adapter, popup_adapter, update_adapter;
  A11yNodeTable nodes;
  std::optional<std::uint64_t> focus;  // set by screen-reader clicks and focus requests
  std::optional<platform::A11yTree> main_sent, popup_sent, update_sent;
};

// The notification-area icon and its menu popup, with what they last showed.
struct TrayState {
  // `tray_icon`: none while the setting is off or the desktop has no tray.
  std::unique_ptr<platform::TrayIcon> icon;
  bool shown_recording = false;
  std::string shown_tooltip;
  bool no_tray_logged = false;
  // The menu: open by a click on the icon; its window, made at the first click.
  bool menu_open = false;
  std::unique_ptr<platform::Window> popup;
  std::uint64_t render_id = 0;  // the renderer's id of the popup window
  // Which of our windows had the keyboard before the menu opened, and whether
  // the menu has it now.
  std::optional<platform::WindowId> prev_foreground;
  bool popup_focused = false;
  // The menu lost the keyboard during the last batch of events; it closes at
  // the idle turn unless the keyboard came straight back.
  bool focus_loss_pending = false;
  std::optional<TrayAction> hovered;
  std::vector<TrayMenuRegion> regions;      // of the last painted menu
  std::vector<platform::Tooltip> tooltips;  // last handed to the popup
  // An update check asked for from the menu is running.
  bool update_check_requested = false;
};

struct AppState {
  Ports ports;
  platform::EventProxy proxy;

  // Persistent data.
  std::filesystem::path data_dir;
  Settings settings;
  ClipLibrary library;
  LibrarySaveState library_save;  // holds `library_save_deadline`
  // False when "library.json" exists but could not be set aside: saving would
  // replace the only copy of the user's list.
  bool library_writable = true;
  std::optional<std::size_t> selected;
  Stats usage;
  // The sending end of the analysis queue, made by the first queued clip.
  std::shared_ptr<AnalysisQueue> analysis_queue;

  // Text: the font set (system fonts and the embedded font) and layout cache.
  std::unique_ptr<TextEngine> text;

  // Usage upload (the idle tick drives it).
  std::string usage_endpoint;  // empty: nothing is uploaded
  std::optional<platform::Instant> next_upload_at;
  double upload_interval = 60.0;  // seconds
  std::optional<UploadInFlight> upload_in_flight;

  // Renders behind copy, save, share, the file manager and drag-out (quit
  // cancels and waits for them).
  HandOutState handout;

  // Alerts raised on any thread, in the order raised.
  std::deque<ErrorAlert> pending_error_alerts;
  // The queued alerts; the front one shows in `alert_window`.
  std::deque<Alert> alert_queue;
  std::unique_ptr<platform::Window> alert_window;
  AlertPopupState alert_popup;

  // Toast slots: the card at the bottom of the main window, the text shown on
  // the Export control and the hint near the pointer.
  std::optional<Toast> toast_card, export_flash, drag_hint;
  // The text an input method is composing into the focused field.
  std::optional<std::string> ime_preedit;

  // Windows.
  std::unique_ptr<platform::Window> main_window;
  // The first-run screen shows instead of the main view; its step (0 "Allow
  // audio recording", 1 "Open System Settings", 2 "Let's go"); its button was
  // pressed and the screen becomes the main view shortly.
  bool first_run_screen = false;
  int first_run_step = 2;
  bool first_run_finishing = false;
  FirstRunState first_run;
  std::uint32_t modifiers = 0;
  double pointer_x = 0, pointer_y = 0;  // logical pixels over the main window
  // Files from outside: the paths under the pointer during a drag, the drop
  // hint (importable audio files among them) and the dropped paths waiting for
  // the idle tick to import them.
  std::vector<std::string> hovered_files;
  std::optional<std::size_t> drop_hint;
  std::vector<std::string> dropped_files;
  ImportState imports;
  double list_scroll = 0;   // the clip list's scroll offset, logical pixels, never negative
  double main_scale = 2.0;  // as the last redraw stored it
  double refresh_hz = 0;    // the main window's display, 0 when unknown

  // Desktop and window flags, as the UI thread last saw them.
  bool high_contrast_on = false;
  bool main_window_focused = false;
  bool normalize_volume_flag = false;

  // Frames.
  std::optional<UiElement> hovered, pressed;  // under the pointer; held down
  PointerState pointer;
  TakeSlot take;
  PaneState panes;
  ClipViewState clip_view;
  EditHistory history;
  OpenSurfaces surfaces;
  SourceState sources;
  RecordState record;
  PlaybackSlot playback;
  SurfaceMemory surface_memory;
  AnimationInstants anim;
  FrameWatchMemory frame_memory;
  // The selected clips' peaks as read once from their files (an unreadable
  // file is kept as an empty list so it is not read again).
  std::map<std::string, std::vector<float>> peaks_cache;
  std::shared_ptr<FrameTicks> frame_ticks = std::make_shared<FrameTicks>();
  std::optional<platform::Instant> frame_tick_time;
  std::array<std::optional<platform::Instant>, 20> animation_starts{};
  bool keep_animating = false;
  bool frame_pacing_on = false;
  bool first_frame_logged = false;
  std::uint64_t main_render_id = 0;  // the renderer's id of the main window
  // The last frame's regions (hit tests, hover, focus) and the tooltips last
  // handed to the main window.
  std::vector<HitRegion> last_hit_regions;
  std::vector<platform::Tooltip> last_tooltips;
  A11yState a11y;

  // Software updates: the scheduled checks, the update window and the installer.
  UpdateState updates;

  TrayState tray;

  // Start and end.
  platform::Instant started_at;
  bool first_start_done = false;
  bool quit_done = false;
};

// The selected clip, when the selection names one.
inline Recording* selected_recording(AppState& app) {
  if (!app.selected || *app.selected >= app.library.records.size()) return nullptr;
  return &app.library.records[*app.selected];
}
inline const Recording* selected_recording(const AppState& app) {
  return selected_recording(const_cast<AppState&>(app));
}

// The selected clip when edits may touch it: not while a take runs.
inline Recording* editable_recording(AppState& app) {
  return take_active(app.take) ? nullptr : selected_recording(app);
}

}  // namespace zib
