/*
 * Works out names and places for files handed to the user. Most of it only computes paths, with
 * `name_extension` deciding what counts as an extension; `save_start_folder` may also create a
 * folder, and `place_in_clips_folder` copies the render.
 */
#include "handout/delivery_paths.h"

#include <system_error>

#include <fmt/format.h>

namespace zib {

namespace {

std::string lower_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string upper_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// A name taken by anything, a dangling link included.
bool name_taken(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

std::optional<std::string> name_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // "take.wav" yields "wav", while "take", "take." and ".wav" yield nothing.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  return std::string(name.substr(dot + 1));
}

fs::path save_start_folder(const std::optional<std::string>& save_folder,
                           const fs::path& documents) {
  std::error_code ec;
  if (save_folder && !save_folder->empty() && fs::is_directory(*save_folder, ec)) {
    return *save_folder;
  }
  const fs::path clips = documents / "ZIB" / "Clips";
  fs::create_directories(clips, ec);
  return clips;
}

std::optional<std::pair<std::string, std::string>> save_dialog_filter(std::string_view name) {
  auto ext = name_extension(name);
  if (!ext) return std::nullopt;
  const std::string lower = lower_ascii(*ext);
  return std::pair{upper_ascii(lower), "*." + lower};
}

ChordsSavePaths chords_save_paths(const fs::path& chosen, const fs::path& render) {
  ChordsSavePaths paths{chosen, {}};
  const auto render_ext = name_extension(render.filename().string());
  const auto chosen_ext = name_extension(chosen.filename().string());
  // The extension is appended, not substituted, so a period in the user's own name survives:
  // "song.v2" with a WAV render becomes "song.v2.wav", and "song.WAV" stays as typed.
  if (render_ext && (!chosen_ext || lower_ascii(*chosen_ext) != lower_ascii(*render_ext))) {
    paths.audio = chosen.parent_path() / (chosen.filename().string() + "." + *render_ext);
  }
  const std::string name = paths.audio.filename().string();
  // Read again from the final audio name, so only the last extension is dropped: "song.v2.wav"
  // pairs with "song.v2.mid".
  const auto ext = name_extension(name);
  const std::string stem = ext ? name.substr(0, name.size() - ext->size() - 1) : name;
  paths.midi = paths.audio.parent_path() / (stem + ".mid");
  return paths;
}

Result<fs::path> place_in_clips_folder(const fs::path& folder, const fs::path& render) {
  std::error_code ec;
  // Resolving links lets the render be recognised when `folder` reaches it by another path. If
  // this fails, the comparison is skipped and taken names are simply passed over.
  const fs::path own = fs::canonical(render, ec);
  const bool own_known = !ec;
  const std::string name = render.filename().string();
  const std::size_t dot = name.rfind('.');
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  // Keeps the period, so that "Take" and ".wav" join around the number as "Take 2.wav".
  const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  fs::path candidate = folder / name;
  for (unsigned n = 2;; ++n) {
    if (!name_taken(candidate)) {
      // Without an overwrite option the copy fails if a file took the name after the check, so an
      // existing file is not replaced.
      fs::copy_file(render, candidate, ec);
      if (ec) return fail(Error::from_errno(ec.value()));
      return candidate;
    }
    if (own_known) {
      const fs::path there = fs::canonical(candidate, ec);
      if (!ec && there == own) return candidate;
    }
    candidate = folder / fmt::format("{} {}{}", stem, n, ext);
  }
}

}  // namespace zib
