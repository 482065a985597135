// The renders behind every hand-out of a clip (copy, save, share, file manager,
// drag-out): each is named by a `RenderKey` (the clip's id and a digest of its
// whole record, the export format, the quality and the gain), at most one runs
// per key, the finished one of each clip is remembered so that a second
// hand-out of an unchanged clip is instant, and the render folders on disk are
// kept tidy. A render handed to another program is marked kept and moved out of
// the cache folder, so the receiver can still read it after the cache moved on.
//
// Everything here runs on the UI thread; render threads share only the
// progress, cancel and running cells.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "export/export_format.h"
#include "model/recording.h"
#include "model/settings.h"
#include "platform/event_loop.h"

namespace zib {

namespace fs = std::filesystem;

namespace handout {
struct Copy {};
struct Save {};
struct SaveWithChords {
  std::vector<std::uint8_t> midi;  // the clip's chords as a Standard MIDI File
};
struct Share {
  std::uint32_t service = 0;  // the sharing row that was chosen
};
struct ShowInExplorer {};
struct Drag {
  std::size_t clip_index = 0;
};
}  // namespace handout

// What to do with a clip's render once it exists.
using HandOutRequest = std::variant<handout::Copy, handout::Save, handout::SaveWithChords,
                                    handout::Share, handout::ShowInExplorer, handout::Drag>;

struct RenderKey {
  std::string clip_id;
  std::uint64_t digest = 0;
  bool operator==(const RenderKey&) const = default;
  auto operator<=>(const RenderKey&) const = default;
};

struct CachedRender {
  RenderKey key;
  fs::path file;
};

struct RenderInFlight {
  fs::path folder;
  std::shared_ptr<std::atomic<std::uint32_t>> progress =
      std::make_shared<std::atomic<std::uint32_t>>(0);  // ten-thousandths
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
};

struct RenderCache {
  fs::path exports_folder;
  fs::path handed_out_folder;
  std::map<std::string, CachedRender> cached;  // by clip id
  std::map<RenderKey, RenderInFlight> in_flight;
  std::map<std::string, RenderKey> latest;  // the render last started per clip
  // Render threads running; quitting waits for 0.
  std::shared_ptr<std::atomic<std::uint32_t>> running =
      std::make_shared<std::atomic<std::uint32_t>>(0);
};

// The one request waiting for a render (a newer request replaces it).
struct PendingHandOut {
  RenderKey key;
  std::string clip_id;
  HandOutRequest request;
  platform::Instant requested_at;
};

// The idle tick's pre-render of the selected clip.
struct PreRenderState {
  std::optional<std::string> kept_for;  // the clip the cache holds renders for
  std::optional<RenderKey> last_key;
  platform::Instant key_seen_at{};
  bool done = false;
  std::optional<platform::Instant> last_check;
};

// Set when a render a request had waited for (0.3 s or more) produced its file;
// the painting shows a short finishing effect on that clip's Export control.
struct RenderDoneMark {
  platform::Instant at{};
  std::optional<std::string> clip_id;
};

// Everything of the hand-out the `AppState` holds.
struct HandOutState {
  RenderCache cache;
  std::optional<PendingHandOut> pending;
  PreRenderState pre_render;
  RenderDoneMark done_mark;
  // A drag-out: the left button that began it is still down; the clip whose
  // render became ready while it was (the next pointer move drags it out).
  bool drag_out_started = false;
  std::optional<std::size_t> drag_out_armed;
};

// The export format and quality the settings choose.
ExportFormat export_format_from_settings(const Settings& settings);
bool studio_from_settings(const Settings& settings);

// The digest input: the record's compact JSON, 0xFF, the format name, 0xFF, the
// studio byte and the f32 gain (little-endian).
std::string render_key_bytes(const Recording& clip, ExportFormat format, bool studio,
                             bool normalize);
RenderKey render_cache_key(const Recording& clip, ExportFormat format, bool studio, bool normalize);

// The cached file of the key's clip when its key matches and the file exists.
std::optional<fs::path> cached_render(const RenderCache& cache, const RenderKey& key);
bool render_in_flight(const RenderCache& cache, const RenderKey& key);

// A fresh render folder name: the wall time in nanoseconds (hex) and the low
// byte of a process-wide counter as two hex digits.
std::string next_render_folder_name(double wall_seconds);

// Whether a clip id may become a path component of the cache's folders; an id
// that is not of the id form never reaches the disk (logged once per use).
bool clip_id_usable_on_disk(std::string_view clip_id);

// The folders in use: every in-flight render folder, every cached file's
// folder, and `also` (may be empty).
std::vector<fs::path> live_handout_paths(const RenderCache& cache, const fs::path& also);

// Deletes every unkept render folder and dot-file of one clip's folder, except
// the live ones; other files stay. Errors are ignored.
void sweep_handout_cache(const fs::path& exports_folder, std::string_view clip_id,
                         const std::vector<fs::path>& live);

// Deletes the folder with everything in it unless it holds ".kept".
void remove_unkept_handout(const fs::path& folder);

// Marks a render handed out (".kept") and moves its folder from Exports to
// Handed Out, updating the cache's paths; returns where the file now is.
fs::path mark_handout_kept(RenderCache& cache, const fs::path& file);

// Forgets every render of clips other than `keep` (cancelling those in flight
// and deleting unkept cached folders).
void keep_only_clip(RenderCache& cache, std::string_view keep);

// Forgets every render of one clip (deleted) and sweeps its folder.
void forget_clip_renders(RenderCache& cache, std::string_view clip_id);

// Sets every cancel flag and empties `in_flight` (quitting).
void cancel_all_renders(RenderCache& cache);

// The `format` of usage events for a handed-out file: "aiff" for .aiff and
// .aif, "mp3", "m4a", and "wav" for everything else.
std::string export_format_name(const fs::path& file);

// Once per start: the first start of this layout marks every render folder kept
// and writes ".cache-v2"; later starts sweep every clip folder with no live ones.
void tidy_render_folders_at_start(const fs::path& exports_folder);

}  // namespace zib
