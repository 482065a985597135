#include "model/recovery.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "base/numeric.h"
#include "caf/caf.h"
#include "caf/peaks.h"
#include "log/log.h"
#include "model/clip_id.h"
#include "model/deleted_clips.h"
#include "platform/file_times.h"
#include "platform/files.h"
#include "platform/folders.h"

namespace zib {

namespace fs = std::filesystem;

namespace {

bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::directory;
}

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// "caf" exactly after the last dot; a name whose only dot leads has no extension.
bool has_caf_extension(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == "caf";
}

std::string stem_of(std::string_view name) {
  std::size_t dot = name.rfind('.');
  return std::string(dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot));
}

bool usable_as_id(std::string_view stem) {
  return stem.size() == 36 && std::count(stem.begin(), stem.end(), '-') == 4;
}

struct Candidate {
  fs::path path;
  std::string name;
  double created = 0;
};

double master_peak(std::span<const float> samples) {
  float peak = 0;
  for (float s : samples) {
    if (!std::isnan(s)) peak = std::max(peak, std::fabs(s));
  }
  return peak;
}

void set_aside(const Candidate& c) {
  std::error_code ec;
  fs::create_directories(deleted_dir(), ec);
  (void)platform::rename_noreplace(c.path, deleted_dir() / c.name);
}

// The render folder's marker files are empty; failures are ignored.
void touch(const fs::path& p) {
  std::ofstream(p, std::ios::trunc);
}

void remove_unless_kept(const fs::path& render_folder) {
  if (present(render_folder / ".kept")) return;
  std::error_code ec;
  fs::remove_all(render_folder, ec);
}

}  // namespace

