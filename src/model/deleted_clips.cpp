#include "model/deleted_clips.h"

#include <fmt/format.h>

#include <cmath>
#include <system_error>

#include "base/numeric.h"
#include "caf/caf.h"
#include "caf/peaks.h"
#include "log/log.h"
#include "platform/files.h"
#include "platform/folders.h"

namespace zib {

namespace {

namespace fs = std::filesystem;

bool path_taken(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);  // a file or an empty folder, never a folder's contents
}

bool create_deleted_dir() {
  std::error_code ec;
  fs::create_directories(deleted_dir(), ec);
  return !ec;
}

std::string_view stem_of(std::string_view master_file) {
  if (master_file.ends_with(".caf")) master_file.remove_suffix(4);
  return master_file;
}

// The newest full take of a master in the Deleted folder: the highest number in
// the unbroken run from " full take.caf" upwards.
std::optional<fs::path> newest_full_take(std::string_view master_file) {
  std::optional<fs::path> found;
  for (int n = 1;; ++n) {
    fs::path p = deleted_dir() / full_take_name(master_file, n);
    if (!path_taken(p)) return found;
    found = p;
  }
}

// A name for a new full take that no file has: an older full take still
// waiting for the trash is never replaced.
fs::path free_full_take(std::string_view master_file) {
  for (int n = 1;; ++n) {
    fs::path p = deleted_dir() / full_take_name(master_file, n);
    if (!path_taken(p)) return p;
  }
}

void move_one(const fs::path& from, const fs::path& to) {
  if (!path_taken(from) || path_taken(to)) return;
  if (auto moved = platform::rename_noreplace(from, to); !moved) {
    log_line(fmt::format("[library] couldn't move {}: {}", from.string(), moved.error().text));
  }
}

// Puts the cropped copy in place of the master; the master's audio ends up in
// `full_take`. True on success; on failure the master path still holds audio.
bool swap_in_crop(const fs::path& master, const fs::path& copy, const fs::path& full_take,
                  std::string_view master_file) {
  std::error_code ec;
  fs::create_hard_link(master, full_take, ec);
  if (!ec) {
    // One rename replaces the master, so its path is never empty.
    fs::rename(copy, master, ec);
    if (!ec) return true;
    remove_quietly(full_take);  // only the second name of the untouched master
    log_line(fmt::format("[crop] couldn't swap in the crop of {}", master_file));
    return false;
  }
  // No hard links on this file system: two renames. Should the process die
  // between them, moving the clip's files back at the next start returns the
  // full take to the master path before anything is recycled.
  if (auto moved = platform::rename_noreplace(master, full_take); !moved) {
    log_line(fmt::format("[crop] couldn't swap in the crop of {}", master_file));
    return false;
  }
  fs::rename(copy, master, ec);
  if (!ec) return true;
  log_line(fmt::format("[crop] couldn't swap in the crop of {}", master_file));
  if (!path_taken(master)) (void)platform::rename_noreplace(full_take, master);
  return false;
}

std::optional<double> number_member(const json::Value* v) {
  if (!v || !v->is_number()) return std::nullopt;
  return v->as_double();
}

}  // namespace

std::string full_take_name(std::string_view master_file, int n) {
  if (n <= 1) return fmt::format("{} full take.caf", stem_of(master_file));
  return fmt::format("{} full take {}.caf", stem_of(master_file), n);
}

std::string cropping_name(std::string_view master_file) {
  return fmt::format("{} cropping.caf", stem_of(master_file));
}

bool is_pending_crop(const Recording& rec) {
  auto full = rec.extra.find("fullTake");
  if (full == rec.extra.end() || !full->second.is_object() || full->second.as_object().empty()) {
    return false;
  }
  return number_member(full->second.find("duration")) &&
         number_member(rec.extra.contains("cropEnd") ? &rec.extra.at("cropEnd") : nullptr);
}

