/*
 * Turns the paths of one drop into a flat list of files to import. expand_dropped_paths drives it:
 * own output is skipped first, a folder is listed one level deep and sorted, and the extension and
 * not-a-folder tests then run on folder entries and single paths alike. The sort splits
 * lower-cased names into runs and compares them pair by pair. No state is kept between calls, and
 * the list is not cut to kDropLimit here.
 */
#include "media/dropped_files.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <system_error>

#include "music/lowercase.h"
#include "platform/folders.h"

namespace zib {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 20> kImportableExtensions = {
    "au",  "wav", "wave", "aif", "aiff", "aifc", "mp3", "mp2", "m4a", "m4b",
    "aac", "caf", "flac", "ogg", "oga",  "opus", "wma", "ac3", "amr", "snd"};

// Compares whole components, so "/a/Out2" is not inside "/a/Out". The test is purely textual:
// links and ".." are not resolved.
bool starts_with_components(const fs::path& path, const fs::path& folder) {
  // Without this an empty folder would match every path, as the loop would have nothing to
  // compare.
  if (folder.empty()) return false;
  auto p = path.begin();
  for (const fs::path& part : folder) {
    // A trailing separator gives an empty last component; it matches anything.
    if (part.empty()) break;
    if (p == path.end() || *p != part) return false;
    ++p;
  }
  return true;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Splits text into alternating digit and non-digit runs: "a12b" gives "a", "12", "b". The views
// point into the caller's text, which must outlive them.
std::vector<std::string_view> runs(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const bool digits = is_digit(text[i]);
    std::size_t j = i + 1;
    while (j < text.size() && is_digit(text[j]) == digits) ++j;
    out.push_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

// Negative, zero or positive as `a` sorts before, with or after `b`.
int compare_runs(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && is_digit(a[0]) && is_digit(b[0])) {
    // Values are compared as text, so long numbers cannot overflow: "007" becomes "7" and sorts
    // before "10" by length. For all zeros the search gives npos, which min clamps to leave an
    // empty run.
    const std::string_view sa = a.substr(std::min(a.find_first_not_of('0'), a.size()));
    const std::string_view sb = b.substr(std::min(b.find_first_not_of('0'), b.size()));
    if (sa.size() != sb.size()) return sa.size() < sb.size() ? -1 : 1;
    if (int c = sa.compare(sb); c != 0) return c;
    // Equal values: the run with fewer leading zeros (the shorter) first.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return 0;
  }
  return a.compare(b);
}

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);  // an unreadable candidate counts as a file
}

}  // namespace

bool has_importable_extension(const fs::path& path) {
  const std::string name = path.filename().string();
  const std::size_t dot = name.rfind('.');
  // ".mp3" and "song." both count as having no extension.
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return false;
  // Ill-formed UTF-8 lower-cases to U+FFFD, which no extension matches.
  const std::string extension = lowercase_text(std::string_view(name).substr(dot + 1));
  return std::find(kImportableExtensions.begin(), kImportableExtensions.end(), extension) !=
         kImportableExtensions.end();
}

bool is_own_output(const fs::path& path) {
  return starts_with_components(path, exports_dir()) ||
         starts_with_components(path, handed_out_dir());
}

bool natural_name_less(const fs::path& a, const fs::path& b) {
  const std::string name_a = lowercase_text(a.filename().string());
  const std::string name_b = lowercase_text(b.filename().string());
  const auto runs_a = runs(name_a), runs_b = runs(name_b);
  const std::size_t n = std::min(runs_a.size(), runs_b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (int c = compare_runs(runs_a[i], runs_b[i]); c != 0) return c < 0;
  }
  // All shared runs are equal, so the name that ends first leads: "a" before "a1".
  return runs_a.size() < runs_b.size();
}

std::vector<fs::path> expand_dropped_paths(std::span<const std::string> paths) {
  std::vector<fs::path> out;
  for (const std::string& dropped : paths) {
    const fs::path path(dropped);
    if (is_own_output(path)) continue;
    std::vector<fs::path> candidates;
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    // A path whose status cannot be read takes the else branch and is then judged by its extension
    // alone.
    if (!ec && fs::is_directory(status)) {
      for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.empty() && name[0] != '.') candidates.push_back(it->path());
      }
      if (ec) candidates.clear();  // a folder that cannot be read gives nothing
      // Names differing only in case compare equal; the stable sort keeps them in listing order.
      std::stable_sort(candidates.begin(), candidates.end(), natural_name_less);
    } else {
      candidates.push_back(path);
    }
    for (fs::path& candidate : candidates) {
      // The folder test drops subfolders with names such as "x.wav".
      if (has_importable_extension(candidate) && !is_folder(candidate))
        out.push_back(std::move(candidate));
    }
  }
  return out;
}

}  // namespace zib