std::size_t return_listed_files(ClipLibrary& library) {
  // Nothing can come back from an empty Deleted folder; most starts find it so,
  // and a large library need not be looked at file by file then.
  std::unordered_set<std::string> waiting;
  std::error_code ec;
  for (fs::directory_iterator it(deleted_dir(), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    waiting.insert(it->path().filename().string());
  }
  if (waiting.empty()) return 0;
  // A file cannot come back into a folder that is gone; without it, it would
  // go to the trash with the rest of Deleted.
  fs::create_directories(recordings_dir(), ec);
  std::size_t count = 0;
  for (const Recording& rec : library.records) {
    if (!is_bare_file_name(rec.master_file) || !waiting.contains(rec.master_file)) continue;
    fs::path in_place = recordings_dir() / rec.master_file;
    if (!present(in_place) &&
        platform::rename_noreplace(deleted_dir() / rec.master_file, in_place)) {
      ++count;
    }
  }
  for (const Recording& rec : library.records) move_clip_files(rec, false);
  if (count > 0) {
    log_line(fmt::format("[library] {} listed clips' files came back from Deleted/", count));
  }
  return count;
}

void remove_importing_folder() {
  std::error_code ec;
  fs::remove_all(importing_dir(), ec);
}

SilentEnds silent_ends(std::span<const float> samples, double rate) {
  std::size_t frames = samples.size() / 2;
  if (frames == 0 || !(rate > 0)) return {};
  std::size_t window = std::max<std::size_t>(1, sat_round<std::size_t>(0.02 * rate));
  std::optional<std::size_t> first, last;
  for (std::size_t w = 0; w * window < frames; ++w) {
    std::size_t begin = w * window, end = std::min(frames, begin + window);
    double sum = 0;
    for (std::size_t i = 2 * begin; i < 2 * end; ++i) sum += double(samples[i]) * samples[i];
    if (sum / double(2 * (end - begin)) >= 0.00001) {
      if (!first) first = w;
      last = w;
    }
  }
  if (!first) return {};
  double d = double(frames) / rate;
  double s = double(*first * window) / rate;
  double e = std::min(d, double((*last + 1) * window) / rate);
  double lead = std::max(s - 0.03, 0.0);
  double stop = std::min(d, e + 0.06);
  SilentEnds out{lead / d, (d - stop) / d};
  if (1 - out.start - out.end < 0.08) {
    // Keep at least 8 % of the clip, around the middle of the sound.
    double a = std::max(out.start - (0.08 - (1 - out.start - out.end)) / 2, 0.0);
    out.end = std::max(1 - a - 0.08, 0.0);
    out.start = std::max(1 - out.end - 0.08, 0.0);
  }
  return out;
}

std::size_t recover_interrupted_takes(ClipLibrary& library, bool auto_trim) {
  std::error_code ec;
  fs::directory_iterator it(recordings_dir(), ec);
  if (ec) return 0;
  std::vector<Candidate> candidates;
  bool told_about_names = false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!has_caf_extension(name)) continue;
    // A name that is not valid text could never be listed by its clip, so it
    // would come back again at every start.
    if (replace_invalid_utf8(name) != name) {
      if (!told_about_names)
        log_line("[library] left alone a recording whose name isn't valid text");
      told_about_names = true;
      continue;
    }
    bool known = std::any_of(library.records.begin(), library.records.end(),
                             [&](const Recording& r) { return r.master_file == name; });
    if (known) continue;
    candidates.push_back({it->path(), name, 0});
  }
  for (Candidate& c : candidates)
    c.created = std::max(0.0, platform::file_creation_seconds(c.path).value_or(0));
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.created < b.created; });

  std::size_t restored = 0;
  for (const Candidate& c : candidates) {
    auto audio = read_caf_file(c.path);
    std::size_t frames = audio ? audio->samples.size() / 2 : 0;
    if (!audio || double(frames) < 0.5 * audio->sample_rate || frames == 0) {
      set_aside(c);
      continue;
    }
    double rate = audio->sample_rate;
    std::span<const float> samples(audio->samples.data(), frames * 2);
    SilentEnds silence = silent_ends(samples, rate);

    Recording rec;
    std::string stem = stem_of(c.name);
    rec.id = usable_as_id(stem) ? stem : new_clip_id();
    rec.title = fmt::format("Clip {}", next_clip_title_number(library.records));
    rec.created_at = format_utc_timestamp(c.created);
    rec.duration = double(frames) / rate;
    rec.source_name = "All audio";
    rec.silence_start = silence.start;
    rec.silence_end = silence.end;
    rec.in_f = auto_trim ? silence.start : 0.0;
    rec.out_f = auto_trim ? 1.0 - silence.end : 1.0;
    rec.master_file = c.name;
    rec.peaks_file = rec.id + ".peaks";
    rec.master_peak = master_peak(samples);
    (void)write_peaks_file(peaks_dir() / *rec.peaks_file, compute_peaks(samples, rate));
    log_line(fmt::format("[library] an interrupted take came back: {} ({:.1f} s)", rec.title,
                         rec.duration));

    auto later = std::find_if(
        library.records.begin(), library.records.end(),
        [&](const Recording& r) { return parse_created_at(r.created_at).value_or(0) < c.created; });
    library.records.insert(later, std::move(rec));
    ++restored;
  }
  return restored;
}

void sweep_render_folders() {
  fs::path exports = exports_dir();
  std::error_code ec;
  std::vector<fs::path> groups;
  fs::directory_iterator it(exports, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (is_folder(it->path())) groups.push_back(it->path());
  }
  if (present(exports / ".cache-v2")) {
    for (const fs::path& group : groups) {
      fs::directory_iterator renders(group, ec);
      if (ec) continue;
      std::vector<fs::path> entries;
      for (; renders != fs::directory_iterator(); renders.increment(ec)) {
        if (ec) break;
        entries.push_back(renders->path());
      }
      for (const fs::path& entry : entries) remove_unless_kept(entry);
      if (fs::is_empty(group, ec) && !ec) fs::remove(group, ec);
    }
    return;
  }
  // The first sweep of this layout keeps every render folder made before it.
  for (const fs::path& group : groups) {
    fs::directory_iterator renders(group, ec);
    if (ec) continue;
    for (; renders != fs::directory_iterator(); renders.increment(ec)) {
      if (ec) break;
      if (is_folder(renders->path())) touch(renders->path() / ".kept");
    }
  }
  touch(exports / ".cache-v2");
}

}  // namespace zib