void move_clip_files(const Recording& rec, bool into_deleted) {
  (void)create_deleted_dir();
  auto master = master_path(rec);
  std::vector<fs::path> paths;
  if (master) paths.push_back(*master);
  if (auto peaks = peaks_path(rec)) paths.push_back(*peaks);
  for (const fs::path& p : paths) {
    if (!p.has_filename()) continue;
    fs::path partner = deleted_dir() / p.filename();
    if (into_deleted) {
      move_one(p, partner);
    } else {
      move_one(partner, p);
    }
  }
  if (!into_deleted && master && !path_taken(*master) && is_pending_crop(rec)) {
    if (auto full = newest_full_take(rec.master_file)) {
      if (platform::rename_noreplace(*full, *master)) {
        log_line(fmt::format("[crop] brought back the full take of {}", rec.master_file));
      }
    }
  }
}

void recycle_deleted_files(platform::Trash& trash) {
  std::error_code ec;
  fs::directory_iterator it(deleted_dir(), ec);
  if (ec) return;
  std::vector<fs::path> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  if (entries.empty()) return;
  std::size_t recycled = 0;
  for (const fs::path& p : entries) {
    if (trash.send_to_trash(p)) ++recycled;
  }
  log_line(
      fmt::format("[library] {} of {} deleted files to the Recycle Bin", recycled, entries.size()));
}

void finish_pending_crops(ClipLibrary& library) {
  bool changed = false;
  for (Recording& rec : library.records) {
    if (!is_pending_crop(rec)) continue;
    const double full_duration = rec.extra.at("fullTake").find("duration")->as_double();
    const double crop_end = rec.extra.at("cropEnd").as_double();
    auto master = master_path(rec);
    if (!master || !create_deleted_dir()) continue;

    double length = 0.0, rate = 0.0;
    std::uint64_t frames = 0;
    {
      // The header and the map give the length without decoding the take.
      auto audio = open_master_mapped(*master);
      if (!audio) continue;
      frames = audio->frames();
      rate = audio->sample_rate();
      length = static_cast<double>(frames) / rate;
    }
    const bool already_cropped =
        std::fabs(length - rec.duration) < std::fabs(length - full_duration);
    if (!already_cropped) {
      // A damaged record (an end before the start, or no finite span) would
      // otherwise replace the master with an empty one.
      std::uint64_t first = std::min(sat_round<std::uint64_t>(rec.crop_start * rate), frames);
      std::uint64_t last = std::min(sat_round<std::uint64_t>(crop_end * rate), frames);
      double span = crop_end - rec.crop_start;
      if (!std::isfinite(span) || !(span > 0) || last <= first) {
        log_line(fmt::format("[crop] couldn't make the crop of {} final: the kept span is empty",
                             rec.master_file));
        continue;
      }
      fs::path copy = deleted_dir() / cropping_name(rec.master_file);
      remove_quietly(copy);
      if (auto written = write_caf_range(*master, rec.crop_start, crop_end, copy); !written) {
        log_line(fmt::format("[crop] couldn't make the crop of {} final: {}", rec.master_file,
                             written.error().text));
        if (written.error().code != EEXIST) remove_quietly(copy);
        continue;
      }
      if (!swap_in_crop(*master, copy, free_full_take(rec.master_file), rec.master_file)) {
        remove_quietly(copy);
        continue;
      }
    }
    if (auto peaks = peaks_path(rec)) {
      if (auto values = read_peaks_file(*peaks);
          values && static_cast<double>(values->size()) > rec.duration * 200 + 2) {
        PeakSpan span = peaks_span(values->size(), rec.crop_start, crop_end);
        auto kept = std::span(*values).subspan(span.first, span.last - span.first);
        if (!write_peaks_file(*peaks, kept)) {
          remove_quietly(*peaks);
          rec.peaks_file.reset();
        }
      }
    }
    rec.extra.erase("fullTake");
    rec.extra.erase("cropEnd");
    rec.crop_start = 0.0;
    changed = true;
  }
  if (!changed) return;
  if (auto saved = write_library_json(library); !saved) {
    log_line(fmt::format("[library] couldn't save library.json: {}", saved.error().text));
  }
}

}  // namespace zib
