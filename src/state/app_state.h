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
#include <string>
#include <vector>

#include "model/library.h"
#include "model/settings.h"
#include "platform/event_loop.h"
#include "platform/window.h"
#include "state/app_event.h"
#include "state/ports.h"
#include "text/text.h"
#include "usage/upload.h"
#include "usage/usage.h"

namespace zib {

class AnalysisQueue;

// The monotonic instant the process started at; `main` forces it first thing.
platform::Instant process_start_instant();

// The main window before a frame builder exists draws this colour (#141414).
inline constexpr Rgba window_background{0x14 / 255.0f, 0x14 / 255.0f, 0x14 / 255.0f, 1.0f};

// The first-run stage at which the main view shows.
inline constexpr int first_run_main_view = 2;

// An error alert handed to the UI thread (`show_error_alert`), waiting for the
// alert popup to queue and show it.
struct ErrorAlert {
  std::string title, body;
};

// Shared with the frame-pacing thread: its generation (a new one ends the
// running thread) and whether a posted tick still waits for the UI thread.
struct FrameTicks {
  std::atomic<std::uint64_t> generation{0};
  std::atomic<bool> tick_in_flight{false};
};

struct RenderInFlight {
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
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
  double upload_interval = 60.0;
  std::optional<UploadInFlight> upload_in_flight;

  // Renders (the export side fills these; quit cancels and waits for them).
  std::map<std::string, RenderInFlight> renders_in_flight;
  std::shared_ptr<std::atomic<int>> renders_running = std::make_shared<std::atomic<int>>(0);

  // Alerts raised on any thread, in the order raised.
  std::deque<ErrorAlert> pending_error_alerts;

  // Windows.
  std::unique_ptr<platform::Window> main_window;
  int first_run_stage = first_run_main_view;
  std::uint32_t modifiers = 0;
  double pointer_x = 0, pointer_y = 0;  // logical pixels over the main window
  // Files from outside: the paths under the pointer during a drag, the drop
  // hint (importable audio files among them) and the dropped paths waiting for
  // the idle tick to import them.
  std::vector<std::string> hovered_files;
  std::optional<std::size_t> drop_hint;
  std::vector<std::string> dropped_files;
  double list_scroll = 0;   // the clip list's scroll offset, logical pixels, never negative
  double main_scale = 2.0;  // as the last redraw stored it
  double refresh_hz = 0;    // the main window's display, 0 when unknown

  // Desktop and window flags, as the UI thread last saw them.
  bool high_contrast_on = false;
  bool main_window_focused = false;
  bool normalize_volume_flag = false;

  // Frames.
  std::shared_ptr<FrameTicks> frame_ticks = std::make_shared<FrameTicks>();
  std::optional<platform::Instant> frame_tick_time;
  std::array<std::optional<platform::Instant>, 20> animation_starts{};
  bool keep_animating = false;
  bool frame_pacing_on = false;
  bool first_frame_logged = false;
  std::uint64_t main_render_id = 0;  // the renderer's id of the main window

  // Start and end.
  platform::Instant started_at;
  bool first_start_done = false;
  bool quit_done = false;
};

}  // namespace zib
