// The start-up loaders over a temporary data folder holding mutated files: a
// library, settings, usage state and one unlisted master. Whatever the bytes,
// no record that can be read is lost or renamed, the master ends up listed or
// in Deleted, and no file that a loader could not use whole is replaced
// without a copy of its bytes beside it.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "json/json.h"
#include "model/library.h"
#include "model/recovery.h"
#include "model/settings.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "usage/usage.h"

namespace fs = std::filesystem;

namespace {

const fs::path& root() {
  static const fs::path path = [] {
    // Memory-backed when it can be: every save syncs, and a run makes several.
    std::error_code ec;
    fs::path base =
        fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "zib-fuzz-loaders-XXXXXX").string();
    fs::path made = ::mkdtemp(pattern.data());
    ::setenv("APPDATA", (made / "appdata").c_str(), 1);
    ::setenv("LOCALAPPDATA", (made / "local").c_str(), 1);
    ::setenv("HOME", (made / "home").c_str(), 1);
    return made;
  }();
  return path;
}

void put(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string get(const fs::path& path) {
  return zib::platform::read_file(path).value_or("<missing>");
}

// The contents of the "<stem>.unreadable-*" files in the data folder.
std::vector<std::string> copies_of(std::string_view stem) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(zib::data_dir(), ec)) {
    if (e.path().filename().string().starts_with(std::string(stem) + ".unreadable-")) {
      found.push_back(get(e.path()));
    }
  }
  return found;
}

bool kept_somewhere(std::string_view stem, const std::string& original) {
  for (const std::string& c : copies_of(stem)) {
    if (c == original) return true;
  }
  return false;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  std::string library_text = in.ConsumeRandomLengthString(1 << 16);
  std::string settings_text = in.ConsumeRandomLengthString(1 << 14);
  std::string stats_text = in.ConsumeRandomLengthString(1 << 14);
  std::string master = in.ConsumeRemainingBytesAsString();

  std::error_code ec;
  fs::remove_all(root(), ec);
  const fs::path folder = zib::data_dir();
  put(folder / "library.json", library_text);
  put(folder / "settings.json", settings_text);
  put(folder / "stats.json", stats_text);
  put(zib::recordings_dir() / "take.caf", master);

  // Library, then the recovery of the master, then the save start-up makes.
  zib::LibraryLoad loaded = zib::read_library_file(folder);
  zib::recover_interrupted_takes(loaded.library, true, loaded.skipped);
  if (loaded.writable) (void)zib::write_library_json(loaded.library);

  // Every element the record reader takes is still a clip, under its title
  // (or the renumbered one of an old default title).
  zib::json::Reader reader(library_text);
  if (reader.begin_array("a sequence")) {
    for (;;) {
      auto more = reader.next_element();
      if (!more || !*more) break;
      reader.skip_ws();
      std::size_t start = reader.offset();
      if (!reader.read_value()) break;
      auto rec = zib::parse_recording_text(
          std::string_view(library_text).substr(start, reader.offset() - start));
      if (!rec) continue;
      bool found = false;
      for (const zib::Recording& r : loaded.library.records) {
        found |= r.id == rec->id && r.master_file == rec->master_file &&
                 (r.title == rec->title || zib::is_old_default_title(rec->title));
      }
      check(found);
    }
  }
  if (!zib::parse_library_text(library_text)) check(kept_somewhere("library", library_text));

  // The master is a clip or waits in Deleted; never gone.
  bool listed = false;
  for (const zib::Recording& r : loaded.library.records) listed |= r.master_file == "take.caf";
  check(listed ? fs::exists(zib::recordings_dir() / "take.caf")
               : get(zib::deleted_dir() / "take.caf") == master ||
                     get(zib::recordings_dir() / "take.caf") == master);

  // Settings: a file that would not read back whole is copied before the save.
  zib::Settings settings = zib::load_settings(folder);
  (void)zib::save_settings(settings, folder);
  std::string_view without_bom = settings_text;
  if (without_bom.starts_with("\xEF\xBB\xBF")) without_bom.remove_prefix(3);
  if (!zib::parse_settings(without_bom)) check(kept_somewhere("settings", settings_text));

  // Usage state: a file that does not parse is kept before a fresh one is saved.
  zib::Stats stats = zib::load_usage_state(folder, settings.share_usage);
  zib::save_usage_state(stats);
  if (!zib::parse_usage_state(stats_text)) check(kept_somewhere("stats", stats_text));
  // libFuzzer ends without running exit handlers: leave nothing behind.
  fs::remove_all(root(), ec);
  return 0;
}
