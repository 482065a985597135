// Libraries loaded at run time for optional features (the MP3 encoder): a
// library is looked up by path or by its system name, kept loaded for the life
// of the process, and asked for entry points by name.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zib::platform {

class SharedLibrary {
 public:
  // Loads a library by full path, or by file name from the system's library
  // folders; none when it cannot be loaded. It is never unloaded.
  static std::optional<SharedLibrary> load(const std::string& path_or_name);
  // The address of an exported symbol, or null.
  void* symbol(const char* name) const;

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

// The folder holding the running executable (empty when it cannot be read).
std::filesystem::path executable_dir();

}  // namespace zib::platform
