// A fresh folder for one test, with APPDATA, LOCALAPPDATA, HOME and
// XDG_DATA_HOME pointing into it, removed again at the end.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace zib::testing {

class TempDataDir {
 public:
  TempDataDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zib-test-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    ::setenv("APPDATA", root_.c_str(), 1);
    ::setenv("LOCALAPPDATA", (root_ / "local").c_str(), 1);
    std::filesystem::create_directories(root_ / "home");
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "home" / ".local" / "share").c_str(), 1);
  }
  ~TempDataDir() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempDataDir(const TempDataDir&) = delete;
  TempDataDir& operator=(const TempDataDir&) = delete;

  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

}  // namespace zib::testing
