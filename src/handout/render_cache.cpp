/*
 * Tracks finished and running renders in memory and tidies their folders on disk. A render is
 * identified by a hash over the clip, format, quality and gain; lookups compare that key, and
 * folders that nothing refers to are swept per clip. A ".kept" file in a render folder means it
 * was handed out, and `remove_unkept_handout` respects it wherever a render folder would be
 * deleted. The maps in `RenderCache` are used without a lock, so calls on one cache must not
 * overlap.
 */
#include "handout/render_cache.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "export/gain.h"
#include "log/log.h"
#include "model/clip_id.h"
#include "platform/files.h"
#include "render/siphash.h"

namespace zib {

namespace {

std::atomic<std::uint32_t> render_counter{0};

bool exists_quietly(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec) && !ec;
}

bool is_folder(const fs::path& path) {
  std::error_code ec;
  // The link itself is examined, so a link to a folder does not count as a folder and is not swept
  // as one.
  return fs::is_directory(fs::symlink_status(path, ec)) && !ec;
}

void touch(const fs::path& file) {
  // Append mode creates a missing file and leaves the contents of an existing one alone. Failure
  // is ignored.
  std::FILE* f = std::fopen(file.c_str(), "abe");
  if (f) std::fclose(f);
}

// `listed` separates a folder that could not be opened from an empty one. An error midway returns
// the entries read so far.
std::vector<fs::path> list_folder(const fs::path& folder, bool& listed) {
  std::vector<fs::path> entries;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  listed = !ec;
  if (ec) return entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  return entries;
}

std::string lower_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

ExportFormat export_format_from_settings(const Settings& settings) {
  return export_format_from_text(settings.export_format);
}

bool studio_from_settings(const Settings& settings) {
  return is_studio_quality(settings.export_quality);
}

std::string render_key_bytes(const Recording& clip, ExportFormat format, bool studio,
                             bool normalize) {
  std::string bytes;
  write_clip_json(clip, bytes);
  // The byte 0xFF does not occur in UTF-8, so it marks where the clip text and the format text
  // end.
  bytes.push_back('\xFF');
  bytes += export_format_text(format);
  bytes.push_back('\xFF');
  bytes.push_back(studio ? '\x01' : '\x00');
  // The resulting gain goes into the key rather than the `normalize` flag, so switching the
  // setting reuses a render whose gain stays the same. A gain of 1.0 adds the bytes 00 00 80 3F.
  float gain = playback_gain(clip, normalize);
  std::uint32_t bits;
  std::memcpy(&bits, &gain, 4);
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
  return bytes;
}

RenderKey render_cache_key(const Recording& clip, ExportFormat format, bool studio,
                           bool normalize) {
  // The clip id stays readable beside the hash so that entries can be picked out by clip.
  return {clip.id, siphash13(render_key_bytes(clip, format, studio, normalize))};
}

std::optional<fs::path> cached_render(const RenderCache& cache, const RenderKey& key) {
  auto it = cache.cached.find(key.clip_id);
  // There is one cached render per clip, so a clip edited since, or another format, is a miss. The
  // file is checked as well because it may have been deleted from disk.
  if (it == cache.cached.end() || it->second.key != key) return std::nullopt;
  if (!exists_quietly(it->second.file)) return std::nullopt;
  return it->second.file;
}

bool render_in_flight(const RenderCache& cache, const RenderKey& key) {
  return cache.in_flight.contains(key);
}

std::string next_render_folder_name(double wall_seconds) {
  std::uint64_t ns = 0;
  if (wall_seconds > 0 && std::isfinite(wall_seconds)) {
    long double v = static_cast<long double>(wall_seconds) * 1e9L;
    // Capped before the cast, because converting a value beyond 64 bits is undefined.
    ns = v >= 1.8e19L ? UINT64_MAX : static_cast<std::uint64_t>(v);
  }
  std::uint32_t n = render_counter.fetch_add(1) + 1;
  // The counter tells apart renders started at the same clock reading, up to 256 of them. At 1.5
  // seconds the first call in the process gives "59682f0001".
  return fmt::format("{:x}{:02x}", ns, n & 0xFF);
}

bool clip_id_usable_on_disk(std::string_view clip_id) {
  // The id becomes a folder name, so text with separators or ".." must not reach a path.
  if (is_clip_id(clip_id)) return true;
  log_line(fmt::format("[export] a clip id that is not an id stays off the disk: {:?}",
                       std::string(clip_id)));
  return false;
}

// Running renders store their folder, finished ones their file, so the parent is taken for the
// latter. `sweep_handout_cache` compares these paths as written, without resolving them.
std::vector<fs::path> live_handout_paths(const RenderCache& cache, const fs::path& also) {
  std::vector<fs::path> live;
  for (const auto& [key, render] : cache.in_flight) live.push_back(render.folder);
  for (const auto& [id, render] : cache.cached) live.push_back(render.file.parent_path());
  live.push_back(also);
  return live;
}

void remove_unkept_handout(const fs::path& folder) {
  if (exists_quietly(folder / ".kept")) return;
  std::error_code ec;
  fs::remove_all(folder, ec);
}

void sweep_handout_cache(const fs::path& exports_folder, std::string_view clip_id,
                         const std::vector<fs::path>& live) {
  if (!clip_id_usable_on_disk(clip_id)) return;
  bool listed = false;
  for (const fs::path& entry : list_folder(exports_folder / clip_id, listed)) {
    if (std::find(live.begin(), live.end(), entry) != live.end()) continue;
    if (is_folder(entry)) {
      // Unmarked folders go, as do stray files whose names start with a period; other plain files
      // are left alone.
      remove_unkept_handout(entry);
    } else if (entry.filename().string().starts_with(".")) {
      std::error_code ec;
      fs::remove(entry, ec);
    }
  }
}

fs::path mark_handout_kept(RenderCache& cache, const fs::path& file) {
  if (!file.has_parent_path()) return file;
  const fs::path folder = file.parent_path();
  // Marked before the move, so that the folder is protected from sweeps even if the move fails.
  touch(folder / ".kept");
  const fs::path clip_folder = folder.parent_path();
  // Only a render laid out as exports folder / clip id / render folder / file is moved; a file
  // from elsewhere is merely marked where it is.
  if (clip_folder.parent_path() != cache.exports_folder) return file;
  const std::string clip_id = clip_folder.filename().string();
  if (!clip_id_usable_on_disk(clip_id)) return file;
  const fs::path target = cache.handed_out_folder / clip_id / folder.filename();
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  // Never over a folder already there: something else may be reading it.
  if (!ec && !platform::rename_noreplace(folder, target))
    ec = std::make_error_code(std::errc::file_exists);
  if (ec) {
    log_line("[export] a handed-out export stays in the cache, marked kept");
    return file;
  }
  const fs::path moved = target / file.filename();
  // The cache must follow the move, or the next lookup would find the old path missing and miss a
  // usable render.
  for (auto& [id, render] : cache.cached) {
    if (render.file == file) render.file = moved;
  }
  return moved;
}

void keep_only_clip(RenderCache& cache, std::string_view keep) {
  std::erase_if(cache.in_flight, [&](const auto& entry) {
    if (entry.first.clip_id == keep) return false;
    // The flag has to be set before the entry is erased, since the entry is what leads to it here.
    entry.second.cancel->store(true);
    return true;
  });
  std::erase_if(cache.latest, [&](const auto& entry) { return entry.first != keep; });
  std::erase_if(cache.cached, [&](const auto& entry) {
    if (entry.first == keep) return false;
    remove_unkept_handout(entry.second.file.parent_path());
    return true;
  });
}

void forget_clip_renders(RenderCache& cache, std::string_view clip_id) {
  cache.latest.erase(std::string(clip_id));
  cache.cached.erase(std::string(clip_id));
  std::erase_if(cache.in_flight, [&](const auto& entry) {
    if (entry.first.clip_id != clip_id) return false;
    entry.second.cancel->store(true);
    return true;
  });
  // Runs after the erasing, so this clip's folders are no longer listed as live and can be
  // removed. The empty path adds nothing to protect.
  sweep_handout_cache(cache.exports_folder, clip_id, live_handout_paths(cache, {}));
}

void cancel_all_renders(RenderCache& cache) {
  for (auto& [key, render] : cache.in_flight) render.cancel->store(true);
  cache.in_flight.clear();
}

std::string export_format_name(const fs::path& file) {
  const std::string name = file.filename().string();
  const std::size_t dot = name.rfind('.');
  // A name without a usable extension, or with an unknown one, counts as "wav".
  if (dot == std::string::npos || dot == 0) return "wav";
  const std::string ext = lower_ascii(name.substr(dot + 1));
  if (ext == "aiff" || ext == "aif") return "aiff";
  if (ext == "mp3" || ext == "m4a") return ext;
  return "wav";
}

void tidy_render_folders_at_start(const fs::path& exports_folder) {
  bool listed = false;
  std::vector<fs::path> clip_folders;
  for (const fs::path& entry : list_folder(exports_folder, listed)) {
    if (is_folder(entry)) clip_folders.push_back(entry);
  }
  if (!listed) {
    // A first start: the folder is made with its marker, so that nothing it
    // will hold is ever mistaken for a render of the old layout.
    std::error_code ec;
    fs::create_directories(exports_folder, ec);
    if (!ec) touch(exports_folder / ".cache-v2");
    return;
  }
  if (exists_quietly(exports_folder / ".cache-v2")) {
    for (const fs::path& folder : clip_folders) {
      // Nothing is passed as live, so this must run before any render starts; otherwise its
      // unmarked folder would be removed.
      sweep_handout_cache(exports_folder, folder.filename().string(), {});
      std::error_code ec;
      if (fs::is_empty(folder, ec) && !ec) fs::remove(folder, ec);
    }
    return;
  }
  // Renders made before this layout may have been handed out without a marker.
  for (const fs::path& folder : clip_folders) {
    bool renders_listed = false;
    for (const fs::path& render : list_folder(folder, renders_listed)) {
      if (is_folder(render)) touch(render / ".kept");
    }
  }
  // Written last, so that an interrupted pass is repeated at the next start instead of leaving
  // older renders unmarked and open to the sweep.
  touch(exports_folder / ".cache-v2");
}

}  // namespace zib
