/*
 * Picks an unused name beside the given file and moves or copies the file to it. The rename is
 * tried for a move only, and when it fails the copy takes over, which leaves the original in
 * place.
 */
#include "model/set_aside.h"

#include <cmath>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>

#include "log/log.h"
#include "platform/files.h"

namespace zib {

namespace fs = std::filesystem;

namespace {

// A free "<stem>.unreadable-<seconds>[-n].json" beside the file.
fs::path free_aside_path(const fs::path& file) {
  auto seconds = static_cast<std::int64_t>(std::floor(unix_seconds_now()));
  std::string stem = file.stem().string();
  fs::path p = file.parent_path() / fmt::format("{}.unreadable-{}.json", stem, seconds);
  std::error_code ec;
  // Links are not followed, so a dangling link counts as a taken name too. Later candidates end in
  // "-2", "-3" and so on.
  for (int n = 2; fs::symlink_status(p, ec).type() != fs::file_type::not_found && n < 1000; ++n) {
    p = file.parent_path() / fmt::format("{}.unreadable-{}-{}.json", stem, seconds, n);
  }
  return p;
}

}  // namespace

Result<fs::path> set_file_aside(const fs::path& file, AsideHow how) {
  fs::path aside = free_aside_path(file);
  if (how == AsideHow::move && platform::rename_noreplace(file, aside)) return aside;
  std::error_code ec;
  // copy_options::none never replaces an existing file.
  if (fs::copy_file(file, aside, fs::copy_options::none, ec) && !ec) return aside;
  // EIO fills in when the copy failed without giving an error code.
  return fail(Error::from_errno(ec ? ec.value() : EIO, aside.filename().string()));
}

}  // namespace zib
