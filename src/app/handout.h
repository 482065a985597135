// Handing a clip's audio out of the application: the requests of Copy, Save,
// Save with chords, Share, "Show in Explorer" and drag-out, the renders they
// wait for (started on "export" threads, cached, pre-rendered for the selected
// clip), the delivery of a finished render with its toasts, alerts, log lines
// and usage events, and the drag of a rendered clip out of the main window.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "export/export_format.h"
#include "handout/render_cache.h"
#include "platform/event_loop.h"
#include "state/app_state.h"

namespace zib {

// What a render thread hands back.
struct FinishedRender {
  RenderKey key;
  std::filesystem::path folder;
  ExportResult result;
};

// Serves a request for the clip at `index`: at once from the cache, else when
// the render it starts (or joins) finishes. Only the newest request waits.
void hand_out_clip(AppState& app, std::size_t index, HandOutRequest request);

// Makes sure a render of the clip in its current state runs; returns its key.
RenderKey start_render(AppState& app, const Recording& clip, ExportFormat format);

// The cache side of a finished render: true when its file is handed on (it is
// the clip's latest render and now cached).
bool accept_render(AppState& app, const RenderKey& key, const std::filesystem::path& folder,
                   const ExportResult& result);

// The UI thread's handling of a finished render: the cache accepts it, then the
// request waiting for exactly this key is served.
void on_export_ready(AppState& app, FinishedRender finished);

// Serves one request with a rendered file, or reports why there is none.
void finish_export_request(AppState& app, HandOutRequest request, const Recording& clip,
                           const ExportResult& render);

// Stores the chosen file's folder as `saveFolder`, saves the settings and shows
// "Saved" on the Export control.
void remember_save_folder(AppState& app, const std::filesystem::path& chosen);

// The idle tick's step: keeps the cache for the selected clip only and
// pre-renders it once its key has stayed the same for 150 ms; returns when to
// look again.
std::optional<platform::Instant> pre_render_step(AppState& app, platform::Instant now);

// A deleted clip's renders are forgotten and its unkept render folders removed.
void forget_deleted_clip_renders(AppState& app, const std::string& clip_id);

// Puts a text on the clipboard; a failure is logged.
void copy_text(AppState& app, std::string_view text);

// Shown when a drag's render is ready after the button that asked for it went up.
inline constexpr std::string_view kDragReadyHint = "Ready. Drag it\u00A0now.";

// Drags the cached render of the clip in `row` out of the main window; does
// nothing when the clip has no cached render (the pointer handling asks for
// one first with a Drag request).
void drag_clip_out(AppState& app, std::size_t row);

}  // namespace zib
