/*
 * Loads shared libraries through dlopen, looks up their symbols, and finds the executable's folder
 * by reading the /proc/self/exe link.
 */
#include "platform/shared_library.h"

#include <dlfcn.h>

#include <system_error>

namespace zib::platform {

std::optional<SharedLibrary> SharedLibrary::load(const std::string& path_or_name) {
  // RTLD_NOW makes a library with unresolved functions fail here instead of at a later call.
  void* handle = ::dlopen(path_or_name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return std::nullopt;
  return SharedLibrary(handle);
}

void* SharedLibrary::symbol(const char* name) const {
  return ::dlsym(handle_, name);
}

std::filesystem::path executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe.parent_path();
}

}  // namespace zib::platform
