// A temporary folder that APPDATA, LOCALAPPDATA, HOME and XDG_DATA_HOME (where GLib
// finds the desktop trash) point at for the life of a test, so nothing touches the
// real user folders. The previous values come back at the end.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zib::test {

class TempEnv {
 public:
  TempEnv() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zib-test-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    for (const char* name : {"APPDATA", "LOCALAPPDATA", "HOME", "XDG_DATA_HOME"}) {
      const char* old = std::getenv(name);
      saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    }
    set("APPDATA", root_ / "appdata");
    set("LOCALAPPDATA", root_ / "localappdata");
    set("HOME", root_ / "home");
    std::filesystem::create_directories(root_ / "home");
    set("XDG_DATA_HOME", root_ / "home" / ".local" / "share");
  }
  ~TempEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempEnv(const TempEnv&) = delete;
  TempEnv& operator=(const TempEnv&) = delete;

  const std::filesystem::path& root() const { return root_; }
  static void set(const char* name, const std::filesystem::path& value) {
    ::setenv(name, value.c_str(), 1);
  }
  static void unset(const char* name) { ::unsetenv(name); }

 private:
  std::filesystem::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace zib::test
