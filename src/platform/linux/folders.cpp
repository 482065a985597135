/*
 * Works out the folders the program keeps its data in, and checks plain file names. Environment
 * variables are asked first, then the home folder, which itself falls back to the account's entry
 * when HOME is not set. The functions only build paths; they create nothing and do not check that
 * a folder exists.
 */
#include "platform/folders.h"

#include <cstdlib>

#include <glib.h>
#include <string>

#include "platform/process.h"

namespace zib {

namespace {

constexpr const char* kAppFolder = "ZIB Audio Recorder";

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  // A variable set to nothing counts as unset, so the callers go on to their next choice.
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

fs::path home_dir() {
  if (auto home = env("HOME")) return *home;
  return platform::account_home_dir();
}

}  // namespace

fs::path data_dir() {
  // APPDATA wins when set; otherwise the folder is under .local/share in the home folder.
  if (auto appdata = env("APPDATA")) return fs::path(*appdata) / kAppFolder;
  return home_dir() / ".local" / "share" / kAppFolder;
}

fs::path recordings_dir() {
  return data_dir() / "Recordings";
}
fs::path peaks_dir() {
  return data_dir() / "Peaks";
}
fs::path importing_dir() {
  return data_dir() / "Importing";
}
fs::path deleted_dir() {
  return data_dir() / "Deleted";
}
fs::path handed_out_dir() {
  return data_dir() / "Handed Out";
}

fs::path exports_dir() {
  // Exports and update downloads go under the cache folder, apart from data_dir().
  if (auto local = env("LOCALAPPDATA")) return fs::path(*local) / kAppFolder / "Exports";
  return home_dir() / ".cache" / kAppFolder / "Exports";
}

fs::path update_download_dir() {
  if (auto local = env("LOCALAPPDATA")) return fs::path(*local) / kAppFolder / "update";
  return home_dir() / ".cache" / kAppFolder / "update";
}

fs::path documents_dir() {
  // The XDG user folders are read once per process by GLib.
  if (const gchar* named = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS)) {
    if (*named != '\0') return named;
  }
  if (auto home = env("HOME")) return fs::path(*home) / "Documents";
  if (auto profile = env("USERPROFILE")) return fs::path(*profile) / "Documents";
  return fs::path(platform::account_home_dir()) / "Documents";
}

// Accepts a single path component: "a.wav" passes, "a/b.wav" and ".." do not. The length 2 is
// spelled out because the literal would otherwise end at its NUL and only the slash would be
// searched for.
bool is_bare_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

}  // namespace zib
