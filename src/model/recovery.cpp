#include "model/recovery.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <optional>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "base/numeric.h"
#include "caf/caf.h"
#include "caf/peaks.h"
#include "caf/sound_span.h"
#include "log/log.h"
#include "model/clip_id.h"
#include "model/deleted_clips.h"
#include "platform/file_times.h"
#include "platform/files.h"
#include "platform/folders.h"

namespace zib {

namespace fs = std::filesystem;

namespace {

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

// A candidate that is no take goes to Deleted (and with it to the trash).
void set_aside(const Candidate& c, std::string_view why) {
  std::error_code ec;
  fs::create_directories(deleted_dir(), ec);
  if (auto moved = platform::rename_noreplace(c.path, deleted_dir() / c.name); !moved) {
    log_line(fmt::format("[library] {} is no take ({}) but couldn't be moved to Deleted/: {}",
                         c.name, why, moved.error().text));
    return;
  }
  log_line(fmt::format("[library] moved {} to Deleted/: {}", c.name, why));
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

namespace {

// What one walk over a master gives.
struct TakeSummary {
  double sample_rate = 0;
  std::uint64_t frames = 0;
  std::vector<float> peaks;
  double master_peak = 0;
  SoundSpan silence;
};

// The frames of one block: 1 s at 48 kHz, a multiple of nothing in particular
// (the accumulators carry partial windows and buckets across blocks).
constexpr std::uint64_t block_frames = 48000;

// Walks the master block by block; a mapped master's pages are given back
// after each block, so a take of any length needs little memory.
Result<TakeSummary> summarize_master(const fs::path& path) {
  auto opened = open_master_mapped(path);
  if (!opened) return fail(opened.error());
  const MasterAudio& audio = *opened;
  TakeSummary out;
  out.sample_rate = audio.sample_rate();
  out.frames = audio.frames();
  PeakAccumulator peaks(out.sample_rate);
  SoundSpanTracker windows(out.sample_rate);
  std::span<const float> samples = audio.samples();
  for (std::uint64_t first = 0; first < out.frames; first += block_frames) {
    std::uint64_t count = std::min(block_frames, out.frames - first);
    auto block = samples.subspan(2 * first, 2 * count);
    peaks.add(block);
    windows.add(block);
    audio.release_frames(first, count);
  }
  out.peaks = std::move(peaks).finish();
  out.silence = windows.finish();
  // Each peak is the largest |sample| of its frames, NaN passed over.
  for (float v : out.peaks) out.master_peak = std::max(out.master_peak, double(v));
  return out;
}

const Recording* skipped_record_of(std::span<const Recording> skipped, std::string_view name) {
  for (const Recording& r : skipped) {
    if (r.master_file == name) return &r;
  }
  return nullptr;
}

bool id_is_listed(const ClipLibrary& library, std::string_view id) {
  return std::any_of(library.records.begin(), library.records.end(),
                     [&](const Recording& r) { return r.id == id; });
}

}  // namespace

std::size_t recover_interrupted_takes(ClipLibrary& library, bool auto_trim,
                                      std::span<const Recording> skipped) {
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
    // stat never opens the file: a FIFO cannot block here, and a link to a
    // device is not a take (nor something to move into Deleted).
    std::error_code type_ec;
    if (fs::status(it->path(), type_ec).type() != fs::file_type::regular) {
      log_line(fmt::format("[library] left alone {} in Recordings/: not a regular file", name));
      continue;
    }
    candidates.push_back({it->path(), name, 0});
  }
  for (Candidate& c : candidates) {
    c.created = std::max(0.0, platform::file_creation_seconds(c.path).value_or(0));
    if (const Recording* old = skipped_record_of(skipped, c.name)) {
      if (auto t = parse_created_at(old->created_at)) c.created = *t;
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.created < b.created; });

  std::size_t restored = 0;
  for (const Candidate& c : candidates) {
    auto summary = summarize_master(c.path);
    if (!summary) {
      set_aside(c, fmt::format("it couldn't be read ({})", summary.error().text));
      continue;
    }
    const TakeSummary& take = *summary;
    if (take.frames == 0 || double(take.frames) < 0.5 * take.sample_rate) {
      double seconds = take.sample_rate > 0 ? double(take.frames) / take.sample_rate : 0.0;
      set_aside(c, fmt::format("it holds under half a second ({:.2f} s)", seconds));
      continue;
    }

    const Recording* old = skipped_record_of(skipped, c.name);
    Recording rec;
    std::string stem = stem_of(c.name);
    // The id names the peaks file: only an id-shaped bare name is taken from a
    // record that failed to read.
    if (old && usable_as_id(old->id) && is_bare_file_name(old->id) &&
        !id_is_listed(library, old->id)) {
      rec.id = old->id;
    } else {
      rec.id = usable_as_id(stem) && !id_is_listed(library, stem) ? stem : new_clip_id();
    }
    bool old_title = old && !old->title.empty();
    rec.title =
        old_title ? old->title : fmt::format("Clip {}", next_clip_title_number(library.records));
    rec.created_at = old && parse_created_at(old->created_at) ? old->created_at
                                                              : format_utc_timestamp(c.created);
    rec.duration = double(take.frames) / take.sample_rate;
    rec.source_name = "All audio";
    rec.silence_start = take.silence.start;
    rec.silence_end = take.silence.end;
    rec.in_f = auto_trim ? take.silence.start : 0.0;
    rec.out_f = auto_trim ? 1.0 - take.silence.end : 1.0;
    rec.master_file = c.name;
    rec.peaks_file = rec.id + ".peaks";
    rec.master_peak = take.master_peak;
    (void)write_peaks_file(peaks_dir() / *rec.peaks_file, take.peaks);
    if (old) {
      log_line(
          fmt::format("[library] a clip whose record couldn't be read came back from its "
                      "master {}: {} ({:.1f} s)",
                      c.name, rec.title, rec.duration));
    } else {
      log_line(fmt::format("[library] an interrupted take came back: {} ({:.1f} s)", rec.title,
                           rec.duration));
    }

    auto later = std::find_if(
        library.records.begin(), library.records.end(),
        [&](const Recording& r) { return parse_created_at(r.created_at).value_or(0) < c.created; });
    library.records.insert(later, std::move(rec));
    ++restored;
  }
  return restored;
}

}  // namespace zib
